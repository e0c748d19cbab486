// Building and freeing the singly linked record lists that the storage
// library hands out: malloc'd nodes linked through pNext, so that C callers
// can walk them and the library's own free function releases them.
#pragma once

#include <cstdlib>

namespace zarnplatform {

template <typename Node>
void FreeRecordList(Node *pHead) {
  while (pHead != nullptr) {
    Node *pNext = pHead->pNext;
    free(pHead);
    pHead = pNext;
  }
}

// Appends cleared nodes to the list at *ppHead; a list that could not be
// finished is freed and *ppHead set back to NULL.
template <typename Node>
class RecordListBuilder {
 public:
  explicit RecordListBuilder(Node **ppHead) : ppHead_(ppHead), ppTail_(ppHead) { *ppHead = nullptr; }
  Node *Add() {
    Node *pNode = static_cast<Node *>(calloc(1, sizeof(Node)));
    if (pNode == nullptr) return nullptr;
    *ppTail_ = pNode;
    ppTail_ = &pNode->pNext;
    ++count_;
    return pNode;
  }
  int Abandon() {
    FreeRecordList(*ppHead_);
    *ppHead_ = nullptr;
    return -1;
  }
  int Count() const { return count_; }

 private:
  Node **ppHead_;
  Node **ppTail_;
  int count_ = 0;
};

}  // namespace zarnplatform
