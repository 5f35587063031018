#pragma once
// The signals that ask a run to stop early (SIGINT, SIGTERM, SIGHUP), taken so that the run can
// undo what it did in the target (a recording, a log output, an agent) before it ends.
//
// StopRequests is the run's record of them and the wait its sleeps use: a wait ends at once on
// the first request, so a run of minutes stops within moments. StopSignals feeds it from the
// process's real signals for as long as it lives.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <csignal>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd.h"

namespace common {

// "SIGINT" for SIGINT; "signal N" for a number without a name.
std::string signal_name(int signal);

class StopRequests {
public:
    using Clock = std::chrono::steady_clock;

    // Records a request and wakes every wait.
    void add(int signal);

    bool requested() const { return count() > 0; }
    size_t count() const;
    // The signal of the first request.
    std::optional<int> first() const;

    // Sleeps until `deadline` or the first request, also one made before the call; true when a
    // request ended it.
    bool wait_until(Clock::time_point deadline) const;
    bool wait_for(Clock::duration duration) const { return wait_until(Clock::now() + duration); }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<int> signals_;
};

// Sleeps until `deadline`; with stop requests given, ends at the first one. True when a request
// ended it.
bool sleep_until(StopRequests::Clock::time_point deadline, const StopRequests* stop);

// Takes SIGINT, SIGTERM and SIGHUP for as long as it lives: blocks them in the creating thread,
// so every thread started later inherits the block (create it before any thread that must not be
// ended by them), and adds each one that arrives to `requests` from a thread of its own.
//
// A signal the process was started with ignored is taken all the same: a shell starts background
// jobs with SIGINT ignored, and the run must still stop on it. The one exception is SIGHUP under
// nohup, whose user asked for the run to outlive the terminal.
//
// At the end, signals still pending are added too, and the dispositions and mask of before come
// back. Throws std::system_error when the signals cannot be taken.
class StopSignals {
public:
    explicit StopSignals(StopRequests& requests);
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The signals being taken.
    const sigset_t& signals() const { return signals_; }

private:
    void take(int signal_fd);

    StopRequests& requests_;
    sigset_t signals_;
    sigset_t old_mask_;
    std::vector<std::pair<int, struct sigaction>> restored_;
    Fd signal_fd_;
    Fd wake_fd_;
    std::thread watcher_;
};

}  // namespace common
