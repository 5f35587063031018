#pragma once
// The -j document of vorlan and teskel. It is written to a private new file (mode 0600) beside
// the path and renamed into place, so nothing that stood at the path is opened or written
// through: a link, a FIFO, a hard-linked or another user's file there is refused without
// blocking (common::UntrustedPath), and a reader never sees half a document.

#include <string>

#include <nlohmann/json.hpp>

namespace common {

struct DocumentLayout {
    int indent;             // spaces per level
    bool escape_non_ascii;  // \uXXXX, else UTF-8 as is
    bool make_directory;    // create the directory that holds the file when it is missing
};

// Text that is not valid UTF-8 is written with replacement characters. Throws on failure, with
// the path in the message.
void write_json_document(const std::string& path, const nlohmann::ordered_json& document, const DocumentLayout& layout);

}  // namespace common
