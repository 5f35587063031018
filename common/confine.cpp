#include "common/confine.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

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
        case 0x62656570:  // configfs
        case EFIVARFS_MAGIC:
        case BINFMTFS_MAGIC:
        case PSTOREFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case HUGETLBFS_MAGIC:
        case NSFS_MAGIC:
        case 0x19800202:  // mqueue
        case 0x65735543:  // fusectl
        // A FUSE file system may be served by the target itself, holding any call on it.
        case 0x65735546:  // fuse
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
            // A second name of the file could lie outside the tree we were asked to hand over.
            if (!S_ISDIR(st.st_mode) && st.st_nlink > 1) {
                note(p, EMLINK);
                return;
            }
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

// A host file to copy into a target, with its status.
Fd open_host_source(const std::string& host_source, struct stat& st) {
    Fd src(open_regular(host_source, O_RDONLY));
    if (!src && errno == EINVAL) throw ConfineError("not a regular file: " + host_source);
    if (!src) fail("cannot open", host_source, errno);
    if (::fstat(src.get(), &st) != 0) fail("cannot stat", host_source, errno);
    if (!S_ISREG(st.st_mode)) throw ConfineError("not a regular file: " + host_source);
    return src;
}

// Copies src (whose status is st) into dst and gives dst its access and modification times.
void copy_contents(int src, const struct stat& st, const std::string& from, int dst, const std::string& to) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(src, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot read", from, errno);
        }
        if (n == 0) break;
        write_all(dst, buf, static_cast<size_t>(n), to);
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(dst, times) != 0) fail("cannot set times of", to, errno);
}

// Puts a new regular file under `name` in dir_fd: written in full under a temporary name, given
// exactly `mode`, then renamed over the old name. A live process may have the old file mapped
// (the agent's native library, a jar): truncating or rewriting it in place would drop the pages
// of every mapping, the process's private relocated copies included, so the old inode is never
// written. A link under the name is replaced, not followed; a directory there is refused.
template <typename Fill>
void replace_file(int dir_fd, const std::string& name, const std::string& shown, mode_t mode, Fill&& fill) {
    if (is_kernel_fs(dir_fd)) throw ConfineError("refusing to change files on a kernel file system: " + shown);
    uint64_t nonce = 0;
    std::string tmp;
    Fd fd;
    for (int attempt = 0; attempt < 16 && !fd; ++attempt) {
        if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) nonce ^= ::getpid() + attempt;
        tmp = fmt::format(".quenlo-new-{:016x}", nonce);
        fd.reset(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
        if (!fd && errno != EEXIST) fail("cannot create a new file for", shown, errno);
    }
    if (!fd) fail("cannot create a new file for", shown, EEXIST);
    try {
        if (::fchmod(fd.get(), mode & 07777) != 0) fail("cannot set mode of", shown, errno);
        fill(fd.get());
        if (::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) fail("cannot replace", shown, errno);
    } catch (...) {
        ::unlinkat(dir_fd, tmp.c_str(), 0);
        throw;
    }
}


}  // namespace

