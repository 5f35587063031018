#pragma once
// Owning file descriptor: closed on destruction, move-only.

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

namespace common {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// Reads from `fd` to its end and appends to `out`: a regular file in one read of its size, other
// files (pipes, procfs) in growing steps. False on a read error (errno tells; EFBIG when more
// than `max_bytes` came), with what was read so far appended.
bool read_all(int fd, std::string& out, size_t max_bytes = SIZE_MAX);

// A host file's whole content, or nothing (errno tells why). Not for files inside a target's
// root: those go through TargetRoot.
std::optional<std::string> read_host_file(const std::string& path);

}  // namespace common
