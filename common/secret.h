#pragma once
// Credentials on the command line: a value type that never prints, and the blanking of the
// credential options in a process's own argument vector.

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

// A credential. It formats as "******" so that it cannot end up in a log line or a message by
// accident; the value is only reachable through reveal().
class Secret {
public:
    Secret() = default;
    explicit Secret(std::string value) : value_(std::move(value)) {}
    const std::string& reveal() const { return value_; }
    bool empty() const { return value_.empty(); }

private:
    std::string value_;
};

// The options whose values are credentials.
inline constexpr std::string_view CREDENTIAL_OPTIONS[] = {"--access-key-id", "--access-key-secret",
                                                          "--security-token"};

// Overwrites the values of --access-key-id, --access-key-secret and --security-token in the
// process's own argument vector with '*', so that other users' `ps` no longer shows them once
// the line is parsed. Call with main's argc and argv after copying the arguments.
void hide_credentials(int argc, char** argv);

}  // namespace common

template <>
struct fmt::formatter<common::Secret> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const common::Secret& s, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(s.empty() ? "" : "******", ctx);
    }
};
