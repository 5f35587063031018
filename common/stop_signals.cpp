/*
 * Turns stop signals into entries of a mutex-guarded list that sleeping threads wait on.
 * StopSignals blocks the signals first, then starts a watcher thread that polls a signalfd and
 * passes what it reads to StopRequests::add(), which wakes the waiters. The destructor wakes the
 * watcher through an eventfd, joins it, and only then restores the earlier state. The StopRequests
 * object must outlive the StopSignals object that refers to it.
 */
#include "common/stop_signals.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

namespace common {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

std::string signal_name(int signal) {
    if (const char* abbrev = ::sigabbrev_np(signal)) return std::string("SIG") + abbrev;
    return "signal " + std::to_string(signal);
}

void StopRequests::add(int signal) {
    {
        std::lock_guard lock(mutex_);
        signals_.push_back(signal);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
}

size_t StopRequests::count() const {
    std::lock_guard lock(mutex_);
    return signals_.size();
}

std::optional<int> StopRequests::first() const {
    std::lock_guard lock(mutex_);
    if (signals_.empty()) return std::nullopt;
    return signals_.front();
}

bool StopRequests::wait_until(Clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping, so an earlier request returns true at once, and a
    // spurious wake-up goes back to waiting.
    return changed_.wait_until(lock, deadline, [&] { return !signals_.empty(); });
}

bool sleep_until(StopRequests::Clock::time_point deadline, const StopRequests* stop) {
    if (stop) return stop->wait_until(deadline);
    std::this_thread::sleep_until(deadline);
    return false;
}

StopSignals::StopSignals(StopRequests& requests) : requests_(requests) {
    sigemptyset(&signals_);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current {};
        ::sigaction(sig, nullptr, &current);
        if (sig == SIGHUP && current.sa_handler == SIG_IGN) continue;  // nohup
        sigaddset(&signals_, sig);
    }
    // Blocked before the dispositions change, so none of them can end the process in between.
    if (int e = ::pthread_sigmask(SIG_BLOCK, &signals_, &old_mask_); e != 0) {
        // pthread_sigmask returns its error instead of setting errno, which fail() reads.
        errno = e;
        fail("pthread_sigmask");
    }
    for (int sig : {SIGINT, SIGTERM}) {
        struct sigaction current {};
        ::sigaction(sig, nullptr, &current);
        if (current.sa_handler != SIG_IGN) continue;
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(sig, &dfl, nullptr);
        restored_.emplace_back(sig, current);
    }
    try {
        signal_fd_.reset(::signalfd(-1, &signals_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!signal_fd_) fail("signalfd");
        wake_fd_.reset(::eventfd(0, EFD_CLOEXEC));
        if (!wake_fd_) fail("eventfd");
        watcher_ = std::thread([this] {
            pollfd fds[2] = {{signal_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
            for (;;) {
                if (::poll(fds, 2, -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[0].revents & POLLIN) take(signal_fd_.get());
                if (fds[1].revents) return;
            }
        });
    } catch (...) {
        // A throwing constructor gets no destructor call, so the changes made so far are undone
        // here.
        for (const auto& [sig, action] : restored_) ::sigaction(sig, &action, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
        throw;
    }
}

StopSignals::~StopSignals() {
    const uint64_t one = 1;
    while (::write(wake_fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    watcher_.join();
    // The signals are still blocked: one that is pending now is recorded here, where unblocking
    // would deliver it under the restored action.
    take(signal_fd_.get());
    for (const auto& [sig, action] : restored_) ::sigaction(sig, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    // Only signals that this object itself blocked are released; one that was blocked before stays
    // blocked.
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (sigismember(&signals_, sig) && !sigismember(&old_mask_, sig)) sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

void StopSignals::take(int signal_fd) {
    signalfd_siginfo info;
    for (;;) {
        ssize_t n = ::read(signal_fd, &info, sizeof info);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so a drained queue ends the loop through a failed read.
        if (n != static_cast<ssize_t>(sizeof info)) return;
        requests_.add(static_cast<int>(info.ssi_signo));
    }
}

}  // namespace common
