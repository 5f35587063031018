#pragma once
// The tool's own output directory (under /tmp by default). /tmp is shared with every user of the
// host, so nothing here follows a link planted by someone else, and files are always new inodes.

#include <string>
#include <sys/types.h>

#include "teskel/gc_log/target_fs.h"

namespace gc_log {

class StoreDir {
public:
    // Creates the directory and its missing parents. Existing links on the way are followed only
    // when they belong to the tool's own user. Throws std::runtime_error on failure.
    static StoreDir open(const std::string& path);

    const std::string& path() const { return path_; }
    std::string file_path(const std::string& name) const {
        return path_ + (path_.back() == '/' ? "" : "/") + name;
    }
    // Replaces `name` by a new empty file (never opening an existing inode or link); -1 and errno on failure.
    FileHandle create_file(const std::string& name, mode_t mode = 0600) const;

private:
    StoreDir(FileHandle fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    FileHandle fd_;
    std::string path_;
};

}  // namespace gc_log
