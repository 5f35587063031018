#include "vorlan/arthas/agent_attachment.h"

#include "common/logging.h"

namespace vorlan {

AgentAttachment::AgentAttachment(int pid, std::optional<std::string> pod_ip) : client_(pid, std::move(pod_ip)) {}

void AgentAttachment::load() {
    try {
        client_.load_arthas_agent();
    } catch (...) {
        // Nothing was loaded when the agent's ports were found taken: no files are in use.
        if (!client_.own_agent_started()) client_.remove_store_dir();
        throw;
    }
    loaded_ = true;
}

AgentAttachment::~AgentAttachment() {
    if (!loaded_) return;
    try {
        client_.dattach_arthas_agent();
    } catch (const std::exception& e) {
        common::get_logger("arthas")->debug("Stopping the agent failed: {}", e.what());
    }
    client_.remove_store_dir();
}

}  // namespace vorlan
