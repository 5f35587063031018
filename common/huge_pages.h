#pragma once
// Buffers of many megabytes filled at once cost more in page faults than in the filling (each
// fault is an exit on a virtual machine). Backed by huge pages, where the kernel gives them on
// request, such a buffer takes a few dozen faults instead of thousands.

#include <cstddef>
#include <iterator>
#include <utility>

namespace common {

inline constexpr size_t HUGE_PAGES_MIN = size_t{4} << 20;

// Asks for huge pages under the whole pages of [begin, begin + bytes) when they span at least
// HUGE_PAGES_MIN bytes; a hint only, which changes nothing of the memory's content.
void advise_huge_pages(const void* begin, size_t bytes);

// Reserves room for n elements, the new storage advised as above.
template <class Container>
void reserve_on_huge_pages(Container& c, size_t n) {
    if (n <= c.capacity()) return;
    Container bigger;
    bigger.reserve(n);
    advise_huge_pages(bigger.data(), bigger.capacity() * sizeof(*bigger.data()));
    bigger.insert(bigger.end(), std::make_move_iterator(c.begin()), std::make_move_iterator(c.end()));
    c.swap(bigger);
}

}  // namespace common
