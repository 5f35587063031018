#include "common/confine.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/fd.h"
#include "common/logging.h"
#include "common/proc_utils.h"

namespace common {
namespace {

// Deeper trees are left alone rather than risking the stack on a hostile nesting.
constexpr int MAX_DEPTH = 512;

[[noreturn]] void fail(const std::string& what, const std::string& path, int err) {
    throw ConfineError(what + " " + path + ": " + std::strerror(err));
}

std::vector<std::string> split_components(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        auto e = path.find('/', i);
        if (e == std::string::npos) e = path.size();
        if (e > i) parts.push_back(path.substr(i, e - i));
        i = e + 1;
    }
    return parts;
}

std::string join(const std::vector<std::string>& parts, size_t count) {
    std::string s;
    for (size_t i = 0; i < count; ++i) {
        if (i) s += '/';
        s += parts[i];
    }
    return s.empty() ? "." : s;
}

// Opens rel (relative or absolute, as the target sees it) below root without leaving it.
int open_in_root(int root_fd, const std::string& rel, uint64_t flags, mode_t mode = 0) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    const char* p = rel.empty() ? "." : rel.c_str();
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, root_fd, p, &how, sizeof how);
        // The kernel asks for a retry when a rename raced the lookup.
        if (fd < 0 && errno == EAGAIN && attempt < 16) continue;
        return static_cast<int>(fd);
    }
}

// Pseudo file systems whose files act on the kernel, possibly the host's: never written,
// chowned or removed into, whatever a symlink in the target says.
bool is_kernel_fs(int fd) {
    struct statfs sf{};
    if (::fstatfs(fd, &sf) != 0) return true;
    switch (static_cast<unsigned long>(sf.f_type)) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case SECURITYFS_MAGIC:
        case TRACEFS_MAGIC:
        case BPF_FS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

// The directory that holds path's last component, and that component.
struct Parent {
    Fd dir;
    std::string name;
};

// nullopt-like: dir is invalid with errno set when the parent cannot be opened.
Parent open_parent(int root_fd, const std::string& path, bool for_change) {
    auto parts = split_components(path);
    if (parts.empty()) throw ConfineError("refusing to operate on the root itself: " + path);
    const std::string& last = parts.back();
    if (last == "." || last == "..") throw ConfineError("path must end in a name: " + path);
    Parent p;
    p.name = last;
    p.dir.reset(open_in_root(root_fd, join(parts, parts.size() - 1), O_PATH | O_DIRECTORY));
    if (p.dir && for_change && is_kernel_fs(p.dir.get()))
        throw ConfineError("refusing to change files on a kernel file system: " + path);
    return p;
}

bool missing(int err) { return err == ENOENT || err == ENOTDIR; }

std::string child_path(const std::string& dir, const char* name) {
    return dir.empty() || dir.back() != '/' ? dir + "/" + name : dir + name;
}

// Calls fn(name) for every entry of the directory; returns 0 or the errno of listing it.
template <typename Fn>
int for_each_entry(int dir_fd, Fn&& fn) {
    int dup_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup_fd < 0) return errno;
    DIR* d = ::fdopendir(dup_fd);
    if (!d) {
        int e = errno;
        ::close(dup_fd);
        return e;
    }
    std::vector<std::string> entries;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) entries.emplace_back(e->d_name);
        errno = 0;
    }
    int err = errno;
    ::closedir(d);
    for (auto& name : entries) fn(name);
    return err;
}

void chown_below(int dir_fd, dev_t dev, const std::string& shown, uid_t uid, gid_t gid, int depth, size_t& failures,
                 const Logger& log) {
    auto note = [&](const std::string& p, int err) {
        ++failures;
        log->debug("Failed to chown {}: {}", p, std::strerror(err));
    };
    int err = for_each_entry(dir_fd, [&](const std::string& name) {
            std::string p = child_path(shown, name.c_str());
            struct stat st{};
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                note(p, errno);
                return;
            }
            if (st.st_dev != dev) return;  // a mount inside the tree (or its root) is not ours to hand over
            if (::fchownat(dir_fd, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0) {
                note(p, errno);
                return;
            }
            if (!S_ISDIR(st.st_mode)) return;
            if (depth >= MAX_DEPTH) {
                note(p, ELOOP);
                return;
            }
            Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub) {
                note(p, errno);
                return;
            }
            chown_below(sub.get(), dev, p, uid, gid, depth + 1, failures, log);
        });
    if (err) note(shown, err);
}

