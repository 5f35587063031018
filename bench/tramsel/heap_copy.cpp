// The physical floor of a heap walk: copy the given heap ranges out of /proc/<pid>/mem with one
// read each into one reused buffer, as a walk that did no work of its own would.
//   heap-copy <pid> <ranges-file>     (lines "<start hex> <size decimal>")
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: heap-copy <pid> <ranges-file>\n");
        return 2;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    std::ifstream in(argv[2]);
    std::string start;
    uint64_t size = 0, largest = 0;
    while (in >> start >> size) {
        ranges.emplace_back(std::stoull(start, nullptr, 16), size);
        if (size > largest) largest = size;
    }
    std::string path = std::string("/proc/") + argv[1] + "/mem";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(path.c_str());
        return 1;
    }
    // Same buffer as tramsel's: huge pages where allowed.
    size_t len = (largest + (2u << 20) - 1) / (2u << 20) * (2u << 20);
    void* mem = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return 1;
    ::madvise(mem, len, MADV_HUGEPAGE);
    auto* buf = static_cast<uint8_t*>(mem);
    uint64_t total = 0, sum = 0;
    for (const auto& [addr, len] : ranges) {
        ssize_t n = ::pread64(fd, buf, len, static_cast<off64_t>(addr));
        if (n > 0) {
            total += static_cast<uint64_t>(n);
            sum += buf[static_cast<size_t>(n) - 1];
        }
    }
    ::close(fd);
    std::printf("%llu bytes copied (%llu)\n", static_cast<unsigned long long>(total), static_cast<unsigned long long>(sum));
    return 0;
}
