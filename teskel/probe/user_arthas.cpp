/*
 * Detects an Arthas agent that is already loaded in the target JVM and still answers. The search
 * narrows in steps: an open agent jar, then ports from its logs, then a liveness check of HTTP
 * and, failing that, telnet. What was found before a step came up empty stays in the result, so a
 * known port does not imply an available agent.
 */
#include "teskel/probe/user_arthas.h"

#include "common/arthas_agent.h"
#include "common/arthas_endpoint.h"
#include "common/logging.h"
#include "common/netns_runner.h"

namespace teskel {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

nlohmann::ordered_json text_or_null(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

UserArthas detect(int pid) {
    UserArthas found;
    found.agent_path = common::arthas::find_loaded_agent_jar(pid);
    // Without a loaded jar, no ports are looked up and none is contacted.
    if (!found.agent_path) return found;

    auto ports = common::arthas::discover_agent_ports(pid, /*telnet_skip=*/true);
    found.http_port = ports.http;
    found.telnet_port = ports.telnet;
    if (!found.http_port && !found.telnet_port) {
        logger()->debug("arthas_probe: pid {} has arthas-agent.jar but no port found in logs", pid);
        return found;
    }
    // Determined once, after a port is known, and passed to both liveness checks.
    const bool same_netns = common::same_network_namespace(pid);
    if (found.http_port &&
        common::arthas::http_port_alive(pid, same_netns, *found.http_port, ARTHAS_LIVENESS_TIMEOUT_SECONDS)) {
        found.available = true;
        found.channel = "http";
        logger()->info("arthas_probe: pid {} user arthas alive via HTTP port {}", pid, *found.http_port);
        return found;
    }
    // Reached only when HTTP has no port or does not answer, so "http" wins when both channels are
    // alive.
    if (found.telnet_port &&
        common::arthas::telnet_port_alive(pid, same_netns, *found.telnet_port, ARTHAS_LIVENESS_TIMEOUT_SECONDS)) {
        found.available = true;
        found.channel = "telnet";
        logger()->info("arthas_probe: pid {} user arthas alive via telnet port {}", pid, *found.telnet_port);
        return found;
    }
    logger()->debug("arthas_probe: pid {} arthas ports parsed but none alive (http={}, telnet={})", pid,
                    found.http_port.value_or("none"), found.telnet_port.value_or("none"));
    return found;
}

}  // namespace

nlohmann::ordered_json UserArthas::to_json() const {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["available"] = available;
    j["http_port"] = text_or_null(http_port);
    j["telnet_port"] = text_or_null(telnet_port);
    j["channel"] = text_or_null(channel);
    j["agent_path"] = text_or_null(agent_path);
    return j;
}

UserArthas detect_user_arthas(int pid) {
    try {
        return detect(pid);
    } catch (const std::exception& e) {
        logger()->debug("arthas_probe: pid {} detection failed: {}", pid, e.what());
        // A fresh record is returned, so an agent path or ports found before the exception are
        // dropped too.
        return UserArthas{};
    }
}

}  // namespace teskel