// Removes everything inside dir_fd; returns the first failure (0 when none).
int remove_below(int dir_fd, dev_t dev, int depth) {
    int first = 0;
    int err = for_each_entry(dir_fd, [&](const std::string& name) {
            struct stat st{};
            if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT && !first) first = errno;
                return;
            }
            if (S_ISDIR(st.st_mode)) {
                if (st.st_dev != dev) {
                    if (!first) first = EXDEV;
                    return;
                }
                if (depth >= MAX_DEPTH) {
                    if (!first) first = ELOOP;
                    return;
                }
                Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub) {
                    if (!first) first = errno;
                    return;
                }
                int e = remove_below(sub.get(), dev, depth + 1);
                if (e && !first) first = e;
                if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) first = errno;
            } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT && !first) {
                first = errno;
            }
        });
    return first ? first : err;
}

// Opens (creating when missing) a regular file below parent for writing, refusing links,
// devices and FIFOs. The file is truncated and given exactly `mode`.
Fd open_for_write(const Parent& p, const std::string& path, mode_t mode) {
    struct stat st{};
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        throw ConfineError("not a regular file: " + path);
    // O_NONBLOCK: a FIFO swapped in after the check must not block the open.
    Fd fd(::openat(p.dir.get(), p.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode & 07777));
    if (!fd) fail("cannot open", path, errno);
    if (::fstat(fd.get(), &st) != 0) fail("cannot stat", path, errno);
    if (!S_ISREG(st.st_mode)) throw ConfineError("not a regular file: " + path);
    // The parent was checked; the file itself may be a kernel file bound onto the tree.
    if (is_kernel_fs(fd.get())) throw ConfineError("refusing to change files on a kernel file system: " + path);
    // A second name for the file could sit outside the tree we were asked to write.
    if (st.st_nlink > 1) throw ConfineError("file has other hard links: " + path);
    int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    if (::ftruncate(fd.get(), 0) != 0) fail("cannot truncate", path, errno);
    if (::fchmod(fd.get(), mode & 07777) != 0) fail("cannot set mode of", path, errno);
    return fd;
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write", path, errno);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

}  // namespace

