#pragma once
// The object storage settings that vorlan and teskel take from their command lines (see
// common/cli_options.h for the options and their environment fallbacks).

#include <string>

#include "common/secret.h"

namespace common {

// Each setting is the option when non-empty, else its environment variable, else empty.
struct StorageSettings {
    Secret access_key_id;
    Secret access_key_secret;
    Secret security_token;
    std::string region;
    std::string endpoint;
    std::string bucket;
    std::string task_id;
};

}  // namespace common
