// The target's /proc and cgroup files: smaps (both readers), maps, status, stat, memory.stat
// and the single-value cgroup files.
// The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/jattach.h"
#include "common/proc_utils.h"
#include "common/process_start.h"
#include "tramsel/malloc_layout.h"
#include "tramsel/process_memory.h"
#include "vorlan/cgroup_memory.h"
#include "fuzz/fuzz_entry.h"

namespace {

// Runs one reader of /proc or cgroup text per input: the first byte modulo 7 selects it and the
// remaining bytes, which may be none, are its text. In the two cgroup cases the top bit of that
// same byte is also the reader's flag: 0x82 is 130, 130 % 7 is 4, so parse_memory_stat runs with
// true, while 0x04 runs it with false.
void one_input(const uint8_t* data, size_t size) {
    if (size < 1) return;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 7) {
        case 0:
            common::parse_smaps_text(text);
            break;
        case 1: {
            auto maps = tramsel::parse_maps_text(text);
            tramsel::get_libc_mapping(maps);
            tramsel::get_heap_range(maps);
            tramsel::pointer_size_for(maps);
            break;
        }
        case 2: {
            auto index = tramsel::build_smaps_index(tramsel::parse_smaps_text(text));
            tramsel::smaps_rss_in_range(index, 0, UINT64_MAX);
            break;
        }
        case 3:
            common::sigcgt_has_sigquit(text);
            common::namespace_pid(text, 1);
            break;
        case 4:
            // A std::runtime_error counts as a normal answer to bad text here; an exception of
            // another kind leaves one_input.
            try {
                vorlan::parse_memory_stat(text, data[0] & 0x80);
            } catch (const std::runtime_error&) {
            }
            break;
        case 5:
            common::parse_start_time(text);
            break;
        default:
            try {
                vorlan::parse_cgroup_value(text, data[0] & 0x80);
            } catch (const std::runtime_error&) {
            }
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
