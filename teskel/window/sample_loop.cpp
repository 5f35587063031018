/*
 * Calls a function at regular intervals until a window ends or a stop is requested, taking time
 * and waiting from a replaceable clock.
 */
#include "teskel/window/sample_loop.h"

#include <algorithm>
#include <chrono>

namespace teskel {

const LoopClock& steady_loop_clock() {
    static const LoopClock clock{[] { return common::StopRequests::Clock::now(); },
                                 [](LoopClock::TimePoint deadline, const common::StopRequests* stop) {
                                     return common::sleep_until(deadline, stop);
                                 }};
    return clock;
}

void run_sample_loop(double window_sec, double interval_sec, const std::function<void()>& sample,
                     const common::StopRequests* stop, const LoopClock& clock) {
    using Duration = common::StopRequests::Clock::duration;
    const auto seconds = [](double s) {
        return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
    };
    const auto end = clock.now() + seconds(window_sec);
    while (clock.now() < end && !(stop && stop->requested())) {
        const auto started = clock.now();
        sample();
        // With a 10 s interval and a 25 s window, samples start at 0, 10 and 20, and the last wait
        // is cut to 25. If the one at 10 takes 12 s, its deadline of 20 has passed and the next
        // starts at 22.
        if (clock.sleep_until(std::min(started + seconds(interval_sec), end), stop)) break;
    }
}

}  // namespace teskel
