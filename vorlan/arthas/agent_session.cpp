/*
 * Ties the agent's life to an object's: only after load() succeeds does the destructor stop the
 * agent, then remove the store directory even if stopping threw a std::exception.
 */
#include "vorlan/arthas/agent_session.h"

#include "common/logging.h"

namespace vorlan {

AgentSession::AgentSession(int pid, std::optional<std::string> pod_ip) : client_(pid, std::move(pod_ip)) {}

void AgentSession::load() {
    client_.load_arthas_agent();
    loaded_ = true;
}

AgentSession::~AgentSession() {
    if (!loaded_) return;
    try {
        client_.dattach_arthas_agent();
    } catch (const std::exception& e) {
        common::get_logger("arthas")->debug("Stopping the agent failed: {}", e.what());
    }
    client_.remove_store_dir();
}

}  // namespace vorlan
