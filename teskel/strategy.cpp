/*
 * Settles on one strategy name through a fixed cascade of tests in which the first match returns.
 * choose first has pick_capabilities build the capability record, then reads the probe into typed
 * locals with defaults, so the cascade works on plain values. It ends in a returned choice or a
 * StrategyError, and nothing is kept between calls.
 */
#include "teskel/strategy.h"

#include <fmt/format.h>

#include "common/logging.h"

namespace teskel {
namespace {

using json = nlohmann::ordered_json;

common::Logger logger() { return common::get_logger("teskel"); }

// The type is tested before get, so a text "true", a number 1 or null reads as false instead of
// throwing.
bool bool_key(const json& object, const char* key) {
    if (!object.is_object()) return false;
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

json pick_capabilities(const json& channels) {
    json caps = json::object();
    caps["jcmd"] = bool_key(channels, "jcmd_available");
    caps["arthas"] = bool_key(channels, "arthas_available");
    // The key is written even when no source is known, as null, so the record has the same four
    // keys for every input.
    json source = nullptr;
    if (channels.is_object()) {
        auto it = channels.find("arthas_source");
        if (it != channels.end() && it->is_string()) source = *it;
    }
    caps["arthas_source"] = source;
    caps["jfr"] = bool_key(channels, "jfr_available");
    return caps;
}

StrategyChoice choose(const json& probe, const json& channels) {
    StrategyChoice choice;
    choice.capabilities = pick_capabilities(channels);

    // These defaults stand when the probe is no object or a value has another type. gc_supported
    // starts as true, so a log whose collector is unknown still leads to GC_LOG.
    std::string gc_log_path;
    bool gc_supported = true;
    int64_t major = 0;
    bool can_dynamic = false;
    if (probe.is_object()) {
        if (auto it = probe.find("gc_log_path"); it != probe.end() && it->is_string()) gc_log_path = it->get<std::string>();
        if (auto it = probe.find("can_dynamic_enable_gclog"); it != probe.end() && it->is_boolean()) {
            can_dynamic = it->get<bool>();
        }
        if (auto jvm = probe.find("jvm"); jvm != probe.end() && jvm->is_object()) {
            if (auto it = jvm->find("gc_supported"); it != jvm->end() && it->is_boolean()) gc_supported = it->get<bool>();
            // A version held as a text "17" or a real 17.0 is not taken; major then stays 0 and
            // the JFR branch is closed.
            if (auto it = jvm->find("version_major"); it != jvm->end() && it->is_number_integer()) {
                major = it->get<int64_t>();
            }
        }
    }
    const bool any_channel = choice.capabilities["jcmd"].get<bool>() || choice.capabilities["arthas"].get<bool>();

    // Once a path is known both branches return, so an unsupported collector never falls through
    // to JFR. An empty path text counts as no log.
    if (!gc_log_path.empty()) {
        if (gc_supported) {
            logger()->info("adaptive: strategy=GC_LOG (gc_log exists, GC supported)");
            choice.strategy = STRATEGY_GC_LOG;
        } else {
            logger()->info("adaptive: strategy=GC_LOG_UNSUPPORTED (gc_log exists, GC type not supported by ZEV)");
            choice.strategy = STRATEGY_GC_LOG_UNSUPPORTED;
        }
        return choice;
    }
    // No version is tested here; the probe's flag decides. Without a channel the flag is not
    // enough, and control runs down to the last throw.
    if (can_dynamic && any_channel) {
        logger()->info(
            "adaptive: strategy=DYNAMIC_GC_LOG (no gc_log, jattach available, dynamic enable; JFR will be collected "
            "independently if capable)");
        choice.strategy = STRATEGY_DYNAMIC_GC_LOG;
        return choice;
    }
    if (major >= 11 && choice.capabilities["jfr"].get<bool>() && any_channel) {
        logger()->info("adaptive: strategy=JFR (no gc_log, cannot dynamic enable, JDK >= 11, JFR available)");
        choice.strategy = STRATEGY_JFR;
        return choice;
    }
    // For example, major 8 with jcmd and jfr true but can_dynamic false fails the test for 11
    // above and ends here.
    if (any_channel) {
        // The second placeholder is the Python boolean the message has always shown; it only
        // arises with a channel, so it is always True.
        throw StrategyError(fmt::format(
            "No viable GC data source: no gc_log, dynamic GC log not available (JDK={}, jattach={}), JFR not available",
            major, "True"));
    }
    throw StrategyError("All diagnostic channels unavailable: no jattach, no arthas, no gc_log");
}

std::string describe_strategy(std::string_view strategy) {
    if (strategy == STRATEGY_GC_LOG) return "GC log exists and readable, GC type supported by ZEV";
    if (strategy == STRATEGY_GC_LOG_UNSUPPORTED) {
        return "GC log exists but GC type not supported by ZEV (Shenandoah/GenZGC/Epsilon)";
    }
    if (strategy == STRATEGY_JFR) return "No GC log, JDK >= 11 with JFR available";
    if (strategy == STRATEGY_DYNAMIC_GC_LOG) return "No GC log, JDK >= 9 with dynamic GC log enable via jattach VM.log";
    return fmt::format("Unknown strategy: {}", strategy);
}

}  // namespace teskel
