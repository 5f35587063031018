#pragma once
// vorlan's client of the Arthas agent in one target JVM: deploys the agent's files into the
// target's own file system, reuses an agent the user already runs (over telnet when its HTTP
// server is off) or loads its own through jattach, carries each request over HTTP or telnet
// (from a child inside the target's network namespace when it differs from ours), and at the
// end stops its own agent and removes the files. An agent this run did not start is never
// stopped. Logs to the logger "arthas".
//
// Not thread-safe: one thread at a time.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/arthas_agent.h"
#include "common/arthas_endpoint.h"
#include "common/confine.h"
#include "common/netns_runner.h"
#include "common/process_handle.h"
#include "vorlan/arthas/jvm_records.h"

namespace vorlan {

// Failures the client reports: deployment, load and request failures, with their texts.
class ArthasError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Arthas {
public:
    // Detects a loaded agent, settles the ports and deploys the agent's files. Throws ArthasError
    // ("{} does not exist", "jattach not exists", "arthas-agent.jar not exists") or
    // common::ConfineError when the target's root cannot be reached.
    explicit Arthas(int pid, std::optional<std::string> pod_ip = std::nullopt);

    // ---- deployment, attach and transport

    // Attaches the own agent and checks that it answers `version`; nothing when reusing. When a
    // server already listens on the agent's HTTP or telnet port in the target's network
    // namespace, no second agent is loaded: the listening one is reused when it answers
    // `version` without credentials, else ArthasError names the port.
    void load_arthas_agent();
    // Stops the agent this run loaded, ignoring failures; nothing otherwise.
    void dattach_arthas_agent();
    // Deletes the store directory (inside the target's root); failures are logged.
    void remove_store_dir();

    // One agent command over HTTP; the reply's body.results. Without need_result failures are
    // logged at debug level and an empty list is returned.
    OrderedJson _send_request(const std::string& action, const std::string& command, bool need_result = true,
                              const OrderedJson& extra = OrderedJson::object(), double timeout_seconds = 10);
    // One agent command over telnet: code "Success" and data, the reply text.
    common::NetnsResult _telnet_request(const std::string& command, double timeout_seconds = 10);

    std::optional<std::string> check_arthas_exist() const;
    bool check_arthas_exist_telnet();
    common::arthas::AgentPorts _get_real_arthas_port(int pid) const;

    // ---- JVM queries

    // The JVM memory record: sections heap, nonheap, buffer_pool (each with max, used, total and
    // one record per pool), then jvmUsedTotal, jvmMaxTotal, jvmCommittedTotal. Throws ArthasError.
    OrderedJson get_jvm_memory();
    std::optional<HeapInstances> get_heap_instances_memory(size_t top = 10);
    HeapVmaMap get_heap_vma_addr();
    // Over telnet a failed request is passed on as an exception.
    std::vector<ClassLoaderRow> get_class_loader_info(size_t top = 10);
    FlagMap get_jvm_flags();
    NmtInfo get_nmt_info();
    // True when the agent ran glibc's malloc_trim(0) in the JVM.
    bool malloc_trim();
    MallinfoMap get_mallinfo();

    // ---- state

    int pid() const { return pid_; }
    const std::optional<std::string>& pod_ip() const { return pod_ip_; }
    bool reusing() const { return reusing_; }
    // Whether this run ran jattach to load its own agent.
    bool own_agent_started() const { return own_agent_started_; }
    bool ns_diff() const { return ns_diff_; }
    const std::optional<std::string>& arthas_port() const { return arthas_port_; }
    const std::optional<std::string>& arthas_telnet_port() const { return arthas_telnet_port_; }
    const std::optional<std::string>& exist_arthas_path() const { return exist_arthas_path_; }
    const std::string& jattach_path() const { return jattach_path_; }
    // The store directory as the tool sees it and as the target sees it.
    const std::string& store_agent_path() const { return store_agent_path_; }
    const std::string& store_dir_in_target() const { return store_dir_in_target_; }
    const std::string& agent_jar_path() const { return agent_jar_path_; }
    bool has_auth_header() const { return auth_header_.has_value(); }

private:
    void _init_tool_path();
    void check_same_process() const;
    void load_arthas_properties(const std::string& file);
    std::string run_agent_text_query(const std::string& command);
    bool adopt_listening_agent();
    common::arthas::AgentEndpoint endpoint() const;
    bool telnet_answers_version();

    int pid_;
    std::optional<std::string> pod_ip_;
    common::ProcessHandle process_;  // the target, pinned against a reuse of its pid
    std::optional<std::string> arthas_port_{common::arthas::DEFAULT_HTTP_PORT};
    std::optional<std::string> arthas_telnet_port_{common::arthas::DEFAULT_TELNET_PORT};
    bool ns_diff_ = false;
    std::optional<std::string> exist_arthas_path_;
    bool reusing_ = false;
    bool own_agent_started_ = false;
    std::string java_packages_;
    std::string jattach_path_;
    std::string store_dir_in_target_;
    std::string store_agent_path_;
    std::string agent_jar_path_;
    std::optional<std::string> auth_header_;  // secret: never logged
    std::optional<common::TargetRoot> root_;
    std::optional<common::HeldDirectory> store_;
};

}  // namespace vorlan
