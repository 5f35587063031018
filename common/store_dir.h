#pragma once
// The tool's own output directory on the host (/tmp/quenlo/teskel by default). /tmp is shared
// with every user of the host, so the directory is reached by the confined walk of HeldDirectory
// from "/" and kept held: nothing follows a link planted by someone else, and every file made in
// it is a new inode.

#include <string>

#include "common/confine.h"

namespace common {

// Opens `path` on the host, making what is missing; a relative path is taken from the working
// directory, and every directory from "/" down is held to the store directory test. An existing
// directory of root or the tool's user is kept. Throws ConfineError.
HeldDirectory open_store_dir(const std::string& path);

}  // namespace common
