#pragma once
// How a step of the run ends the whole run: it throws RunExit with the exit status and the
// message to log (at error level; empty when the step has logged already). Only the dispatch
// catches it.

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
