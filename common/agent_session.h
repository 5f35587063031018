#pragma once
// One attachment of the Arthas agent to one target JVM: the piece vorlan's client and teskel's
// Arthas channel share. It deploys the agent's files below a held store directory, adopts an
// agent already listening on the agent's ports instead of loading a second one, loads the own
// agent through jattach, carries requests with bounded replies over HTTP or telnet (from a
// child inside the target's network namespace when it differs from ours), and stops only the
// agent this run loaded. What a reply means, and how a tool words its failures, stays with the
// tool.
//
// Where the tools' copies used to differ, the safer rule holds:
// - a `load` whose output carries no return code has failed;
// - a request that needs a result fails when the reply holds none;
// - before anything is handed over, loaded or sent, the pid must still name the process the
//   session was opened on;
// - the agent's files are written only below the store directory's descriptor, so a link
//   swapped in below it leads nowhere else;
// - the own agent never starts without its password: the settings file it reads must be the
//   target user's, mode 0600, or the load is refused.
//
// Failures throw AgentError with their text. Not thread-safe: one thread at a time.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/arthas_endpoint.h"
#include "common/confine.h"
#include "common/logging.h"
#include "common/netns_runner.h"
#include "common/process_handle.h"
#include "common/run_cmd.h"

namespace common::arthas {

class AgentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The tools directory lacks a file the own agent needs; each tool words it its own way.
class MissingAgentFile : public AgentError {
public:
    enum class Which { Jattach, AgentJar };
    MissingAgentFile(Which which, const std::string& text) : AgentError(text), which(which) {}
    Which which;
};

// How a tool words a failed request; each text holds one "{}" for the cause.
struct RequestTexts {
    std::string transport;   // the HTTP exchange itself failed
    std::string unexpected;  // anything else on the way failed
    std::string state;       // the reply's state is not SUCCEEDED
};

// The results of a reply to a command that needs them. Throws AgentError: a state other than
// SUCCEEDED (texts.state), a missing or empty body.results ("No arthas results found"), or a
// closing status whose code is not 0 ("Arthas command '{}' failed with status {}: {}").
nlohmann::ordered_json reply_results(const nlohmann::ordered_json& reply, const std::string& command,
                                     const RequestTexts& texts);

// Throws AgentError when a jattach `load` failed: a non-zero exit ("Failed to load arthas agent:
// {}"), or a return code other than 0 or none at all ("jattach failed with return code: {}",
// "None" for none).
void check_load_result(const CmdResult& result);

class AgentSession {
public:
    // Pins the target (AgentError when there is no such process) and takes once whether it
    // shares our network namespace. Ports start at the defaults, without authorization.
    AgentSession(int pid, Logger logger, RequestTexts texts);

    int pid() const { return process_.pid(); }
    const ProcessHandle& process() const { return process_; }
    AgentEndpoint& endpoint() { return agent_; }
    const AgentEndpoint& endpoint() const { return agent_; }
    // AgentError "pid {} is no longer the process this run started on".
    void check_same_process() const;

    // ---- the store directory, as the target sees it

    // Makes `path` afresh inside the target's root and holds it (common::HeldDirectory);
    // remove_store_dir() removes it. Throws ConfineError.
    void create_store_dir(const std::string& path);
    // A directory the caller prepared and keeps: `dir` is rooted at it. It stays at the end.
    void use_store_dir(const std::string& path, TargetRoot dir);
    bool has_store_dir() const { return held_.has_value() || kept_.has_value(); }
    // The directory acting as a root ("/" is the directory); throws AgentError without one.
    const TargetRoot& store() const;
    const std::string& store_dir() const { return store_dir_; }
    const std::string& agent_jar_path() const { return agent_jar_path_; }
    // Removes a directory made by create_store_dir, nothing else. Throws ConfineError.
    void remove_store_dir();

    // ---- the own agent

    // Copies the agent's files of java_packages (trusted, see trusted_path.h) into the store
    // directory. Throws MissingAgentFile when jattach or the copied jar is missing,
    // UntrustedPath, ConfineError.
    void deploy(const std::string& java_packages, const std::string& jattach);
    // The own agent's HTTP port and credentials from arthas.properties (a host file, possibly
    // missing); without a password there, one made for this run goes into the deployed copy.
    void settle_own_settings(const std::string& properties_file);
    // Hands what deploy() and settle_own_settings() wrote to the target's user, and with
    // directory_too the store directory itself. Throws AgentError, ConfineError.
    void hand_over(bool directory_too);

    // Before a load: a server already listening on the agent's ports is used when it answers
    // `version` without credentials (the endpoint loses its authorization); otherwise AgentError
    // names the port(s). None when nothing listens.
    ListeningAgent adopt_listening_agent();
    // Loads the own agent with jattach (time-out as common::run_jattach). Throws AgentError
    // "Failed to execute jattach: {}". Before jattach runs, and before adopt_listening_agent asks
    // anything, the agent's network namespace must be enterable: otherwise AgentError says so and
    // nothing is loaded, since an agent this run cannot reach could not be stopped either.
    void load(const std::string& jattach);
    // Asks the own agent just loaded for `version`. When it does not answer, AgentError says
    // that the agent stays in the JVM, where its ports and password are, and how to stop it.
    void confirm_answering();
    // Whether this run ran jattach to load its agent, and whether that load succeeded.
    bool load_attempted() const { return load_attempted_; }
    bool own_agent_loaded() const { return own_agent_loaded_; }
    // Whether the JVM may be using the deployed files: the own agent was loaded, or a failed load
    // left the JVM holding a file of the store directory open or mapped.
    bool files_in_use() const;
    // Sends `stop` to the agent this run loaded, ignoring failures; nothing otherwise.
    void stop();

    // ---- requests

    // One agent command over HTTP: the reply's body.results (see reply_results). Without
    // need_result failures are logged at debug level and an empty list is returned.
    nlohmann::ordered_json send(const std::string& action, const std::string& command, bool need_result = true,
                                const nlohmann::ordered_json& extra = nlohmann::ordered_json::object(),
                                double timeout_seconds = 10);
    // One console command: code "Success" and data, the reply text. Throws AgentError
    // ("telnet port not found" without a telnet port).
    NetnsResult telnet(const std::string& command, double timeout_seconds = 10);

private:
    void check_settings_private() const;
    void check_reachable();

    ProcessHandle process_;
    Logger logger_;
    RequestTexts texts_;
    AgentEndpoint agent_;
    std::optional<HeldDirectory> held_;
    std::optional<TargetRoot> kept_;
    std::string store_dir_;
    std::string agent_jar_path_;
    std::vector<std::string> deployed_;  // top-level names written into the store directory
    bool load_attempted_ = false;
    bool own_agent_loaded_ = false;
    bool reachable_ = false;
};

}  // namespace common::arthas
