/*
 * Makes the path absolute, folds its dots textually, and has HeldDirectory walk it from "/";
 * resolution failures are turned into ConfineError with the system's message.
 */
#include "common/store_dir.h"

#include <filesystem>

namespace common {

HeldDirectory open_store_dir(const std::string& path) {
    if (path.empty()) throw ConfineError("empty store directory path");
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) throw ConfineError("cannot resolve " + path + ": " + ec.message());
    return HeldDirectory::create(TargetRoot::at("/"), absolute.lexically_normal().string(), Existing::KEEP);
}

}  // namespace common
