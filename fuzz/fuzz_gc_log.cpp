// GC log text as a JVM writes it: format and collector detection, event parsing and the analysis
// of the events, and the scraper's cuts by time and size. The first byte picks the hints and the
// cut parameters.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "teskel/gc_log/gc_analysis.h"
#include "teskel/gc_log/log_parser.h"
#include "teskel/gc_log/log_quality.h"
#include "teskel/gc_log/scraper.h"
#include "fuzz/fuzz_entry.h"

namespace {
constexpr std::string_view FORMATS[] = {"unified", "classic", "unknown"};
constexpr std::string_view TYPES[] = {"G1", "CMS", "Parallel", "Serial", "ZGC", "GenerationalZGC", "Shenandoah", "unknown"};
}  // namespace

namespace {

void one_input(const uint8_t* data, size_t size) {
    if (size < 1) return;
    const uint8_t ctl = data[0];
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const std::string format = gc_log::detect_format(text);
    const std::string type = gc_log::detect_gc_type_from_log(text, format);
    gc_log::parse_events(text, format, type);
    gc_log::GcAnalysis analysis(type);
    gc_log::iter_events(text, FORMATS[ctl % 3], TYPES[(ctl >> 2) % 8], [&](const gc_log::GcEvent& e) { analysis.add(e); });
    analysis.document();

    std::string_view cut = gc_log::_truncate_by_time(text, 1 + (ctl % 10), format);
    gc_log::_truncate_by_size(cut, ctl % 2 ? 64 : 4096);
    gc_log::_find_event_start(text, text.size() / 2, format);
    gc_log::_parse_line_timestamp(text.substr(0, text.find('\n')), format);
    gc_log::_parse_timestamp_ms(text);
    gc_log::_parse_heap_size_mb(text);
    gc_log::validate_log_quality(text, format);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
