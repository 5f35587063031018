// What an agent (or whatever listens on its port) sends back: the HTTP reply's JSON and the
// records read from it, the telnet console's reply, the agent's properties file and ports.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "common/arthas_agent.h"
#include "vorlan/arthas/jvm_parsers.h"
#include "fuzz/fuzz_entry.h"

namespace {

void one_input(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    common::arthas::telnet_reply_text(text);
    common::arthas::parse_properties(text);
    common::arthas::parse_port(text);
    nlohmann::ordered_json reply;
    try {
        reply = common::arthas::parse_agent_reply(text);
    } catch (const std::exception&) {
        return;
    }
    const nlohmann::ordered_json* results = &reply;
    if (reply.is_object()) {
        if (auto b = reply.find("body"); b != reply.end() && b->is_object()) {
            if (auto r = b->find("results"); r != b->end()) results = &*r;
        }
    }
    try {
        vorlan::jvm_memory_from_results(*results).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (const std::exception&) {
    }
    try {
        vorlan::class_loaders_from_results(*results, 10);
    } catch (const std::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return fuzz::run_one<one_input>(data, size); }
