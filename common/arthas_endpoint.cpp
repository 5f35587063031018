/*
 * Sends one request to an agent over HTTP or telnet, choosing by same_netns between an exchange
 * made in this process and one made through the netns runner. post_to_agent and telnet_to_agent
 * report failure by throwing, and the yes/no probes turn such exceptions into false.
 * adopt_listening_agent joins the kernel's view of the ports with the version probes, and rewrites
 * the caller's endpoint only after a probe has succeeded.
 */
#include "common/arthas_endpoint.h"

#include <fmt/format.h>

#include "common/arthas_agent.h"

namespace common::arthas {

nlohmann::ordered_json post_to_agent(const AgentEndpoint& agent, const nlohmann::ordered_json& body,
                                     double timeout_seconds, bool fail_on_status) {
    if (!agent.http_port) throw std::runtime_error("no arthas http port");
    if (!agent.same_netns) {
        return send_request_in_netns(agent.pid, *agent.http_port, agent.authorization, body, timeout_seconds);
    }
    HttpReply reply = post_agent_api(*agent.http_port, agent.authorization, body, timeout_seconds, fail_on_status);
    // The parser knows nothing of the HTTP status, so it is added here: an HTML page sent with a
    // 401 is reported as "reply of HTTP status 401: ...". The type changes too, which leaves
    // AgentHttpError from this path to mean that the exchange itself failed.
    try {
        return parse_agent_reply(reply.body);
    } catch (const AgentHttpError& e) {
        throw std::runtime_error(fmt::format("reply of HTTP status {}: {}", reply.status, e.what()));
    }
}

NetnsResult telnet_to_agent(const AgentEndpoint& agent, const std::string& command, double timeout_seconds) {
    if (!agent.telnet_port) throw std::runtime_error("telnet port not found");
    if (!agent.same_netns) {
        return telnet_request_in_netns(agent.pid, command, "127.0.0.1", *agent.telnet_port, timeout_seconds);
    }
    // Wrapped in the child's result type so that callers handle one shape. The code can be
    // constant because a failed direct exchange is expected to throw.
    return NetnsResult{"Success", _execute_telnet_command(command, "127.0.0.1", *agent.telnet_port, timeout_seconds),
                       ""};
}

bool http_port_alive(int pid, bool same_netns, const std::string& port, double timeout_seconds) {
    try {
        const auto body = exec_body("exec", "version");
        if (!same_netns) return send_request_in_netns(pid, port, std::nullopt, body, timeout_seconds).is_object();
        // Goes to post_agent_api directly because post_to_agent would throw on a body that is not
        // JSON, and a 401 with a plain page still proves a listener.
        return post_agent_api(port, std::nullopt, body, timeout_seconds, false).status < 500;
    } catch (const std::exception&) {
        return false;
    }
}

bool telnet_port_alive(int pid, bool same_netns, const std::string& port, double timeout_seconds) {
    try {
        auto reply = telnet_to_agent(AgentEndpoint{pid, same_netns, std::nullopt, port, std::nullopt}, "version",
                                     timeout_seconds);
        if (!same_netns) return reply.code == "Success";
        return reply.data.is_string() && !reply.data.get<std::string>().empty();
    } catch (const std::exception&) {
        return false;
    }
}

bool answers_version_over_http(const AgentEndpoint& agent, double timeout_seconds) {
    try {
        auto reply = post_to_agent(agent, exec_body("exec", "version"), timeout_seconds, true);
        // value() throws on anything but an object, and also when "state" is present but not a
        // string; the catch below makes the latter false.
        return reply.is_object() && reply.value("state", "") == "SUCCEEDED";
    } catch (const std::exception&) {
        return false;
    }
}

bool answers_version_over_telnet(const AgentEndpoint& agent, double timeout_seconds) {
    try {
        auto reply = telnet_to_agent(agent, "version", timeout_seconds);
        const std::string text = reply.data.is_string() ? reply.data.get<std::string>() : reply.data.dump();
        // A console with a password answers every command but `auth` with an error line.
        return !text.starts_with("Error!");
    } catch (const std::exception&) {
        return false;
    }
}

ListeningAgent adopt_listening_agent(AgentEndpoint& agent) {
    // An absent port and one that parse_port refuses, such as "0" or "70000", both count as not
    // listening. A true result therefore implies that the optional holds a value, which the
    // dereferences in the error text rely on.
    auto listening = [&](const std::optional<std::string>& port) {
        auto number = port ? parse_port(*port) : std::nullopt;
        return number && port_listening(agent.pid, *number);
    };
    const bool http = listening(agent.http_port);
    const bool telnet = listening(agent.telnet_port);
    if (!http && !telnet) return ListeningAgent::None;

    // The probes run on a copy, so when PortsTaken is thrown the caller's endpoint still has its
    // ports and authorization.
    AgentEndpoint anonymous = agent;
    anonymous.authorization.reset();
    if (http && answers_version_over_http(anonymous)) {
        if (!telnet) anonymous.telnet_port.reset();
        agent = anonymous;
        return ListeningAgent::Http;
    }
    // Also reached when the HTTP port listens but failed its probe; that port is then dropped so
    // that later requests cannot go to it.
    if (telnet && answers_version_over_telnet(anonymous)) {
        anonymous.http_port.reset();
        agent = anonymous;
        return ListeningAgent::Telnet;
    }
    const std::string ports = http && telnet ? "ports " + *agent.http_port + " and " + *agent.telnet_port + " are"
                              : http         ? "port " + *agent.http_port + " is"
                                             : "port " + *agent.telnet_port + " is";
    throw PortsTaken(fmt::format("{} taken in the network namespace of pid {} by a server that does not answer as "
                                 "an arthas agent without a password; not loading a second agent",
                                 ports, agent.pid));
}

}  // namespace common::arthas
