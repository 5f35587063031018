#pragma once
// How the program itself ends a run (the command line, target selection, the dispatch of the
// jobs): it throws RunExit with the exit status and the message to log (at error level; empty
// when it has been logged already). Only run_vorlan catches it. The parts below the program
// throw their own failures, which the program turns into a status.

#include <stdexcept>
#include <string>

namespace vorlan {

class RunExit : public std::runtime_error {
public:
    RunExit(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

}  // namespace vorlan
