/*
 * Draws one status line on a terminal and redraws it in place. The constructor decides once
 * whether the descriptor is a terminal; update and clear do nothing when it is not, or after a
 * write has failed.
 */
#include "teskel/window/progress.h"

#include <cerrno>
#include <cmath>
#include <unistd.h>

#include <fmt/format.h>

namespace teskel {
namespace {

std::string clock_text(double seconds) {
    // Rounds down, so 59.9 shows 0:59 and 3725 shows 1:02:05; zero and negative times show 0:00.
    long s = seconds > 0 ? std::lround(std::floor(seconds)) : 0;
    if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
    return fmt::format("{}:{:02}", s / 60, s % 60);
}

}  // namespace

std::string format_progress(double elapsed_seconds, double total_seconds, int samples) {
    // A sample can run past the window: 302 of 300 seconds is shown as 5:00 / 5:00.
    if (elapsed_seconds > total_seconds) elapsed_seconds = total_seconds;
    return fmt::format("teskel: collecting {} / {}, {} sample{} written", clock_text(elapsed_seconds),
                       clock_text(total_seconds), samples, samples == 1 ? "" : "s");
}

ProgressLine::ProgressLine(int fd) : fd_(fd), active_(::isatty(fd) == 1) {}

void ProgressLine::update(double elapsed_seconds, double total_seconds, int samples) {
    if (!active_) return;
    // Carriage return, the text, then erase whatever a longer earlier text left.
    emit("\r" + format_progress(elapsed_seconds, total_seconds, samples) + "\x1b[K");
    shown_ = true;
}

void ProgressLine::clear() {
    // With nothing drawn there is nothing to erase, so the destructor writes nothing after an
    // explicit clear.
    if (!active_ || !shown_) return;
    emit("\r\x1b[K");
    shown_ = false;
}

void ProgressLine::emit(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            active_ = false;  // a terminal that went away gets no more
            return;
        }
        done += static_cast<size_t>(n);
    }
}

}  // namespace teskel
