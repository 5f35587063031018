// The malloc reader against a target whose maps and heap metadata claim absurd sizes: no read
// and no buffer may follow them.
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include "tramsel/errors.h"
#include "tramsel/malloc_symbols.h"
#include "tramsel/process_memory.h"

using namespace tramsel;

namespace {

// Every address is readable (zeros); the largest request is kept.
class RecordingReader : public MemoryReader {
public:
    bool is_readable(uint64_t, uint64_t) override { return true; }
    std::string read_memory(uint64_t, uint64_t size) override {
        largest = std::max(largest, size);
        return std::string(std::min<uint64_t>(size, 1 << 20), '\0');
    }
    uint64_t largest = 0;
};

long peak_rss_kb() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

constexpr uint64_t TiB = 1ull << 40;

}  // namespace

TEST(HostileMemory, ClaimedSizesNeverSizeAReadOrABuffer) {
    const std::string libc = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    const uint64_t base = 0x7f0000000000;
    // A libc whose writable data (and the anonymous mapping after it) span a terabyte each.
    MapsList maps{{base, base + 0x1000, "r-xp", 0, libc},
                  {base + 0x1000, base + 0x1000 + TiB, "rw-p", 0x1000, libc},
                  {base + 0x1000 + TiB, base + 0x1000 + 2 * TiB, "rw-p", 0, ""}};
    RecordingReader reader;
    EXPECT_THROW(scan_bss_for_malloc_symbols(reader, maps, base, 2.36, 8), ReadError);
    EXPECT_GT(reader.largest, 0u);
    EXPECT_LE(reader.largest, 16ull << 20);

    ProcessMemory self(::getpid());
    EXPECT_THROW(self.read_memory(base, TiB), ReadError);

    // Page residency over a terabyte range, against a pagemap stand-in with nothing in it.
    const long before = peak_rss_kb();
    common::Fd pagemap(::memfd_create("pagemap", MFD_CLOEXEC));
    ASSERT_TRUE(pagemap);
    auto resident = query_pagemap_resident(::getpid(), {{0x100000000, 0x100000000 + TiB}}, 4096, &pagemap);
    ASSERT_TRUE(resident);
    EXPECT_EQ(*resident, 0u);
    EXPECT_LT(peak_rss_kb() - before, 64 << 10) << "KiB grown";
}
