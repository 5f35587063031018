#include "common/fd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/huge_pages.h"

namespace common {
namespace {

void grow(std::string& out, size_t size) {
    if (size > out.capacity() && size >= HUGE_PAGES_MIN) reserve_on_huge_pages(out, size);
    out.resize(size);
}

}  // namespace

bool read_all(int fd, std::string& out, size_t max_bytes) {
    struct stat st {};
    size_t step = 64 << 10;
    // One byte past the size, so that the end is seen without growing a file's buffer again.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) step = static_cast<size_t>(st.st_size) + 1;
    const size_t start = out.size();
    size_t used = start;
    for (;;) {
        if (out.size() - used < 1) {
            // No more than one byte past the limit, enough to tell that it was passed.
            size_t room = max_bytes - (used - start);
            grow(out, used + (room < step ? room + 1 : step));
        }
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.resize(used);
            return n == 0;
        }
        used += static_cast<size_t>(n);
        if (used - start > max_bytes) {
            out.resize(used);
            errno = EFBIG;
            return false;
        }
        step = std::max(step, used - start);  // doubles the buffer when it fills
    }
}

std::optional<std::string> read_host_file(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string out;
    if (!fd || !read_all(fd.get(), out)) return std::nullopt;
    return out;
}

}  // namespace common
