#pragma once
// Whether the user already runs an Arthas agent in the target JVM that answers: an open
// arthas-agent.jar (not one of the tools' own copies), its ports from the agent's logs in the
// user's home, and a liveness check of each port inside the target's network namespace. Such an
// agent is reused by the Arthas supplement and left running.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace teskel {

// Time-out of each liveness check.
inline constexpr double ARTHAS_LIVENESS_TIMEOUT_SECONDS = 5;

struct UserArthas {
    bool available = false;
    std::optional<std::string> http_port;    // found in the logs, alive or not
    std::optional<std::string> telnet_port;
    std::optional<std::string> channel;      // "http" or "telnet": where it answered
    std::optional<std::string> agent_path;   // the jar the target has open

    // Keys in order: available, http_port, telnet_port, channel, agent_path (nulls for nothing).
    nlohmann::ordered_json to_json() const;
};

// Never fails: every problem reads as not available.
UserArthas detect_user_arthas(int pid);

}  // namespace teskel
