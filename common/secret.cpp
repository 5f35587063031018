/*
 * Masks credential values in argv in place, keeping each one's length, for both "--name value" and
 * "--name=value"; scanning stops at "--".
 */
#include "common/secret.h"

namespace common {

void hide_credentials(int argc, char** argv) {
    auto blank = [](char* p) {
        for (; *p; ++p) *p = '*';
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") break;
        for (std::string_view name : CREDENTIAL_OPTIONS) {
            if (arg == name && i + 1 < argc) {
                // Advancing i skips the value, so it is not read as an option itself.
                blank(argv[++i]);
            } else if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
                blank(argv[i] + name.size() + 1);
            } else {
                continue;
            }
            break;
        }
    }
}

}  // namespace common
