#pragma once
// What `--version` says: the release and the source commit the program was built from (`git
// describe --always --dirty` when the build was configured, "unknown" outside a checkout).

#include <string>
#include <string_view>

namespace common {

std::string_view project_version();
std::string_view source_commit();

// "<program> <version> (commit <commit>)"
std::string version_text(std::string_view program);

}  // namespace common
