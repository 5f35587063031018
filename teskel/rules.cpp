/*
 * Evaluates a fixed set of checks over the OS context, the JVM information and the parsed GC log,
 * and gives each a verdict with an evidence text. evaluate picks out the blocks and checks their
 * shape before it runs the rules. The rules read fields with a default for absent ones, compare
 * them through number and truthy, and build evidence with render_evidence_value, whose output
 * follows Python's notation. A value that cannot be compared as a number throws, and evaluate then
 * returns no results at all.
 */
#include "teskel/rules.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace teskel {
namespace {

using json = nlohmann::ordered_json;

// A static object, so that block can return a reference that outlives the call.
const json& empty_object() {
    static const json empty = json::object();
    return empty;
}

// A sub-block; absent or null reads as an empty object.
const json& block(const json& parent, const char* key) {
    if (!parent.is_object()) {
        if (parent.is_null()) return empty_object();
        throw std::runtime_error(fmt::format("expected an object holding '{}', got {}", key, parent.type_name()));
    }
    // The returned reference points into parent, so parent must outlive its use.
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return empty_object();
    if (!it->is_object()) throw std::runtime_error(fmt::format("'{}' is not an object", key));
    return *it;
}

// Lists and texts do not count as empty, even without content, which lets evaluate reject them as
// a GC log block.
bool is_empty(const json& j) { return j.is_null() || (j.is_object() && j.empty()); }

// The value under key, or the fallback when the key is absent.
json field(const json& obj, const char* key, json fallback) {
    // Only an absent key gets the fallback. A key holding null yields null, which number rejects
    // and truthy reads as false.
    auto it = obj.find(key);
    return it == obj.end() ? std::move(fallback) : *it;
}

// A value used in a comparison: a number (a flag counts as 0 or 1); anything else is a failure.
double number(const json& value, const char* key) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_number()) throw std::runtime_error(fmt::format("'{}' is not a number: {}", key, value.dump()));
    return value.get<double>();
}

// Truth of a value used as a condition: empty texts, lists, zero and null are false.
bool truthy(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_null()) return false;
    if (value.is_string()) return !value.get_ref<const std::string&>().empty();
    return !value.empty();
}

const json& list(const json& obj, const char* key) {
    static const json empty = json::array();
    auto it = obj.find(key);
    // Absent reads as an empty list, but a present null throws, unlike in block.
    if (it == obj.end()) return empty;
    if (!it->is_array()) throw std::runtime_error(fmt::format("'{}' is not a list", key));
    return *it;
}

std::string render(const json& v) { return render_evidence_value(v); }

RuleResult result(const char* id, bool hit, std::string evidence) {
    // Evidence is dropped without a hit, so a non-empty text implies hit is true.
    return RuleResult{id, hit, hit ? std::move(evidence) : std::string()};
}

RuleResult gc001_gc_threads(const json& os, const json& jvm) {
    const json threads = field(jvm, "parallel_gc_threads", 0);
    const json quota = field(os, "cgroup_cpu_quota", 0);
    // A container quota takes precedence over the host's CPUs; a quota of 0 means no limit.
    const json cores = number(quota, "cgroup_cpu_quota") > 0 ? quota : field(os, "host_cpu_count", 0);
    const double t = number(threads, "parallel_gc_threads");
    // The limit is four threads per core but at least 8. With a quota of 1.5 cores, 4 * 1.5 = 6 is
    // raised to 8, so 9 threads hit and 8 do not; with 4 cores, 17 is the first hit.
    const bool hit = t > std::max(number(cores, "cpu_cores") * 4, 8.0) && t > 8;
    return result("GC001", hit, hit ? fmt::format("parallel_gc_threads={}, cpu_cores={}", render(threads), render(cores)) : "");
}

