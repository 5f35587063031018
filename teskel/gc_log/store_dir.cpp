/*
 * Walks a path one component at a time, creating what is missing, and ends with a handle on the
 * last directory, through which new files are then made. Each step is relative to the handle of
 * the directory before it, so a later rename higher up cannot redirect the walk. Errors on the
 * walk are thrown, while file creation reports through its handle and errno.
 */
#include "teskel/gc_log/store_dir.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/text.h"

namespace gc_log {
namespace {

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw std::runtime_error(what + " " + path + ": " + std::strerror(err));
}

// Someone else's directory on the way could swap what lies below it, so every directory from the
// start down is held to the same test.
void check_trusted(const FileHandle& dir, const std::string& shown) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) fail("cannot stat", shown, errno);
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        throw std::runtime_error("store directory belongs to another user: " + shown);
    // In a sticky directory users cannot rename or remove each other's entries, so /tmp with mode
    // 1777 passes while 0777 throws.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        throw std::runtime_error("store directory is writable by other users: " + shown);
}

}  // namespace

StoreDir StoreDir::open(const std::string& path) {
    if (path.empty()) throw std::runtime_error("empty store directory path");
    FileHandle dir(::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) fail("cannot open", path, errno);
    std::string walked = path[0] == '/' ? "" : ".";
    for (std::string_view piece : common::split(path, '/')) {
        if (piece.empty() || piece == ".") continue;
        const std::string comp(piece);
        if (walked != "" && walked != ".") check_trusted(dir, walked);  // before anything is made in it
        walked += "/" + comp;
        // EEXIST says only that the name is taken, perhaps by a file or a link; the open below
        // decides.
        if (::mkdirat(dir.get(), comp.c_str(), 0755) != 0 && errno != EEXIST) fail("cannot create directory", walked, errno);
        FileHandle next(::openat(dir.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            int err = errno;
            struct stat st {};
            // With these flags a link fails to open just as a plain file does, so the entry itself
            // is examined to tell them apart.
            if (::fstatat(dir.get(), comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                if (st.st_uid != ::geteuid())
                    throw std::runtime_error("refusing to follow a link of another user: " + walked);
                next = FileHandle(::openat(dir.get(), comp.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
                err = errno;
            }
            if (!next) fail("cannot open directory", walked, err);
        }
        dir = std::move(next);
    }
    check_trusted(dir, path);
    return StoreDir(std::move(dir), path);
}

FileHandle StoreDir::create_file(const std::string& name, mode_t mode) const {
    // Removing the old name lets O_EXCL succeed; if another process takes the name in between, the
    // open fails with EEXIST instead of reusing that file.
    if (::unlinkat(fd_.get(), name.c_str(), 0) != 0 && errno != ENOENT) return FileHandle{};
    return FileHandle(::openat(fd_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

}  // namespace gc_log
