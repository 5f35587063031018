#pragma once
// Reaching one Arthas agent on 127.0.0.1 inside a target's network namespace: directly when the
// target shares ours, else from a forked child (netns_runner.h). Shared by vorlan's client and
// teskel's Arthas channel; what a reply means is left to them.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "common/netns_runner.h"

namespace common::arthas {

struct AgentEndpoint {
    int pid = 0;
    bool same_netns = true;  // same_network_namespace(pid)
    std::optional<std::string> http_port;
    std::optional<std::string> telnet_port;
    std::optional<std::string> authorization;  // secret: never log it
};

// The reply document of one POST to the agent's /api. Throws AgentHttpError when the HTTP
// exchange fails (with fail_on_status also on a status of 400 or more; the child parses any
// status), NetnsError when the child fails, std::runtime_error without an HTTP port or when the
// reply is not JSON.
nlohmann::ordered_json post_to_agent(const AgentEndpoint& agent, const nlohmann::ordered_json& body,
                                     double timeout_seconds, bool fail_on_status);

// One console command: code "Success" with the reply text. Throws std::runtime_error
// "telnet port not found" without a telnet port, NetnsError when the exchange fails.
NetnsResult telnet_to_agent(const AgentEndpoint& agent, const std::string& command, double timeout_seconds);

// Whether an agent listens on the port, asked `version` without credentials. HTTP in our
// namespace: any status below 500 (401 and 404 included); from the child: a JSON object,
// whatever its state. Telnet: a non-empty answer; from the child: a successful exchange.
// Failures of any kind mean not alive.
bool http_port_alive(int pid, bool same_netns, const std::string& port, double timeout_seconds);
bool telnet_port_alive(int pid, bool same_netns, const std::string& port, double timeout_seconds);

// Whether the agent answers `version` without credentials: state SUCCEEDED over HTTP; over
// telnet an answer that is not the console's refusal ("Error! ..." until `auth`).
bool answers_version_over_http(const AgentEndpoint& agent, double timeout_seconds = 10);
bool answers_version_over_telnet(const AgentEndpoint& agent, double timeout_seconds = 10);

class PortsTaken : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ListeningAgent { None, Http, Telnet };

// Before an own agent is loaded on the endpoint's ports. A server already listening on one of
// them keeps it: a second agent could bind nothing, and every request and the final stop would
// reach the server already there. Such a server is used when it answers `version` without
// credentials: the endpoint loses its authorization (and the port that does not serve) and
// the answer says over which transport. Otherwise PortsTaken names the port(s). None when
// nothing listens.
ListeningAgent adopt_listening_agent(AgentEndpoint& agent);

}  // namespace common::arthas
