// The stop signals of a run, sent for real to this process: each is taken and ends a wait, also
// one the process was started with ignored; SIGHUP under nohup stays ignored; what was there
// before comes back at the end.

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "common/stop_signals.h"

using namespace std::chrono_literals;

namespace {

struct SignalState {
    sighandler_t handler;
    bool blocked;
};

SignalState state_of(int sig) {
    struct sigaction action {};
    ::sigaction(sig, nullptr, &action);
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    return {action.sa_handler, sigismember(&mask, sig) == 1};
}

// Sets a disposition for the test and puts the earlier one back.
class Disposition {
public:
    Disposition(int sig, sighandler_t handler) : sig_(sig) {
        struct sigaction action {};
        action.sa_handler = handler;
        ::sigaction(sig, &action, &old_);
    }
    ~Disposition() { ::sigaction(sig_, &old_, nullptr); }

private:
    int sig_;
    struct sigaction old_ {};
};

}  // namespace

TEST(StopSignals, EachSignalEndsAWaitAlsoWhenStartedIgnored) {
    struct Case {
        int sig;
        bool started_ignored;
    };
    for (const Case c : {Case{SIGINT, false}, Case{SIGINT, true}, Case{SIGTERM, false}, Case{SIGTERM, true},
                         Case{SIGHUP, false}}) {
        SCOPED_TRACE(common::signal_name(c.sig) + (c.started_ignored ? " started ignored" : ""));
        Disposition start(c.sig, c.started_ignored ? SIG_IGN : SIG_DFL);
        common::StopRequests stop;
        {
            common::StopSignals signals(stop);
            EXPECT_EQ(state_of(c.sig).handler, SIG_DFL) << "the run must not ignore it";
            EXPECT_FALSE(stop.wait_for(0s));
            ASSERT_EQ(::kill(::getpid(), c.sig), 0);
            // A lost signal shows as a wait that runs to its end.
            EXPECT_TRUE(stop.wait_for(120s));
            EXPECT_EQ(stop.first(), c.sig);
            ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
            while (stop.count() < 2) std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(stop.count(), 2u);
        const SignalState after = state_of(c.sig);
        EXPECT_EQ(after.handler, c.started_ignored ? SIG_IGN : SIG_DFL);
        EXPECT_FALSE(after.blocked);
    }
}

// nohup's SIGHUP stays ignored: the run outlives the terminal as its user asked.
TEST(StopSignals, HangupUnderNohupStaysIgnored) {
    Disposition nohup(SIGHUP, SIG_IGN);
    common::StopRequests stop;
    {
        common::StopSignals signals(stop);
        EXPECT_FALSE(sigismember(&signals.signals(), SIGHUP));
        EXPECT_TRUE(sigismember(&signals.signals(), SIGINT));
        EXPECT_EQ(state_of(SIGHUP).handler, SIG_IGN);
        ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
        ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
        ASSERT_TRUE(stop.wait_for(120s));
    }
    EXPECT_EQ(stop.first(), SIGINT);
    EXPECT_EQ(stop.count(), 1u);
}

// A signal that comes while nothing waits is still seen by the next wait, and a signal that is
// still pending when the object ends is counted rather than delivered.
TEST(StopSignals, RequestsBeforeAWaitAndAtTheEndCount) {
    common::StopRequests stop;
    stop.add(SIGINT);
    EXPECT_TRUE(stop.wait_for(0s));
    EXPECT_TRUE(common::sleep_until(common::StopRequests::Clock::now() + 120s, &stop));
    EXPECT_FALSE(common::sleep_until(common::StopRequests::Clock::now(), nullptr));
    EXPECT_EQ(common::signal_name(SIGTERM), "SIGTERM");
    EXPECT_EQ(common::signal_name(SIGHUP), "SIGHUP");
    {
        common::StopSignals signals(stop);
        ::raise(SIGTERM);  // to this thread, which blocks it: pending until the end drains it
    }
    EXPECT_EQ(stop.count(), 2u);
}
