#pragma once
// A second thread for work split in two, beside the caller's own part. Where no thread can be
// had (a process or container at its thread limit) start() says so and the caller does all the
// work itself; the answers are the same either way. The thread is joined before this goes out
// of scope, also when the caller's part throws; what the work throws is kept for the caller.

#include <exception>
#include <system_error>
#include <thread>
#include <utility>

namespace nmt {

class SecondThread {
public:
    SecondThread() = default;
    SecondThread(const SecondThread&) = delete;
    SecondThread& operator=(const SecondThread&) = delete;
    ~SecondThread() {
        if (thread_.joinable()) thread_.join();
    }

    // Runs `work` on a new thread; false when no thread can be had.
    template <class F>
    bool start(F&& work) {
        try {
            thread_ = std::thread([this, work = std::forward<F>(work)]() mutable {
                try {
                    work();
                } catch (...) {
                    error_ = std::current_exception();
                }
            });
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }

    // Waits for the work; what it threw, or null.
    std::exception_ptr join() {
        if (thread_.joinable()) thread_.join();
        return error_;
    }

private:
    std::thread thread_;
    std::exception_ptr error_;
};

}  // namespace nmt
