#pragma once
// The ZEV profiling agent of one target: its configuration and jar placed in a store directory
// inside the target's file system, started and stopped through the agent's collector script.
// Log lines go to the logger "zevagent".

#include <optional>
#include <string>
#include <vector>

#include "common/confine.h"
#include "vorlan/options.h"

namespace vorlan {

inline constexpr int ZEVSTART = 1;
inline constexpr int ZEVSTOP = 2;

inline constexpr const char* ZEV_AGENT_JAR = "halvern.jar";
inline constexpr const char* ZEV_COLLECTOR = "collector";
inline constexpr const char* ZEV_CONFIGURATION = "configuration.toml";

class ZevAgent {
public:
    // Nothing is touched yet; the tools directory is java_packages under TARVIK_WORK_PATH/tools
    // (or the current directory).
    ZevAgent(const Options& options, int pid);

    // True when the store directory exists in the target.
    bool check_profiling_is_started() const;
    // ZEVSTART: makes the store directory (every directory on the way held to the owner test of
    // common::HeldDirectory), writes the configuration, copies the jar, hands the directory to the target's
    // user and starts the agent; a missing tool file or a failed start throws ProfilingError.
    // ZEVSTOP: stops the agent; a failure is logged only. A missing tool file throws ProfilingError.
    // Failures of the configuration template or the store directory throw their own errors.
    void inject_zev_agent(int action);
    // What a start needs, tried without starting anything: the tool files, the configuration
    // made from the template, and a directory made and removed beside the store directory (the
    // directories on the way are made as the start makes them). Throws as a start would.
    void check_start_possible() const;
    // The store directory as the tool reaches it: <root>/proc/<pid>/root<store path>/<pid>.
    const std::string& get_jfr_store_path() const { return jfr_store_path_; }
    // The store directory held open since the start; null before.
    const common::HeldDirectory* store_dir() const { return store_dir_ ? &*store_dir_ : nullptr; }
    // Removes the store directory made by the start, with everything in it.
    void remove_store_dir();

    // The collector gets this long for a start or a stop before it is killed.
    double collector_timeout_seconds = 120;

private:
    void check_tool_files() const;
    // The template with the run's settings written in.
    std::string configuration() const;
    void start();
    void stop();
    // Runs the collector with these arguments, logging the command and its output. When it did
    // not end with status 0, returns (and logs) "<failure>: <why>"; else the empty text.
    std::string run_collector(const std::vector<std::string>& args, const char* failure) const;

    Options options_;
    int pid_;
    std::string java_packages_;
    std::string store_dir_in_target_;
    std::string jfr_store_path_;
    std::optional<common::TargetRoot> root_;
    std::optional<common::HeldDirectory> store_dir_;
};

}  // namespace vorlan
