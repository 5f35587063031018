#pragma once
// vorlan's client of the Arthas agent in one target JVM, over the agent session both tools share
// (common/agent_session.h). Its own parts: whether an agent the user loaded is reused (over
// telnet when its HTTP server is off), a store directory made afresh for the run in the target's
// /tmp/quenlo/vorlan/<pid> and removed at its end, and the JVM memory queries. An agent this run
// did not load is never stopped. Logs to the logger "arthas".
//
// One thread at a time for the agent's requests; the queries that only run the attach tool
// (inspectheap, GC.heap_info, VM.flags, VM.native_memory) read nothing the requests change and may
// run on one other thread at the same time.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/agent_session.h"
#include "common/arthas_agent.h"
#include "common/netns_runner.h"
#include "vorlan/arthas/jvm_records.h"

namespace vorlan {

// Failures the client reports: deployment, load and request failures, with their texts.
using ArthasError = common::arthas::AgentError;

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

    int pid() const { return session_.pid(); }
    const std::optional<std::string>& pod_ip() const { return pod_ip_; }
    bool reusing() const { return reusing_; }
    // Whether this run ran jattach to load its own agent.
    bool own_agent_started() const { return session_.load_attempted(); }
    // Whether the JVM may be using the deployed files (see AgentSession::files_in_use).
    bool agent_files_in_use() const { return session_.files_in_use(); }
    bool ns_diff() const { return session_.endpoint().same_netns; }
    const std::optional<std::string>& arthas_port() const { return session_.endpoint().http_port; }
    const std::optional<std::string>& arthas_telnet_port() const { return session_.endpoint().telnet_port; }
    const std::optional<std::string>& exist_arthas_path() const { return exist_arthas_path_; }
    const std::string& jattach_path() const { return jattach_path_; }
    // The store directory as the tool sees it and as the target sees it.
    const std::string& store_agent_path() const { return store_agent_path_; }
    const std::string& store_dir_in_target() const { return store_dir_in_target_; }
    const std::string& agent_jar_path() const { return agent_jar_path_; }
    bool has_auth_header() const { return session_.endpoint().authorization.has_value(); }

private:
    void _init_tool_path();
    void load_arthas_properties(const std::string& file);
    bool adopt_listening_agent();

    std::optional<std::string> pod_ip_;
    common::arthas::AgentSession session_;  // the target pinned, its endpoint and the store directory
    std::optional<std::string> exist_arthas_path_;
    bool reusing_ = false;
    std::string java_packages_;
    std::string jattach_path_;
    std::string store_dir_in_target_;
    std::string store_agent_path_;
    std::string agent_jar_path_;
};

}  // namespace vorlan
