#include "vorlan/arthas/agent_attachment.h"

#include "common/logging.h"

namespace vorlan {

AgentAttachment::AgentAttachment(int pid, std::optional<std::string> pod_ip) : client_(pid, std::move(pod_ip)) {}

void AgentAttachment::load() {
    try {
        client_.load_arthas_agent();
    } catch (...) {
        // An agent left loaded (its error says so) or half started may still read its files;
        // otherwise what this run deployed goes.
        if (!client_.agent_files_in_use()) client_.remove_store_dir();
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
