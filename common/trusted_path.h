#pragma once
// Host paths the tools take programs and files from (the tools directory with jattach and the
// agent's files). The tools run as root: a directory or file another user can change is never
// executed or copied into a target.

#include <stdexcept>
#include <string>
#include <sys/stat.h>

namespace common {

class UntrustedPath : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Empty when st is owned by root or the tool's effective user and writable by neither group
// nor others (a sticky directory may be writable when sticky_ok); else the reason
// ("belongs to another user", "is writable by other users").
std::string untrusted_reason(const struct stat& st, bool sticky_ok);

// The canonical form of a directory (or regular file) after checking it and every directory
// above it, from "/" down: the object itself strictly, its parents with sticky directories such
// as /tmp allowed. Links are resolved first, so what is checked is what a later use of the
// returned path reaches. Throws UntrustedPath naming the offending path, or when missing.
std::string trusted_directory(const std::string& path);
std::string trusted_file(const std::string& path);

// Writes `data` to a new private file (mode 0600) beside `path`, then renames it into place, so
// nothing that stood at path is opened or written through. The directory is opened once, by a
// walk that follows only links of root or the tool's user, and held for the whole write. An existing entry there must be a
// regular file of the tool's user with no other hard link: anything else (a FIFO, a link, a
// hard-linked or another user's file) is refused with UntrustedPath, without blocking. System
// failures throw std::system_error.
void replace_file_privately(const std::string& path, const std::string& data);

}  // namespace common
