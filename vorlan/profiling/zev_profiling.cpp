/*
 * Carries one profiling run from start to stop. zev_profiling starts the agent, lets a second
 * thread watch the store directory while the calling thread waits for the duration or a stop
 * request, then stops the agent, has the watch make its last pass and joins it. Only then is the
 * watch's result judged, which decides whether the store directory is removed, kept, or reported
 * as a failure. The two check functions ask beforehand whether such a run could begin.
 */
#include "vorlan/profiling/zev_profiling.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging.h"
#include "common/oss_client.h"
#include "common/stop_signals.h"
#include "vorlan/profiling/profiling_error.h"
#include "vorlan/profiling/zev_agent.h"

namespace vorlan {
namespace {

common::Logger logger() { return common::get_logger("zevagent"); }

UploadFunction storage_upload(const Options& options);

}  // namespace

void check_profiling_not_started(int pid, const Options& options) {
    if (ZevAgent(options, pid).check_profiling_is_started()) {
        const std::string message = fmt::format("Profiling for PID: {} is already started", pid);
        logger()->info("{}", message);
        throw ProfilingError(message);
    }
}

void check_profiling_can_start(int pid, const Options& options) {
    check_profiling_not_started(pid, options);
    ZevAgent(options, pid).check_start_possible();
}

void zev_profiling(int pid, const Options& options, const std::string& upload_mode, const ProfilingSettings& settings) {
    logger()->info("Starting Java memory profiling for PID: {}, duration: {} seconds", pid, options.duration);
    std::optional<UploadFunction> upload;
    if (upload_mode == "oss") {
        logger()->info("OSS upload mode enabled, bucket: {}, region: {}", options.bucket.value_or(""),
                       options.region.value_or(""));
        // Made before the agent is started, so an error in setting up the upload ends the run with
        // the target untouched.
        upload = settings.upload ? *settings.upload : storage_upload(options);
    }

    ZevAgent agent(options, pid);
    // Has to come before the start, which makes the very directory this check looks for.
    check_profiling_not_started(pid, options);
    agent.inject_zev_agent(ZEVSTART);
    logger()->info("ZEV agent started for PID: {}", pid);
    logger()->info("Profiling in progress, will run for {} seconds...", options.duration);

    // Taken before the watch thread starts, which inherits the block, so the agent is always stopped.
    common::StopRequests stop;
    std::optional<common::StopSignals> signals;
    try {
        signals.emplace(stop);
    } catch (const std::exception& e) {
        // The run goes on without the signal handling; the agent is then stopped when the duration
        // is over.
        logger()->error("Error occurred during profiling: {}", e.what());
    }
    WatchControl control;
    WatchResult watched;
    // The thread works on locals of this function by reference, so it must be joined on every way
    // out. watched is written by the thread and read only after the join, which is why it needs no
    // lock.
    std::thread watcher([&] {
        watched = watch_and_upload(*agent.store_dir(), agent.get_jfr_store_path(), upload ? &*upload : nullptr,
                                   control, settings.watch_interval);
    });
    if (stop.wait_for(std::chrono::seconds(options.duration))) logger()->info("Stopping Java memory profiling by user");
    try {
        agent.inject_zev_agent(ZEVSTOP);
    } catch (...) {
        // Destroying a thread that is still joinable would terminate the program, so the watch is
        // ended and joined before the error goes on.
        control.request_last_pass();
        watcher.join();
        throw;
    }
    // The agent writes its last recording at the stop: one more pass, at once, takes it.
    control.request_last_pass();
    watcher.join();

    // With uploads, a recording that did not reach the storage fails the run.
    std::string failure;
    if (upload_mode != "off") {
        // The order matters: the list of left recordings is empty when the directory went away and
        // may be out of date when the last pass failed, so it is consulted last.
        if (watched.directory_gone) {
            failure = fmt::format("Store directory {} went away during profiling", agent.get_jfr_store_path());
        } else if (watched.last_pass_failed) {
            failure = fmt::format("Store directory {} could not be checked for recordings; it is kept",
                                  agent.get_jfr_store_path());
        } else if (!watched.left.empty()) {
            failure = fmt::format("Failed to upload {} recording(s), kept in {}: {}", watched.left.size(),
                                  agent.get_jfr_store_path(), fmt::join(watched.left, ", "));
        } else {
            // Reached only when the last pass worked and left nothing. In mode "off" the directory
            // stays, since its recordings are the result.
            agent.remove_store_dir();
        }
    }
    if (!failure.empty()) logger()->error("{}", failure);
    logger()->info("Java memory profiling completed for PID: {}", pid);
    if (!failure.empty()) throw ProfilingError(failure);
}

namespace {

UploadFunction storage_upload(const Options& o) {
    // A std::function has to be copyable, so the client is shared: copies of the function use the
    // same one, and it lives as long as the last of them.
    auto client = std::make_shared<common::OssClient>(
        o.bucket.value_or(""), o.region.value_or(""), o.endpoint.value_or(""), o.access_key_id.reveal(),
        o.access_key_secret.reveal(), o.security_token.reveal(), o.task_id.value_or(""));
    return [client](int fd, const std::string& path) { return client->upload_open_file(fd, path); };
}

}  // namespace

}  // namespace vorlan
