// Stand-in for the pod library libmerrow.so: answers from the JSON file named by
// MERROW_STANDIN_JSON, read on every call so one test process can switch answers:
//   {"pods": {"<name, Id or Uid>": {...pod record...}},
//    "containers": {"<name, Id or Uid>": [...container records...]}}
// A string value is returned verbatim (to send malformed answers). Unknown names give null.
// Every SetLogLevel call is recorded and can be read back with MerrowStandinLogLevels().

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::mutex g_mutex;
std::string g_levels;

nlohmann::json load() {
    const char* path = std::getenv("MERROW_STANDIN_JSON");
    if (!path) return nlohmann::json::object();
    std::ifstream in(path);
    auto doc = nlohmann::json::parse(in, nullptr, false);
    return doc.is_discarded() ? nlohmann::json::object() : doc;
}

// Texts handed out are never released by the caller, as with the real library: they stay owned
// here for the life of the process (a list keeps earlier texts where they are).
char* answer(const nlohmann::json& value) {
    static std::list<std::string> handed_out;
    std::lock_guard<std::mutex> lock(g_mutex);
    handed_out.push_back(value.is_string() ? value.get<std::string>() : value.dump());
    return handed_out.back().data();
}

const nlohmann::json& member(const nlohmann::json& doc, const char* key) {
    static const nlohmann::json empty = nlohmann::json::object();
    auto it = doc.find(key);
    return it != doc.end() && it->is_object() ? *it : empty;
}

// The key under "pods" of the pod known by that name, Id or Uid.
std::optional<std::string> pod_key(const nlohmann::json& doc, const char* key) {
    if (!key) return std::nullopt;
    const auto& pods = member(doc, "pods");
    if (pods.contains(key)) return std::string(key);
    for (auto& [name, pod] : pods.items()) {
        if (!pod.is_object()) continue;
        for (const char* field : {"Id", "Uid"}) {
            auto it = pod.find(field);
            if (it != pod.end() && it->is_string() && it->get<std::string>() == key) return name;
        }
    }
    return std::nullopt;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) char* CGetPodInfobyIDorNameorUid(char* pod) {
    auto doc = load();
    auto key = pod_key(doc, pod);
    return key ? answer(doc["pods"][*key]) : nullptr;
}

__attribute__((visibility("default"))) char* CGetContainersOfPod(char* pod) {
    auto doc = load();
    const auto& containers = member(doc, "containers");
    std::string key = pod ? pod : "";
    if (!containers.contains(key)) {
        auto k = pod_key(doc, pod);
        if (!k) return nullptr;
        key = *k;
    }
    return containers.contains(key) ? answer(containers.at(key)) : nullptr;
}

__attribute__((visibility("default"))) char* CGetContainerInfos() {
    auto doc = load();
    nlohmann::json all = nlohmann::json::array();
    for (auto& [name, list] : member(doc, "containers").items())
        if (list.is_array())
            for (auto& c : list) all.push_back(c);
    return answer(all);
}

#ifndef STANDIN_WITHOUT_SETLOGLEVEL
__attribute__((visibility("default"))) void SetLogLevel(int level) {
    std::lock_guard lock(g_mutex);
    if (!g_levels.empty()) g_levels += ',';
    g_levels += std::to_string(level);
}
#endif

// Test hook: the levels set so far, comma separated.
__attribute__((visibility("default"))) const char* MerrowStandinLogLevels() {
    std::lock_guard lock(g_mutex);
    return g_levels.c_str();
}

}  // extern "C"
