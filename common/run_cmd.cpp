/*
 * Starts a program with fork and exec and collects what it writes. run_cmd prepares the arguments,
 * environment and pipes before the fork, because exec_child may only make async-signal-safe calls,
 * and a third pipe carries the errno of a failed start back. One poll loop then reads both streams
 * and watches for the exit through a pidfd, or through waitpid where no pidfd can be had. The
 * loop's limits are deadline, which leads to a kill, and drain_until, after which silent pipes are
 * given up.
 */
#include "common/run_cmd.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include <fcntl.h>

#include <fmt/format.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utf8proc.h>

#include "common/fd.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

// Output that descendants keep writing after the program itself ended is not waited for longer
// than this; a daemon that inherited the pipes would otherwise hold the caller forever.
constexpr auto EXIT_DRAIN = std::chrono::seconds(1);
// After a kill, how long escaped descendants may still hold the pipes.
constexpr auto KILL_DRAIN = std::chrono::seconds(2);

pid_t wait_child(pid_t pid, int* status, int flags) {
    for (;;) {
        pid_t r = ::waitpid(pid, status, flags);
        if (r >= 0 || errno != EINTR) return r;
    }
}

// Follows the shell's convention: a program ended by SIGKILL (9) gives 137.
int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void exec_child(char* const* argv, char* const* envp, pid_t parent, int in_fd, int out_fd, int err_fd,
                             int report_fd) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no death signal; the changed parent pid
    // reveals that case.
    if (::getppid() != parent) ::_exit(127);

    // The caller may block or ignore signals; the program starts with defaults.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Exec keeps ignored signals ignored, so each is reset here; the calls for SIGKILL and SIGSTOP
    // fail and change nothing.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);

    int fds[3] = {in_fd, out_fd, err_fd};
    for (int target = 0; target < 3; ++target) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the flag is
        // cleared directly.
        if (fds[target] == target) {
            ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(fds[target], target) < 0) {
            int e = errno;
            [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
            ::_exit(127);
        }
    }
#ifdef SYS_close_range
    // Descriptors other threads opened without O_CLOEXEC must not leak into the program.
    ::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */);
#endif
    ::execvpe(argv[0], argv, envp);
    // Reached only when exec failed. The report pipe is still open, since close-on-exec acts only
    // on a successful exec.
    int e = errno;
    [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
}

bool is_credential_variable(std::string_view entry) {
    // Only the name is searched: DB_PASSWORD=x is dropped, NOTE=PASSWORD stays.
    std::string_view name = entry.substr(0, entry.find('='));
    for (std::string_view word : {"ACCESS_KEY", "SECRET", "SECURITY_TOKEN", "PASSWORD"})
        if (name.find(word) != std::string_view::npos) return true;
    return false;
}

CmdResult start_failure(const std::string& program, int err) {
    CmdResult r;
    r.code = -1;
    r.err = program + ": " + std::strerror(err);
    return r;
}

}  // namespace

// There is no quoting: echo 'a b' becomes three arguments, quotes included. Blank text gives an
// empty list, which the other overload answers with code -1.
CmdResult run_cmd(const std::string& command, std::optional<double> timeout_seconds, size_t max_output) {
    std::vector<std::string> argv;
    size_t i = 0;
    constexpr std::string_view ws = " \t\n\r\f\v";
    std::string_view s = command;
    while (i < s.size()) {
        auto b = s.find_first_not_of(ws, i);
        if (b == std::string_view::npos) break;
        auto e = s.find_first_of(ws, b);
        if (e == std::string_view::npos) e = s.size();
        argv.emplace_back(s.substr(b, e - b));
        i = e;
    }
    return run_cmd(argv, timeout_seconds, max_output);
}

