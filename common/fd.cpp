#include "common/fd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

namespace common {

bool read_all(int fd, std::string& out) {
    struct stat st {};
    size_t step = 64 << 10;
    // One byte past the size, so that the end is seen without growing a file's buffer again.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) step = static_cast<size_t>(st.st_size) + 1;
    size_t used = out.size();
    for (;;) {
        if (out.size() - used < 1) out.resize(used + step);
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out.resize(used);
            return n == 0;
        }
        used += static_cast<size_t>(n);
        step = std::max(step, used);  // doubles the buffer when it fills
    }
}

}  // namespace common
