// String lists: the shared block layout, growth, filler items, sorted modes
// and the helpers that fill and join lists.
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "ylibc_error.h"
#include "ylibc_list.h"

namespace {

// Other programs read lists straight from the block.
static_assert(offsetof(YLIBSZLIST, cbSize) == 0);
static_assert(offsetof(YLIBSZLIST, nItem) == 4);
static_assert(offsetof(YLIBSZLIST, cbFree) == 8);
static_assert(offsetof(YLIBSZLIST, sortMode) == 12);
static_assert(offsetof(YLIBSZLIST, pStrBottom) == 16);
static_assert(offsetof(YLIBSZLIST, pEmpty) == 24);
static_assert(offsetof(YLIBSZLIST, item) == 32);
// Four 4-byte ints come first, then two 8-byte pointers; item starts right at the header's end, so
// sizeof counts none of the item pointers.
static_assert(sizeof(YLIBSZLIST) == 32);


// Copies each item's text in index order, and filler items come out as empty strings.
std::vector<std::string> Items(const YLIBSZLIST* list) {
  std::vector<std::string> out;
  for (int i = 0; i < list->nItem; ++i) out.push_back(list->item[i]);
  return out;
}

// cbFree = cbSize - header - pointers - texts copied since the last repack.
void ExpectConsistent(const YLIBSZLIST* list) {
  // Fillers point at pEmpty, so that last byte must stay a terminator. For a fresh 512-byte block,
  // pStrBottom is block+512 and cbFree is 512-32 = 480.
  const char* block = reinterpret_cast<const char*>(list);
  EXPECT_EQ(list->pEmpty, block + list->cbSize - 1);
  EXPECT_EQ(*list->pEmpty, '\0');
  EXPECT_EQ(list->cbFree, (list->pStrBottom - block) - 32 - 8 * list->nItem);
}

TEST(StringList, AllocMakesAtLeastHalfAKilobyte) {
  // Sizes 0 and -5 are raised to 512, while 512 and 2000 are kept as given.
  for (int size : {0, -5, 512, 2000}) {
    YLIBSZLIST* list = YLIBCSzListAlloc(size);
    ASSERT_NE(list, nullptr);
    int want = size < 512 ? 512 : size;
    EXPECT_EQ(list->cbSize, want);
    EXPECT_EQ(list->cbFree, want - 32);
    EXPECT_EQ(list->nItem, 0);
    EXPECT_EQ(list->pStrBottom, reinterpret_cast<char*>(list) + want);
    ExpectConsistent(list);
    YLIBCSzListFree(list);
  }
}

TEST(StringList, GrowsExactlyWhenTheRoomIsShort) {
  // Both lengths are traced here. A 471-byte text goes from byte 40 to byte 511, and its
  // terminator shares pEmpty, so cbFree is 40-32-8 = 0 and the block stays at 512. A 472-byte text
  // would leave -1, so the block doubles.
  for (size_t length : {471u, 472u}) {
    YLIBSZLIST* list = YLIBCSzListAlloc(0);
    std::string text(length, 'x');
    ASSERT_EQ(YLIBCSzListPush(&list, text.c_str()), 0);
    EXPECT_EQ(list->cbSize, length == 471 ? 512 : 1024);
    // The first text ends on the block's last byte.
    EXPECT_EQ(list->item[0], list->pEmpty - length);
    EXPECT_EQ(list->item[0], text);
    ExpectConsistent(list);
    YLIBCSzListFree(list);
  }
}

TEST(StringList, FillersStandBeforeATextInsertedPastTheEnd) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  // Inserting at index 3 of an empty list adds three fillers that cost only their pointers, so
  // cbFree is 480-4-32 = 444.
  ASSERT_EQ(YLIBCSzListInsert(&list, 3, "abc"), 3);
  EXPECT_EQ(list->nItem, 4);
  EXPECT_EQ(list->cbFree, 480 - 4 - 32);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->item[i], list->pEmpty);
  EXPECT_STREQ(YLIBCSzListGet(list, 1), "");
  EXPECT_EQ(YLIBCSzListFind(list, ""), -1) << "filler items are passed over";
  EXPECT_EQ(YLIBCSzListFind(list, "abc"), 3);

  // Growth repacks: fillers stay fillers, removed texts are given back.
  ASSERT_EQ(YLIBCSzListPush(&list, "gone"), 4);
  // Pushing "gone" leaves 444-5-8 = 431 free, and removing it gives back just the 8-byte pointer,
  // leaving 439.
  EXPECT_STREQ(YLIBCSzListRemoveTail(list), "gone");
  // The 451-byte copy plus its pointer needs 459, which is more than 439, so the block grows to
  // 1024. The repack copies only "abc" and the new text, giving cbFree = 1024-32-40-4-451 = 497.
  ASSERT_EQ(YLIBCSzListPush(&list, std::string(450, 'y').c_str()), 4);
  EXPECT_EQ(list->cbSize, 1024);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->item[i], list->pEmpty);
  EXPECT_STREQ(list->item[3], "abc");
  EXPECT_EQ(list->cbFree, 1024 - 32 - 5 * 8 - 4 - 451);
  ExpectConsistent(list);
  YLIBCSzListFree(list);
}

TEST(StringList, InsertingAnItemOfTheSameListWhileItGrows) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  std::string big(300, 'b');
  ASSERT_EQ(YLIBCSzListPush(&list, big.c_str()), 0);
  // The second copy does not fit: the block grows and the old one, which
  // held the text being copied, is freed.
  ASSERT_EQ(YLIBCSzListInsertHead(&list, list->item[0]), 0);
  // The first copy takes 301+8 bytes, leaving 171, which is too little for a second 309.
  EXPECT_EQ(list->cbSize, 1024);
  EXPECT_EQ(Items(list), (std::vector<std::string>{big, big}));
  ExpectConsistent(list);
  YLIBCSzListFree(list);
}