int reopen_regular(int path_fd, int flags) {
    struct stat st {};
    if (::fstat(path_fd, &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // The magic link reopens exactly the inode checked, whatever its path names meanwhile.
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    return ::open(self.c_str(), (flags & ~(O_CREAT | O_EXCL | O_PATH)) | O_CLOEXEC);
}

int open_regular(const std::string& path, int flags) {
    Fd at(::open(path.c_str(), O_PATH | O_CLOEXEC | (flags & O_NOFOLLOW)));
    if (!at) return -1;
    return reopen_regular(at.get(), flags & ~O_NOFOLLOW);
}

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

TargetRoot TargetRoot::duplicate() const {
    int fd = ::fcntl(root_fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) fail("cannot duplicate the descriptor of", description_, errno);
    return TargetRoot(fd, description_);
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
    replace_file(p.dir.get(), p.name, path, mode,
                 [&](int fd) { write_all(fd, data.data(), data.size(), path); });
}

int TargetRoot::open_for_read(const std::string& path, int flags) const {
    if (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) {
        errno = EINVAL;
        return -1;
    }
    // O_PATH and O_DIRECTORY opens never reach a driver; anything else is opened only as a
    // regular file.
    if (flags & (O_PATH | O_DIRECTORY)) return open_in_root(root_fd_, path, static_cast<uint64_t>(flags));
    Fd at(open_in_root(root_fd_, path, O_PATH | (flags & O_NOFOLLOW)));
    if (!at) return -1;
    return reopen_regular(at.get(), flags & ~O_NOFOLLOW);
}

std::string TargetRoot::read_file(const std::string& path, size_t max_bytes) const {
    Fd at(open_in_root(root_fd_, path, O_PATH));
    if (!at) fail("cannot open", path, errno);
    Fd fd(reopen_regular(at.get(), O_RDONLY | O_NONBLOCK));
    if (!fd && errno == EINVAL) throw ConfineError("not a regular file: " + path);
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
    struct stat st{};
    Fd src = open_host_source(host_source, st);
    Parent p = open_parent(root_fd_, path, true);
    if (!p.dir) fail("cannot open parent of", path, errno);
    replace_file(p.dir.get(), p.name, path, mode.value_or(st.st_mode & 0777),
                 [&](int dst) { copy_contents(src.get(), st, host_source, dst, path); });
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

namespace {

struct Trust {
    uid_t root_owner;  // owner of the root directory: a container's root user
    bool trusted(uid_t uid) const { return uid == 0 || uid == ::geteuid() || uid == root_owner; }
    // Whose links are followed: a link reaches wherever its owner aims it, with the tool's rights.
    static bool follows_link_of(uid_t uid) { return uid == 0 || uid == ::geteuid(); }
};

// The store directory test: someone else's directory on the way could swap what lies below it.
void check_trusted_dir(int fd, const Trust& trust, const std::string& shown) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) fail("cannot stat", shown, errno);
    if (!S_ISDIR(st.st_mode)) throw ConfineError("not a directory: " + shown);
    if (!trust.trusted(st.st_uid)) throw ConfineError("directory belongs to another user: " + shown);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        throw ConfineError("directory is writable by other users: " + shown);
}

void make_directory_at(int dir_fd, const std::string& name, mode_t mode, const std::string& shown) {
    if (is_kernel_fs(dir_fd)) throw ConfineError("refusing to create on a kernel file system: " + shown);
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) fail("cannot create", shown, errno);
}

// Removes the entry name of dir_fd without following links; false when it was missing.
bool remove_entry(int dir_fd, const std::string& name, const std::string& shown) {
    if (is_kernel_fs(dir_fd)) throw ConfineError("refusing to change files on a kernel file system: " + shown);
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return false;
        fail("cannot stat", shown, errno);
    }
    if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) fail("cannot open", shown, errno);
        if (int err = remove_below(sub.get(), st.st_dev, 0)) fail("cannot remove everything below", shown, err);
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) fail("cannot remove", shown, errno);
    } else if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
        fail("cannot remove", shown, errno);
    }
    return true;
}

void check_single_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        throw ConfineError("not a single file name: " + name);
}

// Symbolic links met on one walk before it gives up, as the kernel's own limit.
constexpr int MAX_LINKS = 40;

// The target of the link `name` in dir_fd when it belongs to a user whose links are followed.
// The link is opened first and its owner read from that descriptor, so a link swapped in after
// the check is never the one read.
std::string trusted_link_target(int dir_fd, const std::string& name, const std::string& shown) {
    Fd link(::openat(dir_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link) fail("cannot open", shown, errno);
    struct stat st{};
    if (::fstat(link.get(), &st) != 0) fail("cannot stat", shown, errno);
    if (!S_ISLNK(st.st_mode)) throw ConfineError("changed during the walk: " + shown);
    if (!Trust::follows_link_of(st.st_uid)) throw ConfineError("refusing to follow a link of another user: " + shown);
    char buf[PATH_MAX];
    ssize_t n = ::readlinkat(link.get(), "", buf, sizeof buf);
    if (n < 0) fail("cannot read link", shown, errno);
    if (static_cast<size_t>(n) >= sizeof buf) fail("cannot read link", shown, ENAMETOOLONG);
    return std::string(buf, static_cast<size_t>(n));
}

std::string shown_path(const std::vector<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += "/" + n;
    return s.empty() ? "/" : s;
}

// Walks `dirs` from the root, one held directory at a time, each checked before anything is made
// in it or looked up below it; returns the last one. Missing directories are made when `create`.
Fd walk_directories(int root_fd, const std::string& root_shown, const std::vector<std::string>& dirs,
                    const Trust& trust, bool create) {
    std::vector<Fd> held;  // the root, then each directory down to the current one
    std::vector<std::string> names;
    held.emplace_back(open_in_root(root_fd, ".", O_PATH | O_DIRECTORY));
    if (!held.back()) fail("cannot open", root_shown, errno);
    check_trusted_dir(held.back().get(), trust, "/");
    // Names still to walk; those from a link's target must exist (nothing is made through a link).
    std::deque<std::pair<std::string, bool>> todo;
    for (const auto& d : dirs) todo.emplace_back(d, create);
    int links = 0;
    while (!todo.empty()) {
        const auto [name, may_create] = std::move(todo.front());
        todo.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {  // only from a link's target; never above the root
            if (held.size() > 1) {
                held.pop_back();
                names.pop_back();
            }
            continue;
        }
        const int cur = held.back().get();
        names.push_back(name);
        const std::string shown = shown_path(names);
        struct stat st{};
        if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT || !may_create) fail("cannot open", shown, errno);
            make_directory_at(cur, name, 0755, shown);
            if (::fstatat(cur, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot stat", shown, errno);
        }
        if (S_ISLNK(st.st_mode)) {
            if (++links > MAX_LINKS) fail("cannot open", shown, ELOOP);
            const std::string target = trusted_link_target(cur, name, shown);
            names.pop_back();
            const auto parts = split_components(target);
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it, false);
            if (!target.empty() && target[0] == '/') {
                held.resize(1);
                names.clear();
            }
            continue;
        }
        Fd next(::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) fail("cannot open directory", shown, errno);
        check_trusted_dir(next.get(), trust, shown);
        held.push_back(std::move(next));
    }
    return std::move(held.back());
}

}  // namespace

