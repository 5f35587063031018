#pragma once
// The failure that ends a profiling run: a missing tool file, an agent that would not start, a
// run already under way for the pid, recordings left behind. The message has been logged on
// "zevagent" where the failure was found; the program turns the failure into exit status 1.

#include <stdexcept>

namespace vorlan {

class ProfilingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vorlan
