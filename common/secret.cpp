#include "common/secret.h"

namespace common {

void hide_credentials(int argc, char** argv) {
    static constexpr std::string_view HIDDEN[] = {"--access-key-id", "--access-key-secret", "--security-token"};
    auto blank = [](char* p) {
        for (; *p; ++p) *p = '*';
    };
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--") break;
        for (std::string_view name : HIDDEN) {
            if (arg == name && i + 1 < argc) {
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