RuleResult gc002_large_heap_no_pretouch(const json& jvm) {
    const json xmx = field(jvm, "xmx_bytes", 0);
    const json pretouch = field(jvm, "always_pre_touch", false);
    // The heap must be larger than 4 GiB; exactly 4294967296 bytes does not hit.
    const bool hit = number(xmx, "xmx_bytes") > 4294967296.0 && !truthy(pretouch);
    if (!hit) return result("GC002", false, "");
    // Integer division keeps the text free of decimals: 8589934592 bytes gives "Xmx=8192MB". A
    // floating-point size is rounded down but stays a float, so it shows as 8192.0.
    const json mb = xmx.is_number_integer() ? json(xmx.get<int64_t>() / 1048576)
                                            : json(std::floor(number(xmx, "xmx_bytes") / 1048576.0));
    return result("GC002", true, fmt::format("Xmx={}MB, AlwaysPreTouch={}", render(mb), render(pretouch)));
}

RuleResult gc005_cms_deprecated(const json& jvm) {
    // A missing version counts as 0 and so cannot reach the threshold of 14.
    const json version = field(jvm, "version_major", 0);
    const bool hit = field(jvm, "collector", "") == "CMS" && number(version, "version_major") >= 14;
    return result("GC005", hit, hit ? fmt::format("collector=CMS, JDK={}", render(version)) : "");
}

RuleResult gc006_gc_type_unsupported(const json& jvm) {
    const json collector = field(jvm, "collector", "");
    const json supported = field(jvm, "gc_supported", true);
    // The three named collectors hit even when gc_supported is true. An absent gc_supported counts
    // as true, so an empty JVM block gives no hit.
    const bool hit = collector == "Shenandoah" || collector == "GenerationalZGC" || collector == "Epsilon" ||
                     !truthy(supported);
    return result("GC006", hit, hit ? fmt::format("collector={}, gc_supported={}", render(collector), render(supported)) : "");
}

RuleResult gc007_gc_log_params_insufficient(const json& validation) {
    // Absent validation counts as valid. The two lists are read only after a hit, so a malformed
    // list cannot throw for a valid log.
    const bool hit = !truthy(field(validation, "valid", true));
    if (!hit) return result("GC007", false, "");
    return result("GC007", true,
                  fmt::format("missing_params={}, warnings={}", render(list(validation, "missing_params")),
                              render(list(validation, "warnings"))));
}

RuleResult gc008_gc_log_rotation(const json& gc_log) {
    if (is_empty(gc_log)) return result("GC008", false, "");
    const json& rotation = block(gc_log, "log_rotation");
    if (!truthy(field(rotation, "detected", false))) return result("GC008", false, "");
    const json& paths = list(rotation, "rotating_paths");
    json first = json::array();
    // At most five paths are shown, but the count covers the whole list: seven paths give five
    // entries and "count=7".
    for (size_t i = 0; i < paths.size() && i < 5; ++i) first.push_back(paths[i]);
    return result("GC008", true, fmt::format("rotating_paths={} (count={})", render(first), paths.size()));
}

RuleResult gc009_full_gc_frequent(const json& summary) {
    if (is_empty(summary)) return result("GC009", false, "");
    const json full = field(summary, "full_gc_count", 0);
    const json young = field(summary, "young_gc_count", 0);
    const double f = number(full, "full_gc_count");
    // Both conditions are needed: at least 3 full collections, and more than 30% of the young
    // count. With 3 full, 9 young hits (3 > 2.7) but 20 young does not (3 < 6); with no young
    // collections, 3 full are enough.
    const bool hit = f >= 3 && f > number(young, "young_gc_count") * 0.3;
    return result("GC009", hit, hit ? fmt::format("full_gc_count={}, young_gc_count={}", render(full), render(young)) : "");
}

RuleResult gc010_max_pause_too_long(const json& summary) {
    if (is_empty(summary)) return result("GC010", false, "");
    const double max_pause = number(field(summary, "max_pause_ms", 0), "max_pause_ms");
    const bool hit = max_pause > 2000;
    // The comparison uses the unrounded pause, so 2000.04 hits although its evidence reads
    // "2000.0".
    return result("GC010", hit, hit ? fmt::format("max_pause_ms={:.1f}", max_pause) : "");
}

