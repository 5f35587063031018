#pragma once
// Requests to an agent that listens on the loopback of a target's network namespace.
//
// Only a short-lived forked child enters the target's namespace; it answers through a pipe and
// ends. The tool's own process never changes namespace. The child does no logging and throws
// nothing: it may be forked while other threads hold locks.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace common {

// The record a child hands back: code "Success" with data, or "Failed" with msg.
struct NetnsResult {
    std::string code;
    nlohmann::ordered_json data;
    std::string msg;
};

class NetnsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// True when pid is in the tool's network namespace. A failure logs and gives false, so that
// callers go through the child.
bool same_network_namespace(int pid);
// The older name of same_network_namespace, kept for its callers: despite the name, true means
// the namespaces are the SAME.
inline bool process_netns_diff(int pid) { return same_network_namespace(pid); }

// Enters pid's network namespace; meant for the child only. Throws NetnsError
// "Failed to setns for {path}: {error}".
void _setns_by_path(int pid);

// Whether a child can enter pid's network namespace, before anything is started that would have
// to be reached there. Throws NetnsError "Failed to setns for {path}: {error}".
void check_netns_entry(int pid, double timeout_seconds = 10);

// POST of `body` to the agent's /api on 127.0.0.1:<port> inside pid's network namespace; the
// reply parsed as JSON whatever its HTTP status. Throws NetnsError with the failure text, such
// as "timeout after 10s".
nlohmann::ordered_json send_request_in_netns(int pid, const std::string& port,
                                             const std::optional<std::string>& authorization,
                                             const nlohmann::ordered_json& body, double timeout_seconds = 30);

// One telnet command inside pid's network namespace: code "Success" and data the reply text.
// Throws NetnsError with the failure text.
NetnsResult telnet_request_in_netns(int pid, const std::string& command, const std::string& host,
                                    const std::string& port, double timeout_seconds = 10);

// The telnet exchange in the calling process: connect, wait for the prompt, send the command,
// read until the next prompt or the time-out, and shape the reply. Connecting and waiting for the
// first prompt are bounded by the time-out too; failing those throws NetnsError.
std::string _execute_telnet_command(const std::string& command, const std::string& host, const std::string& port,
                                    double timeout_seconds = 10);

}  // namespace common
