#pragma once
// One attachment of the agent for a run's jobs (over the shared common::arthas::AgentSession): the client is created (files deployed), the agent
// loaded, and once it was loaded the own agent is stopped and the store directory removed when
// the session ends, whatever the jobs did. A failed load removes the files too, unless the JVM
// may be using them: the own agent loaded but unreachable, or half started.

#include <optional>
#include <string>

#include "vorlan/arthas/arthas_client.h"

namespace vorlan {

class AgentAttachment {
public:
    // Throws what the client's constructor throws (its text is the run's failure text).
    AgentAttachment(int pid, std::optional<std::string> pod_ip);
    ~AgentAttachment();
    AgentAttachment(const AgentAttachment&) = delete;
    AgentAttachment& operator=(const AgentAttachment&) = delete;

    // Throws ArthasError when the agent cannot be loaded or does not answer.
    void load();
    Arthas& client() { return client_; }

private:
    Arthas client_;
    bool loaded_ = false;
};

}  // namespace vorlan
