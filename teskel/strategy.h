#pragma once
// Strategy selection of teskel: one main source of GC data per run, chosen from the
// JVM probe result, and the capability record of the channels usable beside it.
// Priority: GC_LOG / GC_LOG_UNSUPPORTED (a GC log exists) before DYNAMIC_GC_LOG (switch one on
// through VM.log) before JFR. When no source is possible, choose throws StrategyError with the
// message that the orchestrator records in the document's error list.

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace teskel {

// The names are also the values written to the document.
inline const std::string STRATEGY_GC_LOG = "GC_LOG";
inline const std::string STRATEGY_GC_LOG_UNSUPPORTED = "GC_LOG_UNSUPPORTED";
inline const std::string STRATEGY_JFR = "JFR";
inline const std::string STRATEGY_DYNAMIC_GC_LOG = "DYNAMIC_GC_LOG";
// The mode gclog_only; never chosen here.
inline const std::string STRATEGY_GCLOG_ONLY = "GCLOG_ONLY";

class StrategyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct StrategyChoice {
    std::string strategy;                   // one of the STRATEGY_* names
    nlohmann::ordered_json capabilities;    // pick_capabilities(channels)
};

// Capability record (keys in order): jcmd, arthas, arthas_source, jfr, from the channel block's
// jcmd_available, arthas_available, arthas_source, jfr_available. A missing or non-object block
// gives false, false, null, false; a missing or non-boolean key counts as false.
nlohmann::ordered_json pick_capabilities(const nlohmann::ordered_json& channels);

// Reads gc_log_path, jvm.gc_supported (true when absent), jvm.version_major (0 when absent) and
// can_dynamic_enable_gclog (false when absent) from the probe result. Logs the choice at info
// level; throws StrategyError when no source is possible.
StrategyChoice choose(const nlohmann::ordered_json& probe, const nlohmann::ordered_json& channels);
// The options are accepted and not consulted.
template <class Options>
StrategyChoice choose(const nlohmann::ordered_json& probe, const nlohmann::ordered_json& channels,
                      const Options& /*options*/) {
    return choose(probe, channels);
}

// Description text of a strategy; "Unknown strategy: <name>" for any other name.
std::string describe_strategy(std::string_view strategy);

}  // namespace teskel
