// A JVM's NMT report and the process's smaps, read together as the memory report reads them,
// then shown as vorlan-nmt shows them. Input: report, a NUL byte, smaps text.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/proc_utils.h"
#include "vorlan/nmt/nmt_report.h"
#include "vorlan/nmt/smaps_correlation.h"
#include "fuzz/fuzz_entry.h"

namespace {

void one_input(const uint8_t* data, size_t size) {
    std::string_view all(reinterpret_cast<const char*>(data), size);
    size_t cut = all.find('\0');
    std::string report(all.substr(0, cut));
    std::string smaps(cut == std::string_view::npos ? std::string_view() : all.substr(cut + 1));

    auto segments = common::parse_smaps_text(smaps);
    nmt::NMTParser one_thread;
    nmt::NMTParser two_threads;
    two_threads.two_thread_min = 1024;  // the two-thread read on inputs the fuzzer reaches
    nmt::NMTResult r = nmt::parse_nmt_with_smaps(std::string(report), segments, std::nullopt,
                                                 (size & 1) ? two_threads : one_thread);
    r.to_dict().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

    nmt::NMTSummary s = nmt::NMTParser().parse(std::string_view(report));
    auto parser = nmt::SmapsParser::from_text(smaps);
    nmt::correlate_nmt_with_smaps(s, parser);
    s.category_rss = nmt::get_category_rss(s, parser);
    nmt::standalone_document(s, true, 50).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    nmt::print_summary(s);
    nmt::print_detail_regions(s, 50);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
