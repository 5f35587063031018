/*
 * Checks that host paths are out of other users' reach, and replaces files without being led
 * elsewhere. trusted_path resolves the path once, then walks the canonical form from "/", opening
 * each name relative to the handle just checked and putting it to untrusted_reason.
 * replace_file_privately has open_parent_held find and hold the directory, then looks, creates and
 * renames relative to that one handle. Refusals are thrown as UntrustedPath, while system errors
 * during a replacement are thrown as std::system_error.
 */
#include "common/trusted_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/random.h>
#include <system_error>
#include <unistd.h>

#include "common/fd.h"
#include "common/text.h"

namespace common {
namespace {

// Walks the canonical path component by component without following anything, so each
// directory checked is the one the next step opens.
std::string trusted_path(const std::string& path, bool want_directory) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf))
        throw UntrustedPath("cannot resolve " + path + ": " + std::strerror(errno));
    const std::string canonical(buf);
    Fd cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) throw UntrustedPath(std::string("cannot open /: ") + std::strerror(errno));
    std::string walked;
    auto check = [&](int fd, const std::string& shown, bool last) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw UntrustedPath("cannot stat " + shown + ": " + std::strerror(errno));
        if (last && want_directory != S_ISDIR(st.st_mode))
            throw UntrustedPath(shown + (want_directory ? " is not a directory" : " is not a regular file"));
        // The test above only tells directories from the rest; this one turns away FIFOs, sockets,
        // devices and links.
        if (last && !want_directory && !S_ISREG(st.st_mode)) throw UntrustedPath(shown + " is not a regular file");
        if (std::string why = untrusted_reason(st, !last); !why.empty())
            throw UntrustedPath("refusing to use " + path + ": " + shown + " " + why);
    };
    auto parts = split(canonical, '/');
    std::vector<std::string_view> names;
    for (auto p : parts)
        if (!p.empty()) names.push_back(p);
    // For "/" itself there are no names to walk, so the root counts as the last object and gets
    // the strict test.
    check(cur.get(), "/", names.empty());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        walked += "/" + name;
        // realpath left no links, so one met here was put in afterwards. O_PATH with O_NOFOLLOW
        // opens the link itself, and check refuses it: by its type as the last name, by its 0777
        // mode as a parent.
        Fd next(::openat(cur.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!next) throw UntrustedPath("cannot open " + walked + ": " + std::strerror(errno));
        check(next.get(), walked, i + 1 == names.size());
        cur = std::move(next);
    }
    return canonical;
}

}  // namespace

std::string untrusted_reason(const struct stat& st, bool sticky_ok) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "belongs to another user";
    // In a sticky directory another user cannot rename or remove entries owned by root or the
    // tool's user. With sticky_ok, mode 1777 passes and 0777 does not.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
        return "is writable by other users";
    return {};
}

namespace {

constexpr int MAX_LINKS_ON_THE_WAY = 40;

// The directory that holds path's last name, opened by a walk from "/" (or the working directory)
// one name at a time and held: a link on the way is followed only when root or the tool's user
// owns it, so neither a link another user planted nor a directory swapped during the write can
// redirect root's file. The last name comes back in `name`.
Fd open_parent_held(const std::string& path, std::string& name) {
    // Trailing slashes leave empty pieces, which are dropped: "a/b/" names b, while "/" and ""
    // leave nothing and are refused.
    auto parts = split(path, '/');
    while (!parts.empty() && parts.back().empty()) parts.pop_back();
    if (parts.empty() || parts.back() == "." || parts.back() == "..")
        throw UntrustedPath("refusing to write '" + path + "': not a file name");
    name = parts.back();
    parts.pop_back();
    // Names still to be walked, as owned strings, because the pieces of a link must outlive the
    // buffer they are cut from.
    std::deque<std::string> todo(parts.begin(), parts.end());
    Fd cur(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int links = 0;
    while (cur && !todo.empty()) {
        const std::string part = todo.front();
        todo.pop_front();
        if (part.empty() || part == ".") continue;
        struct stat st {};
        if (part != ".." && ::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0 && st.st_uid != ::geteuid())
                throw UntrustedPath("refusing to write '" + path + "': a link of another user on the way (" + part + ")");
            if (++links > MAX_LINKS_ON_THE_WAY) {
                errno = ELOOP;
                break;
            }
            std::string target(PATH_MAX, '\0');
            ssize_t n = ::readlinkat(cur.get(), part.c_str(), target.data(), target.size());
            if (n < 0) break;
            target.resize(static_cast<size_t>(n));
            auto more = split(target, '/');
            // The link's pieces go ahead of the names still left, so they resolve from the
            // directory holding the link. For "/a/l/f" with l pointing to "../b", the walk goes
            // from /a to "/" and then to /b. An absolute target restarts at "/", and its empty
            // first piece is skipped.
            todo.insert(todo.begin(), more.begin(), more.end());
            if (target.starts_with('/')) cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            continue;
        }
        // O_NOFOLLOW: a link swapped in after the look fails here instead of being followed.
        cur.reset(::openat(cur.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!cur || !todo.empty())
        throw std::system_error(errno, std::generic_category(), "cannot open the directory of '" + path + "'");
    return cur;
}

}  // namespace

void replace_file_privately(const std::string& path, const std::string& data) {
    auto sys_error = [&](const std::string& what) {
        return std::system_error(errno, std::generic_category(), what + " '" + path + "'");
    };
    std::string name;
    Fd dir = open_parent_held(path, name);
    struct stat st {};
    // A missing entry is fine. One that appears after this look is replaced by the rename, not
    // written through.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(st.st_mode)) throw UntrustedPath("refusing to write '" + path + "': not a regular file");
        if (st.st_uid != ::geteuid()) throw UntrustedPath("refusing to write '" + path + "': it belongs to another user");
        // The rename changes this name alone, so any other hard link would keep the old content.
        if (st.st_nlink > 1) throw UntrustedPath("refusing to write '" + path + "': it has other hard links");
    } else if (errno != ENOENT) {
        throw sys_error("cannot stat");
    }
    std::string temp;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        uint64_t nonce = 0;
        if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) nonce += ::getpid() + attempt;
        // The cut to 200 bytes keeps the temporary name within the usual limit of 255: two dots
        // and up to 20 digits make 222 at most.
        temp = "." + name.substr(0, 200) + "." + std::to_string(nonce);
        fd.reset(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // Only a name already taken is worth another nonce; other errors would come back on each
        // try.
        if (!fd && errno != EEXIST) break;
    }
    if (!fd) throw sys_error("cannot create a file beside");
    auto drop = [&] { ::unlinkat(dir.get(), temp.c_str(), 0); };
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The error is built before drop(), since unlinkat may overwrite errno.
            auto e = sys_error("cannot write");
            drop();
            throw e;
        }
        off += static_cast<size_t>(n);
    }
    // fchmod sets the exact mode whatever the umask took away at creation. close is checked before
    // the rename, so an error reported that late still leaves the old file in place. release()
    // gives up the descriptor first, so that Fd does not close the same number again.
    if (::fchmod(fd.get(), 0600) != 0 || ::close(fd.release()) != 0 ||
        ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) != 0) {
        auto e = sys_error("cannot write");
        drop();
        throw e;
    }
}

std::string trusted_directory(const std::string& path) { return trusted_path(path, true); }
std::string trusted_file(const std::string& path) { return trusted_path(path, false); }

}  // namespace common
