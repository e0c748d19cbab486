// Status slots for popen programs, in pages shared with the children.
//
// The pages are anonymous shared mappings, so the process that waits for a
// program reaches the caller without a descriptor: a stream dropped with a
// plain fclose leaves nothing open. Slots are handed out again once given
// back; a page is added only when every slot is in use, so streams dropped
// without their close cost one slot each, as their records do.

#include "proc_popen_status.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdlib>

#include "proc_popen.h"

namespace {

constexpr size_t kPageBytes = 4096;
constexpr size_t kSlotsPerPage = kPageBytes / sizeof(PopenStatusSlot);

struct StatusPage {
  PopenStatusSlot *slots;  // in the shared mapping
  StatusPage *next;
  bool used[kSlotsPerPage];  // private to this process
};

// Guarded by the popen lock.
StatusPage *g_pages = nullptr;

StatusPage *AddPage() {
  void *mem = mmap(nullptr, kPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return nullptr;
  auto *page = static_cast<StatusPage *>(calloc(1, sizeof(StatusPage)));
  if (page == nullptr) {
    munmap(mem, kPageBytes);
    return nullptr;
  }
  page->slots = static_cast<PopenStatusSlot *>(mem);
  page->next = g_pages;
  g_pages = page;
  return page;
}

PopenStatusSlot *TakeFrom(StatusPage *page) {
  for (size_t i = 0; i < kSlotsPerPage; ++i) {
    if (page->used[i]) continue;
    page->used[i] = true;
    page->slots[i].store(kPopenNoStatus, std::memory_order_relaxed);
    return &page->slots[i];
  }
  return nullptr;
}

// A child of a fork shares the parent's pages: were it to hand out their
// slots too, both could give one slot to two programs. It starts its own.
// The pages stay mapped in the child, as the process that waits for a
// program of the parent still writes into its slot.
void ForgetPagesInChild() { g_pages = nullptr; }

__attribute__((constructor)) void PopenStatusForkHandlerInit() {
  pthread_atfork(nullptr, nullptr, ForgetPagesInChild);
}

}  // namespace

PopenStatusSlot *PopenStatusTake() {
  PopenStatusSlot *slot = nullptr;
  YLIBCPopenListLock();
  for (StatusPage *page = g_pages; page != nullptr && slot == nullptr; page = page->next) {
    slot = TakeFrom(page);
  }
  if (slot == nullptr) {
    StatusPage *page = AddPage();
    if (page != nullptr) slot = TakeFrom(page);
  }
  YLIBCPopenListUnlock();
  return slot;
}

void PopenStatusGive(PopenStatusSlot *slot) {
  YLIBCPopenListLock();
  for (StatusPage *page = g_pages; page != nullptr; page = page->next) {
    if (slot >= page->slots && slot < page->slots + kSlotsPerPage) {
      page->used[slot - page->slots] = false;
      break;
    }
  }
  YLIBCPopenListUnlock();
}
