#pragma once
// Live-test helpers of the agent client: a tools directory under TARVIK_WORK_PATH, JVMs in a
// mount namespace of their own (a private /root for the agent's logs), optionally in their own
// network and pid namespaces like a container, and an agent loaded "by the user".

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/support/test_support.h"

namespace livetest {

// <dir>/tools/java_packages holding jattach-<arch> -> /usr/bin/jattach, the stand-in agent's jar
// and native library, optional arthas.properties and, with extras, logback.xml, notes.txt and
// a sub-directory lib/inner.txt. TARVIK_WORK_PATH points at <dir> while the object lives.
class ToolsDir {
public:
    explicit ToolsDir(const std::optional<std::string>& properties, bool extras = false);
    ~ToolsDir();
    const std::string& java_packages() const { return java_packages_; }

private:
    testsupport::TempDir dir_;
    std::string java_packages_;
};

struct JvmSpec {
    bool own_netns = false;                 // new network + pid namespaces: the JVM is pid 1 inside
    std::optional<int> uid;                 // run the JVM as this uid/gid
    std::vector<std::string> jvm_options;
    std::string classpath;                  // default: the sample workload
    std::vector<std::string> program;       // main class and arguments; default Sample
    std::string java;                       // default: the JDK 17 java
};

// Started with its fatal error file in its home and its ending checked; teskel's store directory
// for it (kept by teskel for a next run) goes when it does.
class LiveJvm {
public:
    explicit LiveJvm(const JvmSpec& spec);
    ~LiveJvm();
    LiveJvm(const LiveJvm&) = delete;
    pid_t pid() const { return pid_; }
    bool alive() const;
    const std::string& output() const { return process_.output(); }

private:
    testsupport::TempDir home_;
    testsupport::ChildProcess process_;
    pid_t pid_ = -1;
};

// Where load_user_agent puts the user's agent, as the target sees it; LiveJvm removes it.
std::string user_agent_dir(pid_t pid);
// Loads the stand-in agent from user_agent_dir in the target's file system (not a tool's store
// directory) with the given arthas.properties, as a user would with jattach. Returns the jar path
// as the target sees it.
std::string load_user_agent(pid_t pid, const std::string& properties);

// Why live tests cannot run here (no jattach, no agent build, no namespaces), or nothing.
std::optional<std::string> missing_prerequisite();

// A TCP port that was free a moment ago.
int free_port();

std::string build_dir();

}  // namespace livetest
