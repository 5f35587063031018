#include "vorlan/background.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <linux/close_range.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "common/fd.h"

namespace vorlan {
namespace {

// Reads exactly n bytes unless the other end closes first; returns the bytes read.
size_t read_full(int fd, void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, static_cast<char*>(buf) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Fixed-size records: each write is atomic on a pipe, whichever child writes first.
struct Report {
    int kind;
    int value;
};
constexpr int REPORT_PID = 1;
constexpr int REPORT_EXEC_FAILED = 2;
constexpr int REPORT_FORK_FAILED = 3;

void write_all(int fd, const void* buf, size_t n) {
    const char* p = static_cast<const char*>(buf);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

std::vector<std::string> background_arguments(const Options& o, int pid) {
    std::vector<std::string> args{"--pid",        std::to_string(pid), "--duration",        std::to_string(o.duration),
                                  "--store-path", o.store_path,        "--jfr-upload-mode", o.jfr_upload_mode,
                                  "--background-process"};
    if (o.cpu) args.push_back("--cpu");
    if (o.memory) args.push_back("--memory");
    if (o.native) args.push_back("--native");
    if (o.lock) args.push_back("--lock");
    return args;
}

std::string self_executable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) throw std::runtime_error(std::string("cannot resolve /proc/self/exe: ") + std::strerror(errno));
    return std::string(buf, static_cast<size_t>(n));
}

pid_t spawn_detached(const std::string& program, const std::vector<std::string>& args) {
    // Everything the children touch is prepared before fork: after it only async-signal-safe calls.
    std::vector<std::string> storage;
    storage.reserve(args.size() + 1);
    storage.push_back(program);
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    common::Fd report_read(fds[0]);
    common::Fd report_write(fds[1]);

    pid_t middle = ::fork();
    if (middle < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (middle == 0) {
        // The middle child starts the session and leaves at once, so the copy is re-parented and
        // never becomes a zombie of this process.
        ::setsid();
        pid_t copy = ::fork();
        if (copy < 0) {
            Report r{REPORT_FORK_FAILED, errno};
            write_all(fds[1], &r, sizeof r);
            ::_exit(1);
        }
        if (copy > 0) {
            Report r{REPORT_PID, copy};
            write_all(fds[1], &r, sizeof r);
            ::_exit(0);
        }
        sigset_t all;
        sigemptyset(&all);
        ::sigprocmask(SIG_SETMASK, &all, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::dup2(null_fd, 1);
            ::dup2(null_fd, 2);
            if (null_fd > 2) ::close(null_fd);
        }
        // Descriptors this process inherited or opened (the log file among them) stay here.
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        ::execv(argv[0], argv.data());
        Report r{REPORT_EXEC_FAILED, errno};
        write_all(fds[1], &r, sizeof r);
        ::_exit(127);
    }
    report_write.reset();

    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // Reports arrive in any order; end of file comes once exec has closed the copy's end.
    pid_t copy = -1;
    int failure = 0;
    bool fork_failed = false;
    Report r;
    while (read_full(report_read.get(), &r, sizeof r) == sizeof r) {
        if (r.kind == REPORT_PID) copy = r.value;
        if (r.kind == REPORT_EXEC_FAILED) failure = r.value;
        if (r.kind == REPORT_FORK_FAILED) failure = r.value, fork_failed = true;
    }
    if (failure != 0)
        throw std::runtime_error((fork_failed ? std::string("fork: ") : "cannot start " + program + ": ") +
                                 std::strerror(failure));
    if (copy <= 0) throw std::runtime_error("the background process could not be started");
    return copy;
}

}  // namespace vorlan
