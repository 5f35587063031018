#pragma once
// The loop behind the window's periodic series (OS metrics, JVM metrics): the first sample at
// once, each next one an interval after the previous one started (at once after a sample that
// took longer), none after the end of the window or a stop request, which also cuts a wait short.

#include <functional>

#include "common/stop_signals.h"

namespace teskel {

// How the loop reads the time and waits; tests give a clock that moves only when the loop waits
// or a sample says it took time.
struct LoopClock {
    using TimePoint = common::StopRequests::Clock::time_point;
    std::function<TimePoint()> now;
    // Waits until the time point; true when a stop request ended the wait.
    std::function<bool(TimePoint, const common::StopRequests*)> sleep_until;
};
const LoopClock& steady_loop_clock();

// `sample` handles its own failures; an exception from it ends the loop.
void run_sample_loop(double window_sec, double interval_sec, const std::function<void()>& sample,
                     const common::StopRequests* stop = nullptr, const LoopClock& clock = steady_loop_clock());

}  // namespace teskel
