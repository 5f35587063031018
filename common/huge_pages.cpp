/*
 * Passes large buffers to madvise as whole pages and ignores its result, since the advice is
 * optional.
 */
#include "common/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace common {

void advise_huge_pages(const void* begin, size_t bytes) {
    if (bytes < HUGE_PAGES_MIN) return;
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start is rounded up and the end down, so memory beside the buffer is left out.
    const auto from = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const auto to = (reinterpret_cast<uintptr_t>(begin) + bytes) & ~(page - 1);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

}  // namespace common
