// A target's command line: the -Xlog expressions and -Xloggc options read from it, and the
// validation of what they configure.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "teskel/gc_log/xlog_params.h"
#include "fuzz/fuzz_entry.h"

namespace {

void one_input(const uint8_t* data, size_t size) {
    std::string cmdline(reinterpret_cast<const char*>(data), size);
    for (const auto& e : gc_log::parse_xlog_expressions(cmdline)) e.to_json().dump(-1, ' ', false,
        nlohmann::ordered_json::error_handler_t::replace);
    gc_log::JvmInfo info;
    info.cmdline = cmdline;
    info.version_major = size ? 8 + data[0] % 20 : 17;
    gc_log::validate_params(info).to_json();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
