#include "common/trusted_path.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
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
        if (last && !want_directory && !S_ISREG(st.st_mode)) throw UntrustedPath(shown + " is not a regular file");
        if (std::string why = untrusted_reason(st, !last); !why.empty())
            throw UntrustedPath("refusing to use " + path + ": " + shown + " " + why);
    };
    auto parts = split(canonical, '/');
    std::vector<std::string_view> names;
    for (auto p : parts)
        if (!p.empty()) names.push_back(p);
    check(cur.get(), "/", names.empty());
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        walked += "/" + name;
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
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky_ok && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)))
        return "is writable by other users";
    return {};
}

void replace_file_privately(const std::string& path, const std::string& data) {
    auto sys_error = [&](const std::string& what) {
        return std::system_error(errno, std::generic_category(), what + " '" + path + "'");
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) throw UntrustedPath("refusing to write '" + path + "': not a regular file");
        if (st.st_uid != ::geteuid()) throw UntrustedPath("refusing to write '" + path + "': it belongs to another user");
        if (st.st_nlink > 1) throw UntrustedPath("refusing to write '" + path + "': it has other hard links");
    } else if (errno != ENOENT) {
        throw sys_error("cannot stat");
    }
    std::string temp = path + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) throw sys_error("cannot create a file beside");
    auto drop = [&] { ::unlink(temp.c_str()); };
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto e = sys_error("cannot write");
            drop();
            throw e;
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd.release()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        auto e = sys_error("cannot write");
        drop();
        throw e;
    }
}

std::string trusted_directory(const std::string& path) { return trusted_path(path, true); }
std::string trusted_file(const std::string& path) { return trusted_path(path, false); }

}  // namespace common
