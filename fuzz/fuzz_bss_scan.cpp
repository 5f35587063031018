// The pattern scan for main_arena and mp_ over a C library's writable data, on a memory image
// laid out as the target's maps say. Input: a control byte (pointer size, glibc release,
// [heap] placement), then the image of the library's rw-p mapping.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "tramsel/errors.h"
#include "tramsel/malloc_symbols.h"
#include "tramsel/process_memory.h"
#include "fuzz/fuzz_entry.h"

namespace {
constexpr double VERSIONS[] = {2.17, 2.26, 2.31, 2.35, 2.39};
}

namespace {

void one_input(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const int S = (data[0] & 1) ? 8 : 4;
    const double version = VERSIONS[(data[0] >> 1) % 5];
    const uint64_t text_at = S == 8 ? 0x7f0000000000 : 0xf7000000;
    const uint64_t data_at = text_at + 0x200000;
    std::string image(reinterpret_cast<const char*>(data + 1), size - 1);
    const uint64_t end = data_at + (image.size() + 4095) / 4096 * 4096;
    image.resize(end - data_at);
    tramsel::MemoryBuffer mem(data_at, image);

    const std::string libc = "/usr/lib/x86_64-linux-gnu/libc.so.6";
    tramsel::MapsList maps{{text_at, text_at + 0x1000, "r-xp", 0, libc}, {data_at, end, "rw-p", 0x1000, libc}};
    if (data[0] & 0x40) maps.push_back({end, end + 0x1000, "rw-p", 0, ""});
    if (data[0] & 0x80) maps.insert(maps.begin(), {data_at - 0x100000, data_at - 0x80000, "rw-p", 0, "[heap]"});
    try {
        tramsel::scan_bss_for_malloc_symbols(mem, maps, text_at, version, S);
    } catch (const tramsel::ReadError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