TEST(StringList, AnIndexThatCanNeverFitIsRefused) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  ASSERT_EQ(YLIBCSzListPush(&list, "keep"), 0);
  // INT_MAX/8 pointer slots take 2147483640 bytes, and with the 32-byte header that passes
  // INT_MAX; -1 is simply negative.
  for (int index : {INT_MAX, INT_MAX / 8, -1}) {
    // The error is cleared first, so BAD_PARAMETERS must come from this refusal.
    YLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(YLIBCSzListInsert(&list, index, "x"), -1) << index;
    EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  }
  EXPECT_EQ(list->cbSize, 512) << "nothing was grown for a refused insertion";
  EXPECT_EQ(Items(list), std::vector<std::string>{"keep"});
  YLIBCSzListFree(list);
}

TEST(StringList, RemoveGivesBackOnlyThePointer) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  for (const char* t : {"a", "b", "c"}) YLIBCSzListPush(&list, t);
  int before = list->cbFree;
  // The returned text still lies in the block, which is why only the 8 bytes of its pointer come
  // back.
  char* removed = YLIBCSzListRemove(list, 1);
  EXPECT_STREQ(removed, "b");
  EXPECT_EQ(list->cbFree, before + 8);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "c"}));
  EXPECT_STREQ(YLIBCSzListRemoveHead(list), "a");
  // Only "c" remains, so index 1 is past the end and -1 is before the start.
  for (int bad : {-1, 1}) {
    EXPECT_EQ(YLIBCSzListRemove(list, bad), nullptr);
    EXPECT_EQ(YLIBCSzListGet(list, bad), nullptr);
  }
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  // Unlike Remove, RemoveAll also gives back the text space, returning cbFree to 480, and it
  // accepts a null list.
  YLIBCSzListRemoveAll(list);
  EXPECT_EQ(list->nItem, 0);
  EXPECT_EQ(list->cbFree, 480);
  ExpectConsistent(list);
  YLIBCSzListRemoveAll(nullptr);
  YLIBCSzListFree(list);
}

TEST(StringList, SortedModesKeepOrder) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  list->sortMode = YLIBC_SZLIST_SORTED;
  for (const char* t : {"b", "a", "c"}) YLIBCSzListInsert(&list, 0, t);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"a", "b", "c"}));
  char* firstB = list->item[1];
  // In a sorted mode the index given is ignored. The new "b" goes before the existing one, so that
  // one moves to index 2.
  EXPECT_EQ(YLIBCSzListInsert(&list, 7, "b"), 1);
  EXPECT_EQ(list->item[2], firstB);
  EXPECT_EQ(YLIBCSzListFind(list, "c"), 3);
  EXPECT_EQ(YLIBCSzListFind(list, "bb"), -1);
  // The last argument is 0 here and 1 in the no-case search below. "bb" would go at index 3, and a
  // miss returns ~3 (-4).
  EXPECT_EQ(YLIBCSzListBinarySearch(list, list->nItem - 1, 0, "bb", 0), ~3);

  list->sortMode = YLIBC_SZLIST_SORTED_NOCASE;
  YLIBCSzListRemoveAll(list);
  // Push also keeps the no-case order.
  for (const char* t : {"Beta", "alpha", "GAMMA"}) YLIBCSzListPush(&list, t);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"alpha", "Beta", "GAMMA"}));
  EXPECT_EQ(YLIBCSzListBinarySearch(list, 2, 0, "BETA", 1), 1);
  EXPECT_EQ(YLIBCSzListFind(list, "Beta"), -1) << "refused in the case-insensitive mode";
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  YLIBCSzListFree(list);
}

TEST(StringList, DumpJoinsWithinTheBuffer) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  char buf[16];
  EXPECT_EQ(YLIBCSzListDump2Str(list, ", ", buf, 8), 0);
  EXPECT_STREQ(buf, "");
  for (const char* t : {"a", "b", "c"}) YLIBCSzListPush(&list, t);
  // The size counts the terminator, so "a, b, c" needs 8. With 7 the result is -1 with
  // YLIBC_ERR_NO_ROOM, and the buffer keeps only the whole items that fit.
  EXPECT_EQ(YLIBCSzListDump2Str(list, ", ", buf, 8), 7);
  EXPECT_STREQ(buf, "a, b, c");
  EXPECT_EQ(YLIBCSzListDump2Str(list, ", ", buf, 7), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_NO_ROOM);
  EXPECT_STREQ(buf, "a, b");
  EXPECT_EQ(YLIBCSzListDump2Str(list, "", buf, 8), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(YLIBCSzListDump2Str(list, ",", buf, 0), -1);
  EXPECT_EQ(YLIBCErrGet(), YLIBC_ERR_BAD_PARAMETERS);
  YLIBCSzListFree(list);
}

TEST(StrTok, PushesOnlyTheWordsAndCountsThisCall) {
  YLIBSZLIST* list = YLIBCSzListAlloc(0);
  YLIBCSzListPush(&list, "before");
  // Every delimiter character splits the text and empty runs are skipped, so the result counts
  // only this call's words, not "before".
  EXPECT_EQ(YLIBCStrTok("  one  two three ", " ", &list), 3);
  EXPECT_EQ(Items(list), (std::vector<std::string>{"before", "one", "two", "three"}));
  EXPECT_EQ(YLIBCStrTok(" ,, ", ", ", &list), 0);
  EXPECT_EQ(list->nItem, 4);
  EXPECT_EQ(YLIBCStrTok(nullptr, " ", &list), -1);
  YLIBCSzListFree(list);
}

}  // namespace