HeldDirectory HeldDirectory::create(const TargetRoot& root, const std::string& path, Existing existing,
                                    std::optional<uid_t> owner, mode_t mode) {
    return walk(root, path, existing, owner, mode);
}

HeldDirectory HeldDirectory::open_existing(const TargetRoot& root, const std::string& path, std::optional<uid_t> owner) {
    return walk(root, path, std::nullopt, owner, 0);
}

HeldDirectory HeldDirectory::walk(const TargetRoot& root, const std::string& path, std::optional<Existing> existing,
                                  std::optional<uid_t> owner, mode_t mode) {
    const auto parts = split_components(path);
    if (parts.empty()) throw ConfineError("refusing to use the root itself: " + path);
    for (const auto& p : parts)
        if (p == "." || p == "..") throw ConfineError("path must not hold . or ..: " + path);
    const bool create = existing.has_value();

    struct stat st{};
    {
        Fd top(open_in_root(root.root_fd_, ".", O_PATH | O_DIRECTORY));
        if (!top || ::fstat(top.get(), &st) != 0) fail("cannot open", root.description_, errno);
    }
    const Trust trust{st.st_uid};
    Fd parent = walk_directories(root.root_fd_, root.description_, {parts.begin(), parts.end() - 1}, trust, create);

    const std::string& name = parts.back();
    const std::string shown = "/" + join(parts, parts.size());
    auto kept = [&](const struct stat& s) {
        return S_ISDIR(s.st_mode) && (trust.trusted(s.st_uid) || (owner && s.st_uid == *owner)) &&
               !((s.st_mode & (S_IWGRP | S_IWOTH)) && !(s.st_mode & S_ISVTX));
    };
    bool present = ::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!present && errno != ENOENT) fail("cannot stat", shown, errno);
    bool fresh = false;
    if (present && (existing == Existing::REPLACE || !kept(st))) {
        if (existing != Existing::REPLACE && existing != Existing::KEEP_OR_REPLACE)
            throw ConfineError("not a directory of the tool or the target's user: " + shown);
        struct stat in{};
        if (::fstat(parent.get(), &in) != 0) fail("cannot stat", shown, errno);
        // In a directory others may write, what holds the name may be someone else's work.
        if ((in.st_mode & (S_IWGRP | S_IWOTH)) && !trust.trusted(st.st_uid))
            throw ConfineError("refusing to remove another user's entry: " + shown);
        remove_entry(parent.get(), name, shown);
        present = false;
    }
    if (!present) {
        if (!create) fail("cannot open", shown, ENOENT);
        if (is_kernel_fs(parent.get())) throw ConfineError("refusing to create on a kernel file system: " + shown);
        if (::mkdirat(parent.get(), name.c_str(), mode) != 0) fail("cannot create", shown, errno);
        fresh = true;
    }
    Fd leaf(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!leaf) fail("cannot open directory", shown, errno);
    if (::fstat(leaf.get(), &st) != 0) fail("cannot stat", shown, errno);
    if (fresh) {
        if (st.st_uid != ::geteuid()) throw ConfineError("directory was replaced: " + shown);
        if (::fchmod(leaf.get(), mode & 07777) != 0) fail("cannot set mode of", shown, errno);
    } else if (!kept(st)) {
        throw ConfineError("not a directory of the tool or the target's user: " + shown);
    }
    const int fd = leaf.release();
    return HeldDirectory(TargetRoot(fd, shown), std::move(parent), name, shown, st.st_dev, st.st_ino);
}