TargetRoot TargetRoot::for_pid(int pid) {
    std::string p = host_path("/proc/" + std::to_string(pid) + "/root");
    // Following the magic link here is the point: it is the target's root.
    int fd = ::open(p.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open target root", p, errno);
    return TargetRoot(fd, p);
}

TargetRoot TargetRoot::at(const std::string& host_dir) {
    int fd = ::open(host_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("cannot open root directory", host_dir, errno);
    return TargetRoot(fd, host_dir);
}

TargetRoot::TargetRoot(TargetRoot&& o) noexcept : root_fd_(o.root_fd_), description_(std::move(o.description_)) {
    o.root_fd_ = -1;
}

TargetRoot& TargetRoot::operator=(TargetRoot&& o) noexcept {
    if (this != &o) {
        if (root_fd_ >= 0) ::close(root_fd_);
        root_fd_ = o.root_fd_;
        description_ = std::move(o.description_);
        o.root_fd_ = -1;
    }
    return *this;
}

TargetRoot::~TargetRoot() {
    if (root_fd_ >= 0) ::close(root_fd_);
}

bool TargetRoot::exists(const std::string& path) const {
    if (split_components(path).empty()) return true;
    try {
        Parent p = open_parent(root_fd_, path, false);
        struct stat st{};
        return p.dir && ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    } catch (const ConfineError&) {
        Fd fd(open_in_root(root_fd_, path, O_PATH));
        return static_cast<bool>(fd);
    }
}

bool TargetRoot::is_directory(const std::string& path) const {
    if (split_components(path).empty()) return true;
    try {
        Parent p = open_parent(root_fd_, path, false);
        struct stat st{};
        return p.dir && ::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    } catch (const ConfineError&) {
        Fd fd(open_in_root(root_fd_, path, O_PATH | O_DIRECTORY));
        return static_cast<bool>(fd);
    }
}

void TargetRoot::make_directories(const std::string& path, mode_t mode) const {
    auto parts = split_components(path);
    Fd cur(open_in_root(root_fd_, ".", O_PATH | O_DIRECTORY));
    if (!cur) fail("cannot open", description_, errno);
    // Each prefix is resolved again from the root, so links met on the way stay inside it.
    for (size_t i = 1; i <= parts.size(); ++i) {
        const std::string prefix = join(parts, i);
        Fd next(open_in_root(root_fd_, prefix, O_PATH | O_DIRECTORY));
        if (!next && errno == ENOENT) {
            const std::string& name = parts[i - 1];
            if (name == "." || name == "..") fail("cannot create", path, ENOENT);
            if (is_kernel_fs(cur.get())) throw ConfineError("refusing to create on a kernel file system: " + path);
            if (::mkdirat(cur.get(), name.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create", "/" + prefix, errno);
            next.reset(open_in_root(root_fd_, prefix, O_PATH | O_DIRECTORY));
        }
        if (!next) fail("cannot open", "/" + prefix, errno);
        cur = std::move(next);
    }
}

void TargetRoot::write_file(const std::string& path, const std::string& data, mode_t mode) const {
    Parent p = open_parent(root_fd_, path, true);
    if (!p.dir) fail("cannot open parent of", path, errno);
    Fd fd = open_for_write(p, path, mode);
    write_all(fd.get(), data.data(), data.size(), path);
}

int TargetRoot::open_for_read(const std::string& path, int flags) const {
    if (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) {
        errno = EINVAL;
        return -1;
    }
    return open_in_root(root_fd_, path, static_cast<uint64_t>(flags));
}

std::string TargetRoot::read_file(const std::string& path, size_t max_bytes) const {
    Fd fd(open_in_root(root_fd_, path, O_RDONLY | O_NONBLOCK));
    if (!fd) fail("cannot open", path, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) fail("cannot stat", path, errno);
    if (!S_ISREG(st.st_mode)) throw ConfineError("not a regular file: " + path);
    std::string out;
    if (!read_all(fd.get(), out, max_bytes)) {
        if (errno == EFBIG) throw ConfineError("file too large: " + path);
        fail("cannot read", path, errno);
    }
    return out;
}

void TargetRoot::copy_file_in(const std::string& host_source, const std::string& path, std::optional<mode_t> mode) const {
    Fd src(::open(host_source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!src) fail("cannot open", host_source, errno);
    struct stat st{};
    if (::fstat(src.get(), &st) != 0) fail("cannot stat", host_source, errno);
    if (!S_ISREG(st.st_mode)) throw ConfineError("not a regular file: " + host_source);

    Parent p = open_parent(root_fd_, path, true);
    if (!p.dir) fail("cannot open parent of", path, errno);
    Fd dst = open_for_write(p, path, mode.value_or(st.st_mode & 0777));

    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(src.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", host_source, errno);
        }
        if (n == 0) break;
        write_all(dst.get(), buf, static_cast<size_t>(n), path);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst.get(), times) != 0) fail("cannot set times of", path, errno);
}

size_t TargetRoot::chown_tree(const std::string& path, uid_t uid, gid_t gid) const {
    auto log = get_logger("utils");
    Fd top;
    if (split_components(path).empty()) {
        top.reset(open_in_root(root_fd_, ".", O_RDONLY | O_DIRECTORY));
        if (!top) fail("cannot open", path, errno);
    } else {
        Parent p = open_parent(root_fd_, path, true);
        if (!p.dir) fail("cannot open parent of", path, errno);
        struct stat st{};
        if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot stat", path, errno);
        if (!S_ISDIR(st.st_mode)) {
            // A file or a link: the entry itself changes owner (a link's target is untouched),
            // unless it is a kernel file bound onto the tree.
            Fd entry(::openat(p.dir.get(), p.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!entry) fail("cannot open", path, errno);
            if (is_kernel_fs(entry.get())) throw ConfineError("refusing to change files on a kernel file system: " + path);
            if (::fchownat(entry.get(), "", uid, gid, AT_EMPTY_PATH) != 0) fail("cannot chown", path, errno);
            return 0;
        }
        top.reset(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!top) fail("cannot open", path, errno);
    }
    if (is_kernel_fs(top.get())) throw ConfineError("refusing to change files on a kernel file system: " + path);
    if (::fchown(top.get(), uid, gid) != 0) fail("cannot chown", path, errno);
    struct stat st{};
    if (::fstat(top.get(), &st) != 0) fail("cannot stat", path, errno);
    size_t failures = 0;
    chown_below(top.get(), st.st_dev, path, uid, gid, 0, failures, log);
    return failures;
}

void TargetRoot::remove_tree(const std::string& path) const {
    Parent p = open_parent(root_fd_, path, true);
    if (!p.dir) {
        if (missing(errno)) return;
        fail("cannot open parent of", path, errno);
    }
    struct stat st{};
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail("cannot stat", path, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(p.dir.get(), p.name.c_str(), 0) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
        return;
    }
    Fd dir(::openat(p.dir.get(), p.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) fail("cannot open", path, errno);
    int err = remove_below(dir.get(), st.st_dev, 0);
    if (err) fail("cannot remove everything below", path, err);
    if (::unlinkat(p.dir.get(), p.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("cannot remove", path, errno);
}

}  // namespace common