RuleResult gc011_gc_log_parse_failed(const json& summary) {
    if (is_empty(summary)) return result("GC011", false, "");
    // An absent quality is taken as "full", so only an explicit "failed" hits.
    const json quality = field(summary, "parsing_quality", "full");
    const bool hit = quality == "failed";
    return result("GC011", hit, hit ? fmt::format("parsing_quality={}", render(quality)) : "");
}

RuleResult gc012_gc_type_mismatch(const json& gc_log, const json& jvm) {
    if (is_empty(gc_log)) return result("GC012", false, "");
    const json hint = field(gc_log, "gc_type_hint", "unknown");
    const json collector = field(jvm, "collector", "unknown");
    // If either side is absent or "unknown" there is nothing to compare and no hit. Otherwise the
    // names must match exactly: a hint of "ZGC" against "GenerationalZGC" is a hit.
    const bool hit = hint != "unknown" && collector != "unknown" && hint != collector;
    return result("GC012", hit, hit ? fmt::format("gc_type_hint={}, jvm_collector={}", render(hint), render(collector)) : "");
}

}  // namespace

nlohmann::ordered_json RuleResult::to_json() const {
    nlohmann::ordered_json j;
    j["id"] = id;
    j["hit"] = hit;
    j["evidence"] = evidence;
    return j;
}

std::string render_evidence_value(const nlohmann::ordered_json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case json::value_t::number_integer:
            return std::to_string(value.get<int64_t>());
        case json::value_t::number_unsigned:
            return std::to_string(value.get<uint64_t>());
        case json::value_t::number_float: {
            std::string s = fmt::format("{}", value.get<double>());
            // Keeps whole floats recognisable as floats, so 4 becomes "4.0". The letters searched
            // for leave exponents, "nan" and "inf" without a suffix.
            if (s.find_first_of(".eni") == std::string::npos) s += ".0";
            return s;
        }
        case json::value_t::string:
            return value.get<std::string>();
        case json::value_t::null:
            return "None";
        case json::value_t::array: {
            std::string s = "[";
            for (const auto& item : value) {
                // A length above 1 means an item already follows the bracket, so a comma is due.
                // Texts are quoted only inside lists: a list of a and 1 gives ['a', 1].
                if (s.size() > 1) s += ", ";
                s += item.is_string() ? "'" + item.get<std::string>() + "'" : render_evidence_value(item);
            }
            return s + "]";
        }
        default:
            return value.dump();
    }
}

std::vector<RuleResult> evaluate(const RuleContext& context) {
    const json& os = context.os_context.is_null() ? empty_object() : context.os_context;
    const json& jvm = block(context.jvm_info, "jvm");
    const json& validation = block(context.jvm_info, "gc_log_validation");
    const json& gc_log = context.gc_log;
    // An empty GC log block is acceptable: the rules that depend on it then report no hit. Another
    // non-object shape is refused here, before a rule can read it.
    if (!is_empty(gc_log) && !gc_log.is_object()) throw std::runtime_error("the GC log block is not an object");
    const json& summary = is_empty(gc_log) ? empty_object() : block(gc_log, "local_parsed");
    if (!os.is_object()) throw std::runtime_error("the OS context is not an object");

    // Rules without a hit are returned too, so a successful run yields ten entries in this fixed
    // order.
    return {
        gc001_gc_threads(os, jvm),
        gc002_large_heap_no_pretouch(jvm),
        gc005_cms_deprecated(jvm),
        gc006_gc_type_unsupported(jvm),
        gc007_gc_log_params_insufficient(validation),
        gc008_gc_log_rotation(gc_log),
        gc009_full_gc_frequent(summary),
        gc010_max_pause_too_long(summary),
        gc011_gc_log_parse_failed(summary),
        gc012_gc_type_mismatch(gc_log, jvm),
    };
}

nlohmann::ordered_json rules_to_json(const std::vector<RuleResult>& results) {
    // Starting from an explicit array makes an empty result list come out as [] and not as null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& r : results) out.push_back(r.to_json());
    return out;
}

}  // namespace teskel
