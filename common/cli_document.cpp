/*
 * Builds the whole JSON text in memory before touching the file system, then hands it over to
 * replace the file at the path.
 */
#include "common/cli_document.h"

#include <filesystem>

#include "common/trusted_path.h"

namespace common {

void write_json_document(const std::string& path, const nlohmann::ordered_json& document,
                         const DocumentLayout& layout) {
    const std::string text = document.dump(layout.indent, ' ', layout.escape_non_ascii,
                                           nlohmann::ordered_json::error_handler_t::replace);
    const std::filesystem::path target(path);
    // A bare name such as out.json has no parent, so nothing is created.
    if (layout.make_directory && target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    replace_file_privately(path, text);
}

}  // namespace common
