#pragma once
// Handing profiling over to the local profiling service sarnet.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "vorlan/options.h"

namespace vorlan {

inline constexpr const char* DEFAULT_SARNET_PORT = "8401";

// The request did not reach the service; the message ("sarnet exec {} failed: {}") has been
// logged on "vorlan".
class SarnetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whole minutes, rounded up.
int duration_minutes(int seconds);
// The configure request: module, args (pid and the four kinds as "true"/"false"),
// java_store_path, duration in minutes, loop, system_profiling; keys in that order.
nlohmann::ordered_json sarnet_request_body(const Options& options, int pid);

// POSTs the request to http://127.0.0.1:<port>/liveConfigure. Any HTTP answer counts as
// delivered; a connection failure or time-out throws SarnetError.
void call_sarnet_to_profile(const Options& options, int pid, const std::string& port, long timeout_ms = 30000);

}  // namespace vorlan
