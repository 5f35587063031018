/*
 * Places the agent's files in the target's file system and drives the agent through the collector
 * script. inject_zev_agent checks the tool files and goes on to start or stop; start fills the
 * store directory and keeps it open in store_dir_, from which the upload watch and
 * remove_store_dir work later. The directory has two names: store_dir_in_target_ is the target's
 * view, given to the collector and the configuration, and jfr_store_path_ is the view from this
 * process, used in messages.
 */
#include "vorlan/profiling/zev_agent.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/fd.h"
#include "common/jattach.h"
#include "common/logging.h"
#include "common/proc_utils.h"
#include "common/run_cmd.h"
#include "vorlan/profiling/profiling_error.h"
#include "vorlan/profiling/zev_config.h"

namespace vorlan {
namespace {

common::Logger logger() { return common::get_logger("zevagent"); }

bool is_file(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A lone "/" and an empty path stay as they are. "/tmp/x//" becomes "/tmp/x", which with pid 42
// gives the store directory "/tmp/x/42".
std::string without_trailing_slash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// Members are initialised in the order the class declares them, which lets jfr_store_path_ be
// built from store_dir_in_target_; swapping the two declarations would read a string not yet
// constructed.
ZevAgent::ZevAgent(const Options& options, int pid)
    : options_(options),
      pid_(pid),
      java_packages_(common::java_packages_dir(common::PackagesFallback::CurrentDirectory)),
      store_dir_in_target_(without_trailing_slash(options.store_path) + "/" + std::to_string(pid)),
      jfr_store_path_(common::host_path("/proc/" + std::to_string(pid) + "/root" + store_dir_in_target_)) {}

// The directory itself is the mark of a run: start makes it and remove_store_dir takes it away, so
// recordings kept from an earlier run also read as started.
bool ZevAgent::check_profiling_is_started() const {
    return common::TargetRoot::for_pid(pid_).exists(store_dir_in_target_);
}

void ZevAgent::check_tool_files() const {
    for (const char* name : {ZEV_AGENT_JAR, ZEV_COLLECTOR, ZEV_CONFIGURATION}) {
        if (!is_file(java_packages_ + "/" + name)) {
            const std::string message = "Error: Required files not found";
            logger()->error("{}", message);
            throw ProfilingError(message);
        }
    }
}

std::string ZevAgent::configuration() const {
    auto text = common::read_host_file(java_packages_ + "/" + ZEV_CONFIGURATION);
    if (!text) throw std::runtime_error(fmt::format("cannot read {}/{}: {}", java_packages_, ZEV_CONFIGURATION, std::strerror(errno)));
    return make_zev_configuration(*text, options_, store_dir_in_target_);
}

void ZevAgent::check_start_possible() const {
    check_tool_files();
    // Called for its errors only; the text is thrown away.
    configuration();
    // A directory of our own beside the store directory tries the walk and the creation a start
    // makes; the store directory's own name may be taken by a run starting at this moment.
    const auto slash = store_dir_in_target_.rfind('/');
    // For "/tmp/p/42" the parent is "/tmp/p"; for "/42" it is empty, so the trial path below still
    // begins with a single slash.
    const std::string parent = slash == 0 ? "" : store_dir_in_target_.substr(0, slash);
    const std::string trial = ".check-" + std::to_string(pid_) + "-" + std::to_string(::getpid());
    auto root = common::TargetRoot::for_pid(pid_);
    common::HeldDirectory::create(root, parent + "/" + trial).remove();
}

void ZevAgent::inject_zev_agent(int action) {
    check_tool_files();
    if (action == ZEVSTART) {
        start();
    } else if (action == ZEVSTOP) {
        stop();
    } else {
        throw std::invalid_argument(fmt::format("unknown agent action {}", action));
    }
}

void ZevAgent::start() {
    // Made before the target is touched, so a bad template leaves no store directory behind.
    const std::string configuration_text = configuration();
    root_.emplace(common::TargetRoot::for_pid(pid_));
    store_dir_ = common::HeldDirectory::create(*root_, store_dir_in_target_, common::Existing::KEEP_OR_REPLACE);
    store_dir_->write_file(ZEV_CONFIGURATION, configuration_text);
    store_dir_->copy_file_in(java_packages_ + "/" + ZEV_AGENT_JAR, ZEV_AGENT_JAR);
    // The agent writes its recordings and log here as the JVM's user.
    auto ids = common::get_process_uid_gid(pid_);
    if (ids.uid && ids.gid) {
        // Comes after the configuration and the jar are in place, so that they are handed over
        // together with the directory.
        store_dir_->chown_tree(*ids.uid, *ids.gid);
    } else {
        logger()->warn("Failed to get UID/GID for pid {}, {} stays root's", pid_, jfr_store_path_);
    }

    const std::string failure =
        run_collector({"--start", "-p", store_dir_in_target_, "-c", ZEV_CONFIGURATION, "-a", common::get_arch(),
                       std::to_string(pid_)},
                      "Error starting profiler");
    if (!failure.empty()) throw ProfilingError(failure);
}

void ZevAgent::stop() {
    // The returned text is dropped, since run_collector has logged it and a failed stop does not
    // throw.
    run_collector({"--stop", "-p", store_dir_in_target_, "-a", common::get_arch(), std::to_string(pid_)},
                  "Error stopping profiler");
}

std::string ZevAgent::run_collector(const std::vector<std::string>& args, const char* failure) const {
    // The script is an argument to bash, so it needs no execute permission of its own.
    std::vector<std::string> argv{"bash", java_packages_ + "/" + ZEV_COLLECTOR};
    argv.insert(argv.end(), args.begin(), args.end());
    logger()->info("command: {}", fmt::join(argv, " "));
    auto result = common::run_cmd(argv, collector_timeout_seconds);
    logger()->info("stdout: {}", result.out);
    logger()->info("error: {}", result.err);
    // Empty text means success, which is what start tests. Otherwise the message reads like "Error
    // starting profiler: exit status 2", or ends in "timed out" when the collector ran out of
    // time.
    if (result.code == 0) return "";
    const std::string message =
        fmt::format("{}: {}", failure, result.timed_out ? "timed out" : fmt::format("exit status {}", result.code));
    logger()->error("{}", message);
    logger()->error("stdout: {}", result.out);
    logger()->error("stderr: {}", result.err);
    return message;
}

void ZevAgent::remove_store_dir() {
    // Does nothing before a start has made the directory. Errors of the removal are logged and not
    // passed on, so a run that is otherwise complete does not fail on its cleanup.
    if (!store_dir_ || !root_) return;
    try {
        // Below the held directory; its name goes only while it still is the directory made at the start.
        store_dir_->remove();
    } catch (const std::exception& e) {
        logger()->error("Failed to remove {}: {}", jfr_store_path_, e.what());
    }
}

}  // namespace vorlan
