/*
 * Hands out the build's version and commit as views, and joins them behind a program's name into
 * one line.
 */
#include "common/version.h"

#include "version_info.h"

namespace common {

std::string_view project_version() { return QUENLO_VERSION; }

std::string_view source_commit() { return QUENLO_COMMIT; }

std::string version_text(std::string_view program) {
    std::string text(program);
    text += ' ';
    text += project_version();
    text += " (commit ";
    text += source_commit();
    text += ')';
    return text;
}

}  // namespace common
