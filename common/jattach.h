#pragma once
// The JVM attach tool jattach: where it lives, how it is invoked and what its output means.
//
// jattach wakes a JVM's attach listener with SIGQUIT. A process that does not catch SIGQUIT
// (a JVM started with -Xrs, one still starting up, or not a JVM at all) is killed by it, so
// every invocation first checks the target: SIGQUIT caught, or the attach socket already there.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/run_cmd.h"

namespace common {

// Where java_packages is looked for when TARVIK_WORK_PATH is unset.
enum class PackagesFallback {
    CurrentDirectory,   // vorlan's agent client, teskel's Arthas channel
    ProgramDirectory,   // teskel's probe and jcmd channel
};

// <TARVIK_WORK_PATH>/tools/java_packages, else java_packages beside the fallback.
std::string java_packages_dir(PackagesFallback fallback);
// <java_packages>/jattach-<arch>, links resolved when it exists.
std::string jattach_executable(const std::string& java_packages);
// jattach of java_packages_dir(ProgramDirectory), links resolved; nothing when it does not exist.
std::optional<std::string> get_jattach_path();

class AttachRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Pure part of the check: the SigCgt mask of /proc/<pid>/status catches SIGQUIT.
bool sigcgt_has_sigquit(const std::string& status_text);
// The pid as the target's own namespace sees it (last NSpid field), else the pid itself.
int namespace_pid(const std::string& status_text, int pid);
// Throws AttachRefused with the reason when sending SIGQUIT could kill the target.
void check_attach_safe(int pid);

// Runs `jattach <pid> <args...>` through run_cmd after check_attach_safe, and only when jattach
// and every directory above it are trusted (trusted_file). A refusal comes back
// as code -1 with the reason as the error text, like a program that could not start.
// Without a time-out JATTACH_TIMEOUT applies: a silent attach socket must not hold a run.
inline constexpr double JATTACH_TIMEOUT = 120;
CmdResult run_jattach(const std::string& jattach, int pid, const std::vector<std::string>& args,
                      std::optional<double> timeout_seconds = std::nullopt, size_t max_output = DEFAULT_MAX_OUTPUT);

// `load` output: the integer after the first line starting "return code:", else 0 when the last
// line is "0"; absent otherwise.
std::optional<long> load_return_code(const std::string& out);
// Output without leading "Connected to remote JVM" and "JVM response code" lines.
std::string strip_attach_header(const std::string& out);

}  // namespace common
