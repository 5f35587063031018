// A heap image as a target's memory might hold it: the chunk walk, the trim estimate, the
// fast-bin lists and the malloc_state / malloc_par / heap_info records read from it.
// Input: a control byte (pointer size, glibc release, start), then the image.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "tramsel/heap_walk.h"
#include "tramsel/malloc_layout.h"
#include "tramsel/process_memory.h"
#include "fuzz/fuzz_entry.h"

namespace {
constexpr double VERSIONS[] = {2.17, 2.26, 2.31, 2.35, 2.39};
constexpr uint64_t BASE = 0x555500000000;
}  // namespace

namespace {

void one_input(const uint8_t* data, size_t size) {
    if (size < 2) return;
    const int S = (data[0] & 1) ? 8 : 4;
    // The bits above the pointer-size bit pick the release: a control byte of 0x05 gives S = 8 and
    // index 2, which is 2.31.
    const double version = VERSIONS[(data[0] >> 1) % 5];
    // BASE does not fit in a 4-byte pointer, so the 32-bit case gets a lower address.
    const uint64_t base = S == 8 ? BASE : 0x08000000;
    std::string image(reinterpret_cast<const char*>(data + 2), size - 2);
    tramsel::MemoryBuffer mem(base, image);

    // The low four bits of the second byte move the start by 0 to 15 steps of 2 * S: with S = 8, a
    // value of 3 starts the walk at base + 48.
    const uint64_t start = base + (data[1] % 16) * 2 * S;
    // The image's last word picks top. The modulo keeps it between base and the image's end, both
    // included: for 100 bytes and a word of 205, 205 % 101 gives base + 3, so top may be
    // unaligned.
    const uint64_t top = image.size() >= 8 ? base + (tramsel::load_le(image, image.size() - S, S) % (image.size() + 1)) : 0;
    std::array<uint64_t, tramsel::NFASTBINS> fastbins{};
    // The list heads come from the first words of the same image; bins beyond its end stay 0.
    for (int i = 0; i < tramsel::NFASTBINS && static_cast<size_t>(i + 1) * S <= image.size(); ++i)
        fastbins[i] = tramsel::load_le(image, static_cast<size_t>(i) * S, S);

    tramsel::FastbinTotals fast = tramsel::walk_fastbins(mem, fastbins, S, version, 256);
    tramsel::FastbinCursors cursors(fastbins, S, version, 256);
    cursors.advance_within(mem);
    cursors.finish(mem);
    tramsel::TrimmableEstimator estimate(&fast.addresses, S, tramsel::PAGE_SIZE, top);
    tramsel::walk_heap_copy(mem, start, top, S, [&](const tramsel::ChunkRecord& c) { estimate.add(c); }, 100000,
                            (data[1] & 0x80) ? base + image.size() : 0);
    estimate.finish();
    // The same range is walked again into a container for compute_trimmable, so both forms of the
    // trim estimate run on one image. Their results are not compared.
    auto chunks = tramsel::walk_heap(mem, start, top, S, 100000);
    std::unordered_set<uint64_t> fast_set(fast.addresses.begin(), fast.addresses.end());
    tramsel::compute_trimmable(chunks, fast_set, S, tramsel::PAGE_SIZE, top);

    std::string_view bytes(image);
    // A record is parsed only when a size is known for this release and the image holds that many
    // bytes.
    if (auto n = tramsel::malloc_state_size(version, S); n && bytes.size() >= *n)
        tramsel::parse_malloc_state(bytes, version, S);
    for (bool tcache : {false, true})
        if (auto n = tramsel::malloc_par_size(version, S, tcache); n && bytes.size() >= *n)
            tramsel::parse_malloc_par(bytes, version, S, tcache);
    if (bytes.size() >= tramsel::heap_info_size(S, version)) tramsel::parse_heap_info(bytes, S);
    if (image.size() >= 2 * static_cast<size_t>(S)) tramsel::read_chunk_header(mem, base, S);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
