// What a JVM answers teskel's probe and jcmd channel: GC.heap_info (figures and collector
// lines), VM.flags, VM.version, and the stat lines the uptime is computed from. The first
// byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "teskel/channels/jcmd_channel.h"
#include "teskel/probe/jvm_probe.h"
#include "fuzz/fuzz_entry.h"

namespace {

void one_input(const uint8_t* data, size_t size) {
    if (size < 1) return;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 5) {
        case 0:
            teskel::JcmdCollector::parse_heap_info_structured(text).to_json();
            for (const auto& c : teskel::JcmdCollector::parse_gc_collectors(text)) c.to_json();
            break;
        case 1: {
            auto flags = teskel::parse_flags(text);
            const int major = 8 + data[0] % 20;
            const std::string collector = teskel::detect_gc_collector(flags, major);
            teskel::detect_generation_collectors(flags, major, collector);
            teskel::parse_flags_dict(text).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
            break;
        }
        case 2: teskel::parse_major_version(text); break;
        case 3: teskel::parse_stat_start_ticks(text); break;
        default: teskel::parse_boot_time(text); break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
