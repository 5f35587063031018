#include "vorlan/profiling/zev_profiling.h"

#include <cerrno>
#include <csignal>
#include <memory>
#include <cstring>
#include <ctime>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/logging.h"
#include "common/oss_client.h"
#include "vorlan/profiling/profiling_error.h"
#include "vorlan/profiling/zev_agent.h"

namespace vorlan {
namespace {

common::Logger logger() { return common::get_logger("zevagent"); }

// The signals that ask a run to stop early. They are blocked for the run's duration (the watch
// thread inherits the mask) and taken by the main thread, so the agent is always stopped.
sigset_t stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// Sleeps for the duration; true when a stop signal came first.
bool sleep_or_stop_signal(int seconds, const sigset_t& signals) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    for (;;) {
        auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        int sig = ::sigtimedwait(&signals, nullptr, &ts);
        if (sig > 0) return true;
        if (errno != EAGAIN && errno != EINTR) throw std::runtime_error(fmt::format("sigtimedwait: {}", std::strerror(errno)));
    }
}

void drain_stop_signals(const sigset_t& signals) {
    timespec zero{0, 0};
    while (::sigtimedwait(&signals, nullptr, &zero) > 0) {
    }
}

class SignalMask {
public:
    explicit SignalMask(const sigset_t& block) { ::pthread_sigmask(SIG_BLOCK, &block, &old_); }
    ~SignalMask() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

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
        upload = settings.upload ? *settings.upload : storage_upload(options);
    }

    ZevAgent agent(options, pid);
    check_profiling_not_started(pid, options);
    agent.inject_zev_agent(ZEVSTART);
    logger()->info("ZEV agent started for PID: {}", pid);
    logger()->info("Profiling in progress, will run for {} seconds...", options.duration);

    const sigset_t signals = stop_signals();
    SignalMask mask(signals);
    WatchControl control;
    WatchResult watched;
    std::thread watcher([&] {
        watched = watch_and_upload(*agent.store_dir(), agent.get_jfr_store_path(), upload ? &*upload : nullptr,
                                   control, settings.watch_interval);
    });
    try {
        if (sleep_or_stop_signal(options.duration, signals)) logger()->info("Stopping Java memory profiling by user");
    } catch (const std::exception& e) {
        logger()->error("Error occurred during profiling: {}", e.what());
    }
    try {
        agent.inject_zev_agent(ZEVSTOP);
    } catch (...) {
        control.request_last_pass();
        watcher.join();
        throw;
    }
    // The agent writes its last recording at the stop: one more pass, at once, takes it.
    control.request_last_pass();
    watcher.join();
    drain_stop_signals(signals);

    // With uploads, a recording that did not reach the storage fails the run.
    std::string failure;
    if (upload_mode != "off") {
        if (watched.directory_gone) {
            failure = fmt::format("Store directory {} went away during profiling", agent.get_jfr_store_path());
        } else if (watched.last_pass_failed) {
            failure = fmt::format("Store directory {} could not be checked for recordings; it is kept",
                                  agent.get_jfr_store_path());
        } else if (!watched.left.empty()) {
            failure = fmt::format("Failed to upload {} recording(s), kept in {}: {}", watched.left.size(),
                                  agent.get_jfr_store_path(), fmt::join(watched.left, ", "));
        } else {
            agent.remove_store_dir();
        }
    }
    if (!failure.empty()) logger()->error("{}", failure);
    logger()->info("Java memory profiling completed for PID: {}", pid);
    if (!failure.empty()) throw ProfilingError(failure);
}

namespace {

UploadFunction storage_upload(const Options& o) {
    auto client = std::make_shared<common::OssClient>(
        o.bucket.value_or(""), o.region.value_or(""), o.endpoint.value_or(""), o.access_key_id.reveal(),
        o.access_key_secret.reveal(), o.security_token.reveal(), o.task_id.value_or(""));
    return [client](int fd, const std::string& path) { return client->upload_open_file(fd, path); };
}

}  // namespace

}  // namespace vorlan