CmdResult run_cmd(const std::vector<std::string>& args, std::optional<double> timeout_seconds, size_t max_output) {
    if (args.empty() || args[0].empty()) return start_failure("''", ENOENT);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // Programs get the tool's environment without its credentials (jattach enters targets).
    std::vector<char*> envp;
    for (char** e = environ; e && *e; ++e)
        if (!is_credential_variable(*e)) envp.push_back(*e);
    envp.push_back(nullptr);

    Fd dev_null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    int out_p[2], err_p[2], rep_p[2];
    if (::pipe2(out_p, O_CLOEXEC) < 0) return start_failure(args[0], errno);
    Fd out_r(out_p[0]), out_w(out_p[1]);
    if (::pipe2(err_p, O_CLOEXEC) < 0) return start_failure(args[0], errno);
    Fd err_r(err_p[0]), err_w(err_p[1]);
    if (::pipe2(rep_p, O_CLOEXEC) < 0) return start_failure(args[0], errno);
    Fd rep_r(rep_p[0]), rep_w(rep_p[1]);
    if (!dev_null) return start_failure("/dev/null", errno);

    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return start_failure(args[0], errno);
    if (pid == 0) exec_child(argv.data(), envp.data(), parent, dev_null.get(), out_w.get(), err_w.get(), rep_w.get());

    // Also set here, so a kill of the group cannot race the child's own setpgid.
    ::setpgid(pid, pid);
    // The parent must close its write ends, or the reads below would never see end of file.
    out_w.reset();
    err_w.reset();
    rep_w.reset();
    dev_null.reset();

    // A successful exec closes the report pipe, so the read returns 0 bytes; a whole int means the
    // program did not start. Either way the read waits until the child has passed that point.
    int exec_errno = 0;
    ssize_t n;
    do {
        n = ::read(rep_r.get(), &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
        int status;
        wait_child(pid, &status, 0);
        return start_failure(args[0], exec_errno);
    }
    rep_r.reset();

    const auto start = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (timeout_seconds)
        deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout_seconds));
    std::optional<Clock::time_point> drain_until;  // set once the program ended or was killed

    // A pidfd becomes readable when the process ends, so one poll can wait for output and exit
    // together.
    Fd pidfd(pidfd_open(pid));
    bool reaped = false;
    int status = 0;
    CmdResult result;
    std::string out_bytes, err_bytes;
    char buf[65536];

    bool too_large = false;
    auto kill_group = [&] {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        if (!too_large) result.timed_out = true;
        // Cleared so that the deadline triggers one kill only; drain_until limits the waiting from
        // here.
        deadline.reset();
        drain_until = Clock::now() + KILL_DRAIN;
    };

    while (out_r || err_r || !reaped) {
        if (!out_r && !err_r && !pidfd) {
            // Without a pidfd the exit can only be awaited by waitpid.
            if (!deadline) {
                wait_child(pid, &status, 0);
                reaped = true;
                break;
            }
            if (wait_child(pid, &status, WNOHANG) == pid) {
                reaped = true;
                break;
            }
            if (Clock::now() >= *deadline) {
                // This clears deadline, so the next round blocks in waitpid until the killed
                // program is reaped.
                kill_group();
                continue;
            }
            ::usleep(10000);
            continue;
        }

        pollfd pfds[3];
        int nfds = 0;
        int out_i = -1, err_i = -1, pid_i = -1;
        if (out_r) { out_i = nfds; pfds[nfds++] = {out_r.get(), POLLIN, 0}; }
        if (err_r) { err_i = nfds; pfds[nfds++] = {err_r.get(), POLLIN, 0}; }
        if (pidfd && !reaped) { pid_i = nfds; pfds[nfds++] = {pidfd.get(), POLLIN, 0}; }

        int wait_ms = -1;
        auto now = Clock::now();
        std::optional<Clock::time_point> limit = deadline;
        if (drain_until && (!limit || *drain_until < *limit)) limit = drain_until;
        if (limit) {
            // The cast rounds down, so 1 ms is added: with 0.4 ms left, poll waits 1 ms instead of
            // spinning on 0. The cap of 60000 keeps the value within int; a longer wait just takes
            // more rounds.
            auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*limit - now).count();
            wait_ms = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms + 1, 60000));
        }
        int pr = ::poll(pfds, nfds, wait_ms);
        if (pr < 0 && errno != EINTR) break;
        now = Clock::now();
        if (pr <= 0) {
            if (deadline && now >= *deadline) {
                kill_group();
            } else if (drain_until && now >= *drain_until) {
                // Descendants still hold the pipes: stop reading, the program itself is done.
                out_r.reset();
                err_r.reset();
                if (!reaped) {
                    wait_child(pid, &status, 0);
                    reaped = true;
                }
            }
            continue;
        }
        // Reads at most 65536 bytes per round. A hang-up can arrive with data still in the pipe,
        // so the descriptor is closed only once read returns 0 or a real error.
        auto drain = [&](int idx, Fd& fd, std::string& sink) {
            if (idx < 0 || !(pfds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(fd.get(), buf, sizeof buf);
            if (got > 0) sink.append(buf, static_cast<size_t>(got));
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) fd.reset();
        };
        drain(out_i, out_r, out_bytes);
        drain(err_i, err_r, err_bytes);
        // Checked after appending, so the buffers can pass max_output by up to two reads, 131072
        // bytes.
        if (!too_large && out_bytes.size() + err_bytes.size() > max_output) {
            // A flood ends the program: its group is killed and nothing more is read.
            too_large = true;
            kill_group();
            out_r.reset();
            err_r.reset();
        }
        if (pid_i >= 0 && (pfds[pid_i].revents & POLLIN)) {
            if (wait_child(pid, &status, WNOHANG) == pid) {
                reaped = true;
                pidfd.reset();
                if (!drain_until) drain_until = Clock::now() + EXIT_DRAIN;
            }
        }
    }
    // A failed poll leaves the loop before the program is reaped, and status is needed below.
    if (!reaped) wait_child(pid, &status, 0);

    result.code = exit_code(status);
    // The program itself may have exited with 0 while descendants held the pipes past the
    // deadline; the time-out is then reported as 128 + 9 = 137.
    if (result.timed_out && result.code == 0) result.code = 128 + SIGKILL;
    if (too_large) {
        if (result.code == 0) result.code = 128 + SIGKILL;
        result.out.clear();
        result.err = fmt::format("{}: output larger than {} bytes", args[0], max_output);
        return result;
    }
    // Converted only now, since one read may end in the middle of a multi-byte character.
    result.out = sanitize_utf8(strip(out_bytes));
    result.err = sanitize_utf8(err_bytes);
    return result;
}

}  // namespace common
