#pragma once
// The node-side diagnosis rules of teskel (GC001 to GC012, without GC003 and GC004) over what a
// collection gathered: the OS context, the JVM probe result and the GC log block.
//
// Inputs are the documents as the result document holds them. Missing numbers count as 0,
// missing flags and texts as each rule states; a value of an unexpected type (null included)
// makes evaluate throw, so that the caller records the whole evaluation as failed.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace teskel {

struct RuleContext {
    nlohmann::ordered_json os_context = nlohmann::ordered_json::object();  // the os_probe block
    nlohmann::ordered_json jvm_info = nlohmann::ordered_json::object();    // the whole probe result
    nlohmann::ordered_json gc_log;  // the GC log block with its file paths, or null
};

struct RuleResult {
    std::string id;
    bool hit = false;
    std::string evidence;  // "" unless hit

    nlohmann::ordered_json to_json() const;
};

// The ten results, always in the same order.
std::vector<RuleResult> evaluate(const RuleContext& context);

nlohmann::ordered_json rules_to_json(const std::vector<RuleResult>& results);

// How a value reads inside an evidence text: True/False, integers in decimal, reals in their
// shortest form with at least one decimal (2.0, 0.33), texts as they are, lists of texts as
// ['a', 'b'].
std::string render_evidence_value(const nlohmann::ordered_json& value);

}  // namespace teskel