std::string HeldDirectory::file_path(const std::string& name) const { return child_path(path_, name.c_str()); }

void HeldDirectory::write_file(const std::string& name, const std::string& data, mode_t mode) const {
    check_single_name(name);
    const std::string shown = file_path(name);
    replace_file(fd(), name, shown, mode, [&](int fd) { write_all(fd, data.data(), data.size(), shown); });
}

void HeldDirectory::copy_file_in(const std::string& host_source, const std::string& name,
                                 std::optional<mode_t> mode) const {
    check_single_name(name);
    const std::string shown = file_path(name);
    struct stat st{};
    Fd src = open_host_source(host_source, st);
    replace_file(fd(), name, shown, mode.value_or(st.st_mode & 0777),
                 [&](int dst) { copy_contents(src.get(), st, host_source, dst, shown); });
}

Fd HeldDirectory::create_file(const std::string& name, mode_t mode) const {
    check_single_name(name);
    const std::string shown = file_path(name);
    Fd out;
    replace_file(fd(), name, shown, mode, [&](int fd) {
        out.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!out) fail("cannot open", shown, errno);
    });
    return out;
}

std::vector<std::string> HeldDirectory::list() const {
    std::vector<std::string> names;
    int err = for_each_entry(fd(), [&](const std::string& name) { names.push_back(name); });
    if (err) fail("cannot list", path_, err);
    return names;
}

bool HeldDirectory::removed() const {
    struct stat st{};
    return ::fstat(fd(), &st) != 0 || st.st_nlink == 0;
}

std::optional<int64_t> HeldDirectory::file_size(const std::string& name) const {
    check_single_name(name);
    struct stat st{};
    if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int64_t>(st.st_size);
}

Fd HeldDirectory::open_file(const std::string& name) const {
    check_single_name(name);
    const std::string shown = file_path(name);
    Fd path_fd(::openat(fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!path_fd) fail("cannot open", shown, errno);
    struct stat st{};
    if (::fstat(path_fd.get(), &st) != 0) fail("cannot stat", shown, errno);
    if (!S_ISREG(st.st_mode)) throw ConfineError("not a regular file: " + shown);
    // A second name may make it another user's file that the directory's owner linked in.
    if (st.st_nlink > 1) throw ConfineError("file has other hard links: " + shown);
    // Reopening the checked inode itself: no second lookup that a swap could steer to a device.
    Fd fd(::open(("/proc/self/fd/" + std::to_string(path_fd.get())).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) fail("cannot open", shown, errno);
    return fd;
}

bool HeldDirectory::remove(const std::string& name) const {
    check_single_name(name);
    return remove_entry(fd(), name, file_path(name));
}

void HeldDirectory::remove() {
    if (!parent_) return;
    int err = remove_below(fd(), dev_, 0);
    struct stat st{};
    // Only the name that still is our directory goes; whatever was put in its place stays.
    if (::fstatat(parent_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_) {
        if (::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !err) err = errno;
    }
    parent_.reset();
    if (err) fail("cannot remove", path_, err);
}

void HeldDirectory::hand_file(const std::string& name, uid_t uid, gid_t gid) const {
    check_single_name(name);
    const std::string shown = file_path(name);
    if (is_kernel_fs(fd())) throw ConfineError("refusing to change files on a kernel file system: " + shown);
    // O_PATH first: whatever holds the name is looked at before anything could open a device.
    Fd fd(::openat(this->fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno == ENOENT)
        fd.reset(::openat(this->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) fail("cannot open", shown, errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) fail("cannot stat", shown, errno);
    if (!S_ISREG(st.st_mode)) throw ConfineError("not a regular file: " + shown);
    if (st.st_nlink > 1) throw ConfineError("file has other hard links: " + shown);
    if (::fchownat(fd.get(), "", uid, gid, AT_EMPTY_PATH) != 0) fail("cannot chown", shown, errno);
}

size_t HeldDirectory::chown_tree(uid_t uid, gid_t gid) const {
    if (is_kernel_fs(fd())) throw ConfineError("refusing to change files on a kernel file system: " + path_);
    if (::fchown(fd(), uid, gid) != 0) fail("cannot chown", path_, errno);
    struct stat st{};
    if (::fstat(fd(), &st) != 0) fail("cannot stat", path_, errno);
    size_t failures = 0;
    chown_below(fd(), st.st_dev, path_, uid, gid, 0, failures, get_logger("utils"));
    return failures;
}

}  // namespace common
