#pragma once
// teskel's Arthas channel: GC collector statistics with real counts and times from the agent's
// `dashboard`, taken after the collection window, over the agent session both tools share
// (common/agent_session.h). A user's agent found by the probe is reused and left running;
// otherwise the tool's own agent is deployed below the held directory /tmp/quenlo/teskel/<pid>
// of the target, loaded through jattach and stopped again when done. The deployed files stay
// (the directory also holds the run's dynamic GC log and recording).
//
// An own agent is never loaded over a server that already holds its ports: such a server is
// used (without credentials, never stopped) when it answers as an agent, otherwise the attach
// fails naming the port. Only an agent this run loaded gets `stop`.
//
// One thread at a time: the load may run on a worker beside the collection window (its jattach
// command takes the attach-tool lock the window's sampler shares), everything else on the main
// thread after it.

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/agent_session.h"
#include "common/arthas_endpoint.h"

namespace teskel {

class TargetStore;

// Failures of the attach and of requests, with their texts.
using ArthasCollectorError = common::arthas::AgentError;

inline const std::string ARTHAS_JFR_NAME = "quenlo_teskel";

// One collector of the dashboard.
struct GcCollectorStat {
    std::string name;
    int64_t collection_count = 0;
    int64_t collection_time_ms = 0;

    nlohmann::ordered_json to_json() const;  // {"name", "collection_count", "collection_time_ms"}
    bool operator==(const GcCollectorStat&) const = default;
};

struct Dashboard {
    nlohmann::ordered_json threads = nlohmann::ordered_json::array();
    nlohmann::ordered_json memory = nlohmann::ordered_json::object();
    std::vector<GcCollectorStat> gc_collectors;
    nlohmann::ordered_json runtime_info = nlohmann::ordered_json::object();

    nlohmann::ordered_json to_json() const;  // threads, memory, gc_collectors, runtime_info
};

struct GcStatsViaDashboard {
    std::vector<GcCollectorStat> gc_collectors;
    nlohmann::ordered_json runtime_info = nlohmann::ordered_json::object();
};

// ---- pure readings of agent answers ----

// The results of `dashboard -n 1`. Collector statistics from `gcInfos` (list of name,
// collectionCount, collectionTime, as the agent sends them), else from `gcInfo` (object of
// collector name to gcCount, gcTime); threads from `threads`, else `threadInfoList`.
void read_dashboard_results(const nlohmann::ordered_json& results, Dashboard& into);
// The console text of `dashboard -n 1`: terminal escapes removed; `gc.<collector>.count <n>` and
// `gc.<collector>.time(ms) <ms>` pairs wherever they stand in a line, else lines of
// "<collector> <metric> <value>" that mention "gc." or "GC ". Only integer values of a count or
// time metric make or change an entry; statistics already in `stats` are updated by name.
void read_dashboard_console(std::string_view text, std::vector<GcCollectorStat>& stats);
// `vmoption` results: name to value from `vmOptions`, else `vmOption`.
std::map<std::string, std::string> read_vmoption_results(const nlohmann::ordered_json& results);
// `jfr stop` results: the first `jfrOutput`, else `output`, that is text.
std::optional<std::string> read_jfr_output(const nlohmann::ordered_json& results);

class ArthasCollector {
public:
    // Ports of a reused agent, as the probe found it answering (channel "http" or "telnet").
    struct ReusePorts {
        std::optional<std::string> http_port;
        std::optional<std::string> telnet_port;
        std::optional<std::string> channel;
    };

    // Without reuse, deploys the own agent's files; problems with the tools directory are
    // logged and make the later attach fail. Throws common::ConfineError when the target's
    // root cannot be reached. A reused agent is addressed on the ports given, or on the default
    // ports when none are.
    ArthasCollector(int pid, std::optional<std::string> pod_ip, bool reuse, ReusePorts ports = {});

    // Loads the own agent and checks that it answers; nothing when reusing or attached. Throws
    // ArthasCollectorError.
    void ensure_attached();
    // Stops the agent this run loaded; a reused or adopted agent keeps running.
    void detach();

    Dashboard get_dashboard();
    GcStatsViaDashboard get_gc_stats_via_dashboard();
    std::vector<GcCollectorStat> get_gc_collectors();
    // GC.heap_info through the attach tool, raw (header lines included); "" on failure.
    std::string get_heap_info();
    std::map<std::string, std::string> get_vmoption();
    bool start_jfr_recording(const std::string& file, int64_t duration_seconds,
                             const std::vector<std::string>& events = {},
                             const std::optional<std::string>& settings = std::nullopt);
    std::optional<std::string> stop_jfr_recording();

    // One agent command over HTTP: the reply's body.results (empty when missing). Without
    // need_reply failures give an empty list.
    nlohmann::ordered_json _send_request(const std::string& action, const std::string& command,
                                         bool need_reply = true,
                                         const nlohmann::ordered_json& extra = nlohmann::ordered_json::object(),
                                         double timeout_seconds = 10);
    // One console command: the reply text.
    std::string _telnet_request(const std::string& command, double timeout_seconds = 10);

    int pid() const { return session_.pid(); }
    const std::optional<std::string>& pod_ip() const { return pod_ip_; }
    bool reuse() const { return reuse_; }
    bool attached() const { return attached_; }
    // Whether this run loaded its own agent (and so stops it).
    bool own_agent_loaded() const { return session_.own_agent_loaded(); }
    bool same_netns() const { return session_.endpoint().same_netns; }
    const std::optional<std::string>& http_port() const { return session_.endpoint().http_port; }
    const std::optional<std::string>& telnet_port() const { return session_.endpoint().telnet_port; }
    bool has_authorization() const { return session_.endpoint().authorization.has_value(); }
    const std::string& jattach_path() const { return jattach_path_; }
    const std::string& store_dir() const { return store_dir_; }            // host view
    const std::string& store_dir_in_target() const { return store_dir_in_target_; }
    const std::string& agent_jar_path() const { return agent_jar_path_; }  // as the target sees it

private:
    void deploy();

    std::optional<std::string> pod_ip_;
    bool reuse_;
    bool attached_ = false;
    bool deployed_ = false;
    common::arthas::AgentSession session_;
    std::string java_packages_;
    std::string jattach_path_;
    std::string store_dir_in_target_;
    std::string store_dir_;
    std::string agent_jar_path_;
};

// The Arthas supplement of a collect run: collector statistics and heap information through
// the agent into `supplements` (keys gc_collectors and heap_info_text, only when non-empty).
// A user's agent (capabilities' arthas_source "reuse") is reached on the ports of the probe's
// channel block and left running; the tool's own agent is stopped at the end, also when its load
// failed. In two halves, so that the agent can be loaded while the window runs and asked after
// it: construction deploys, attach() loads, collect() asks. Each throws what the collector throws.
class ArthasSupplement {
public:
    ArthasSupplement(int pid, const std::optional<std::string>& pod_ip, const nlohmann::ordered_json& capabilities,
                     const nlohmann::ordered_json& channels_info);
    ~ArthasSupplement();
    ArthasSupplement(const ArthasSupplement&) = delete;
    ArthasSupplement& operator=(const ArthasSupplement&) = delete;

    void attach() { collector_.ensure_attached(); }
    void collect(nlohmann::ordered_json& supplements);

private:
    ArthasCollector collector_;
};

// All of it at once, on the calling thread.
void collect_arthas_supplement(int pid, const std::optional<std::string>& pod_ip,
                               const nlohmann::ordered_json& capabilities, const nlohmann::ordered_json& channels_info,
                               nlohmann::ordered_json& supplements);

}  // namespace teskel
