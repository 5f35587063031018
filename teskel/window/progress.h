#pragma once
// The one-line progress display of the collection window: elapsed and total time and the JVM
// metrics samples written, redrawn in place on standard error. Only a terminal gets it; a pipe
// or file sees nothing, so logs and captured output stay clean.

#include <string>

namespace teskel {

// "teskel: collecting 0:42 / 5:00, 4 samples written" (minutes:seconds, hours when needed).
std::string format_progress(double elapsed_seconds, double total_seconds, int samples);

class ProgressLine {
public:
    // Active only when `fd` is a terminal.
    explicit ProgressLine(int fd = 2);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    bool active() const { return active_; }
    void update(double elapsed_seconds, double total_seconds, int samples);
    // Erases the line; later updates draw it again.
    void clear();

private:
    void emit(const std::string& bytes);
    int fd_;
    bool active_ = false;
    bool shown_ = false;
};

}  // namespace teskel
