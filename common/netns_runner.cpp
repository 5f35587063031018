/*
 * Talks to an agent over HTTP or telnet from inside another process's network namespace. Since
 * setns moves the thread that calls it, run_in_netns forks a child that enters the namespace, does
 * the work and sends one record back through a pipe, while the parent reads it and reaps the
 * child. Work in the child reports failure by a bool and an error text, which the public callers
 * turn into NetnsError. _setns_by_path and _execute_telnet_command do without the fork and act in
 * the calling thread.
 */
#include "common/netns_runner.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/arthas_agent.h"
#include "common/fd.h"
#include "common/logging.h"
#include "common/proc_utils.h"

namespace common {
namespace {

using Clock = std::chrono::steady_clock;

int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A passed deadline gives 0, because a negative time-out would make poll wait forever. The cap
    // of 1 << 30 ms, about 12 days, keeps the value within int.
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

Clock::time_point deadline_after(double seconds) {
    // Converting through microseconds keeps fractions: 0.25 s becomes 250000.
    return Clock::now() + std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

std::string net_ns_path(int pid) { return host_path("/proc/" + std::to_string(pid) + "/ns/net"); }

std::string errno_text(int err) { return std::strerror(err); }

// Never throws: runs in the child.
bool setns_to(const std::string& path, std::string& error) noexcept {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "Failed to setns for " + path + ": " + errno_text(errno);
        return false;
    }
    // Type 0 accepts a namespace of whatever kind; the path is what makes it the network one.
    int rc = setns(fd, 0);
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    if (rc != 0) {
        error = "Failed to setns for " + path + ": " + errno_text(err);
        return false;
    }
    return true;
}

bool connect_with_deadline(const std::string& host, const std::string& port_text, Clock::time_point deadline,
                           Fd& sock, std::string& error) noexcept {
    std::optional<uint16_t> parsed = arthas::parse_port(port_text);
    if (!parsed) {
        error = "invalid port '" + port_text + "'";
        return false;
    }
    uint16_t port = *parsed;
    sockaddr_storage addr{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    // inet_pton takes literal addresses only, so a name such as "localhost" is refused and no
    // lookup takes place. v4 and v6 overlay the same storage; len tells connect which form was
    // filled in.
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        len = sizeof *v4;
    } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        len = sizeof *v6;
    } else {
        error = "invalid host address '" + host + "'";
        return false;
    }
    // Non-blocking, so that connect, send and read return at once and the waiting is done in poll,
    // where the deadline applies.
    sock.reset(socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (sock.get() < 0) {
        error = "socket: " + errno_text(errno);
        return false;
    }
    if (connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0) return true;
    if (errno != EINPROGRESS) {
        error = "connect to " + host + ":" + port_text + ": " + errno_text(errno);
        return false;
    }
    pollfd p{sock.get(), POLLOUT, 0};
    for (;;) {
        // The remaining time is worked out again after a signal, so interruptions cannot stretch
        // the deadline.
        int rc = poll(&p, 1, millis_left(deadline));
        if (rc < 0 && errno == EINTR) continue;
        if (rc == 0) {
            error = "connect to " + host + ":" + port_text + ": timed out";
            return false;
        }
        break;
    }
    // Writable means only that the attempt has ended. SO_ERROR tells how, for example with
    // ECONNREFUSED.
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (soerr != 0) {
        error = "connect to " + host + ":" + port_text + ": " + errno_text(soerr);
        return false;
    }
    return true;
}

// 1048576 bytes: bounds what a peer that never shows a prompt can make us buffer.
constexpr size_t MAX_BANNER_BYTES = size_t{1} << 20;

// More means bytes were appended and the caller decides whether to go on. The other values end the
// reading, and what was gathered earlier stays in the buffer.
enum class ReadStatus { More, Closed, TimedOut, Error, TooLarge };

// Reads what is there (waiting until the deadline); TooLarge once `into` holds `limit` bytes.
ReadStatus read_some(int fd, std::string& into, Clock::time_point deadline, size_t limit) noexcept {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        // Must come before the read: at the limit the read size would be 0, and its result of 0
        // would pass for a closed connection.
        if (into.size() >= limit) return ReadStatus::TooLarge;
        int left = millis_left(deadline);
        // Tested even when data is waiting, so a peer that keeps sending cannot hold the caller
        // past the deadline.
        if (left == 0) return ReadStatus::TimedOut;
        int rc = poll(&p, 1, left);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) return ReadStatus::Error;
        if (rc == 0) return ReadStatus::TimedOut;
        char buf[16384];
        // With a limit of 20000 and 16384 bytes already held, at most 3616 are read.
        ssize_t n = read(fd, buf, std::min(sizeof buf, limit - into.size()));  // sockets and pipes alike
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return ReadStatus::Error;
        if (n == 0) return ReadStatus::Closed;
        into.append(buf, static_cast<size_t>(n));
        return ReadStatus::More;
    }
}

bool send_all(int fd, const std::string& data, Clock::time_point deadline, std::string& error) noexcept {
    size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; otherwise SIGPIPE could end the
        // process. A partial send advances `sent` and the loop continues with the rest.
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, millis_left(deadline)) > 0) continue;
            error = "sending the command timed out";
            return false;
        }
        error = "send: " + errno_text(errno);
        return false;
    }
    return true;
}

bool ends_with_marker(const std::string& data, const std::string& marker) {
    size_t end = data.size();
    while (end > 0 && std::isspace(static_cast<unsigned char>(data[end - 1]))) --end;
    // For "ok\n[arthas@812]$ " and the marker "[arthas@812]$", the trailing space is skipped and
    // the tail matches. The size test comes first because end - marker.size() would wrap around on
    // shorter data.
    return end >= marker.size() && data.compare(end - marker.size(), marker.size(), marker) == 0;
}

// The whole telnet exchange without throwing or logging, so that a child can run it.
bool telnet_exchange(const std::string& command, const std::string& host, const std::string& port, double timeout,
                     std::string& text, std::string& error) noexcept {
    using arthas::PID1_PROMPT;
    using arthas::PROMPT_START;
    Fd sock;
    // Connecting and waiting for the prompt share this deadline. Sending and reading the reply
    // each start a new one, so a time-out of 10 s allows up to about 30 s in all.
    auto deadline = deadline_after(timeout);
    if (!connect_with_deadline(host, port, deadline, sock, error)) return false;

    // The prompt reads "[arthas@<pid>]$ " with the JVM's own pid, which is 1 only as a
    // container's first process. Learning it from the first prompt ends each read at the
    // next prompt instead of waiting out the time-out for every other JVM.
    std::string banner;
    size_t at = std::string::npos;
    std::optional<Clock::time_point> settle;
    std::string marker;
    for (;;) {
        // The banner only grows, so a position once found stays valid and the search is not
        // repeated.
        if (at == std::string::npos) at = banner.find(PROMPT_START);
        if (at != std::string::npos) {
            size_t close_at = banner.find("]$", at);
            if (close_at != std::string::npos) {
                // The opening bracket is included whether the match starts on it or just after it.
                // With '[' at 40 and "]$" at 51, the marker is the 13 characters of
                // "[arthas@812]$".
                size_t open_at = at > 0 && banner[at - 1] == '[' ? at - 1 : at;
                marker = banner.substr(open_at, close_at + 2 - open_at);
                break;
            }
            // The prompt has begun but its end is missing: allow 500 ms more, within the deadline.
            // It is set once, so further data does not extend it.
            if (!settle) settle = std::min(deadline, Clock::now() + std::chrono::milliseconds(500));
        }
        auto status = read_some(sock.get(), banner, settle ? *settle : deadline, MAX_BANNER_BYTES);
        if (status == ReadStatus::More) continue;
        if (status == ReadStatus::TooLarge) {
            error = fmt::format("no agent prompt in the first {} bytes", MAX_BANNER_BYTES);
            return false;
        }
        // The end of the prompt did not arrive in time, so the marker for pid 1 is assumed. A
        // connection that closes at this point is still an error.
        if (at != std::string::npos && status == ReadStatus::TimedOut) {
            marker = std::string(PID1_PROMPT);
            break;
        }
        error = status == ReadStatus::TimedOut ? "timed out waiting for the agent's prompt"
                                               : "connection closed before the agent's prompt";
        return false;
    }

    if (!send_all(sock.get(), command + "\n", deadline_after(timeout), error)) return false;
    std::string reply;
    auto reply_deadline = deadline_after(timeout);
    for (;;) {
        auto status = read_some(sock.get(), reply, reply_deadline, arthas::MAX_REPLY_BYTES);
        if (status == ReadStatus::TooLarge) {
            error = fmt::format("telnet reply larger than {} bytes", arthas::MAX_REPLY_BYTES);
            return false;
        }
        // After the command is sent, a close, time-out or read error ends the reply without
        // failing the exchange; the text received so far is used.
        if (status != ReadStatus::More) break;
        // Only the end of the reply is compared, so the marker appearing in the middle of the
        // output does not cut it short.
        if (ends_with_marker(reply, marker)) break;
    }
    sock.reset();
    text = arthas::telnet_reply_text(reply);
    return true;
}

struct ChildRecord {
    bool success = false;
    std::string payload;  // data on success, the failure text otherwise
};

void write_all_fd(int fd, const char* data, size_t size) noexcept {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        // Gives up silently: the parent notices a truncated record by its length.
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void wait_for_child(pid_t child, std::chrono::milliseconds grace) {
    int status = 0;
    // A pidfd becomes readable when the process ends, so poll can sleep until then without reaping
    // it. Where the call is unavailable, the other branch checks every 10 ms.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    if (pidfd >= 0) {
        pollfd p{pidfd, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>(grace.count())) < 0 && errno == EINTR) {
        }
        close(pidfd);
    } else {
        auto until = Clock::now() + grace;
        while (Clock::now() < until) {
            pid_t r = waitpid(child, &status, WNOHANG);
            if (r == child || (r < 0 && errno == ECHILD)) return;
            usleep(10000);
        }
    }
    pid_t r;
    while ((r = waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == child || (r < 0 && errno == ECHILD)) return;  // reaped, here or by SIG_IGN on SIGCHLD
    // Still running after the grace period. SIGKILL cannot be caught or ignored, so the blocking
    // wait that follows is for a process that is being ended.
    kill(child, SIGKILL);
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

// Forks a child that enters pid's network namespace and runs `work`; the record comes back
// through a pipe: one code byte ('S' or 'F'), an 8-byte length, the payload.
ChildRecord run_in_netns(int pid, double timeout, const std::function<bool(std::string&, std::string&)>& work) {
    // Built before the fork, so the child finds the path ready.
    const std::string ns_path = net_ns_path(pid);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return {false, "pipe: " + errno_text(errno)};
    const pid_t parent = getpid();
    const auto deadline = deadline_after(timeout);
    pid_t child = fork();
    if (child < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return {false, "fork: " + errno_text(err)};
    }
    if (child == 0) {
        const int out = fds[1];
        close(fds[0]);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers a parent that ends after prctl. Comparing with the pid taken
        // before the fork covers one that ended in between.
        if (getppid() != parent) _exit(0);
        sigset_t none;
        sigemptyset(&none);
        // The signal mask is inherited: a SIGTERM blocked in the parent would otherwise stay
        // blocked here, and the parent's request to stop would go unheeded.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        signal(SIGTERM, SIG_DFL);
        signal(SIGPIPE, SIG_DFL);
        // Hold nothing of the parent's: other threads' pipes, sockets and files stay theirs.
        if (out > 3) syscall(SYS_close_range, 3u, static_cast<unsigned>(out - 1), 0u);
        // With the pipe at 7, the two calls close 3 to 6 and everything from 8 up, leaving the
        // standard streams and the pipe.
        syscall(SYS_close_range, static_cast<unsigned>(out + 1), ~0u, 0u);
        std::string payload, error;
        // If entering the namespace fails, the work is skipped, so it cannot run in the parent's
        // network by mistake.
        bool ok = setns_to(ns_path, error) && work(payload, error);
        const std::string& body = ok ? payload : error;
        char head[9];
        head[0] = ok ? 'S' : 'F';
        uint64_t size = body.size();
        // Copied in native byte order, which suits both ends because they are the same program on
        // the same machine.
        std::memcpy(head + 1, &size, sizeof size);
        write_all_fd(out, head, sizeof head);
        write_all_fd(out, body.data(), body.size());
        close(out);
        // _exit skips exit handlers and the flushing of stdio buffers copied from the parent,
        // which could otherwise be written twice.
        _exit(0);
    }
    // While the parent held the write end, the pipe would not report its end and the loop below
    // would run to the deadline.
    close(fds[1]);
    Fd in(fds[0]);
    std::string data;
    bool timed_out = false;
    bool too_large = false;
    for (;;) {
        // The record's head, the payload and one byte more: a child sending more is not ours.
        auto status = read_some(in.get(), data, deadline, 9 + arthas::MAX_REPLY_BYTES + 1);
        if (status == ReadStatus::More) continue;
        timed_out = status == ReadStatus::TimedOut;
        too_large = status == ReadStatus::TooLarge;
        break;
    }
    if (timed_out || too_large) kill(child, SIGTERM);
    // Closed before waiting: a child blocked on a full pipe then gets SIGPIPE and ends, and does
    // not use up the grace period.
    in.reset();
    wait_for_child(child, std::chrono::seconds(1));
    if (timed_out) return {false, fmt::format("timeout after {}s", timeout)};
    if (too_large) return {false, fmt::format("reply larger than {} bytes", arthas::MAX_REPLY_BYTES)};
    uint64_t size = 0;
    if (data.size() >= 9) std::memcpy(&size, data.data() + 1, sizeof size);
    // "S", a length of 5 and five bytes make 14, and 14 - 9 matches. A child that died while
    // writing leaves fewer bytes and is reported as having no result.
    if (data.size() < 9 || data.size() - 9 != size || (data[0] != 'S' && data[0] != 'F')) {
        return {false, "the namespace child ended without a result"};
    }
    return {data[0] == 'S', data.substr(9)};
}

}  // namespace

bool same_network_namespace(int pid) {
    auto link = [](const std::string& path) {
        char buf[256];
        ssize_t n = readlink(path.c_str(), buf, sizeof buf);
        if (n < 0) throw std::runtime_error(path + ": " + errno_text(errno));
        // readlink adds no terminating zero, so the string is built from the returned length. Two
        // processes share a namespace when these link texts are equal.
        return std::string(buf, static_cast<size_t>(n));
    };
    try {
        return link(net_ns_path(pid)) == link(host_path("/proc/self/ns/net"));
    } catch (const std::exception& e) {
        get_logger("utils")->error("Error comparing network namespaces: {}", e.what());
        // A link that cannot be read counts as a different namespace.
        return false;
    }
}

// Moves the calling thread itself, and nothing here moves it back.
void _setns_by_path(int pid) {
    std::string error;
    if (!setns_to(net_ns_path(pid), error)) throw NetnsError(error);
}

void check_netns_entry(int pid, double timeout_seconds) {
    // A trial run: the work does nothing, so only the fork, the entry into the namespace and the
    // empty record are tested.
    ChildRecord record = run_in_netns(pid, timeout_seconds, [](std::string&, std::string&) { return true; });
    if (!record.success) throw NetnsError(record.payload);
}

nlohmann::ordered_json send_request_in_netns(int pid, const std::string& port,
                                             const std::optional<std::string>& authorization,
                                             const nlohmann::ordered_json& body, double timeout_seconds) {
    // The child's own limit; the caller's time-out usually abandons it earlier.
    static constexpr double CHILD_HTTP_TIMEOUT = 30;
    // The body is serialised before the fork, so an exception from dump() reaches the caller
    // directly and the child only has to perform the request.
    arthas::AgentHttpRequest request(port, authorization, body.dump(), CHILD_HTTP_TIMEOUT);
    ChildRecord record = run_in_netns(pid, timeout_seconds, [&request](std::string& payload, std::string& error) {
        arthas::HttpReply reply;
        if (!request.perform(reply, error)) return false;
        payload.swap(reply.body);
        return true;
    });
    if (!record.success) throw NetnsError(record.payload);
    try {
        // Parsed in the parent, where a malformed answer can be thrown as the same NetnsError as a
        // failed child.
        return arthas::parse_agent_reply(record.payload);
    } catch (const arthas::AgentHttpError& e) {
        throw NetnsError(e.what());
    }
}

NetnsResult telnet_request_in_netns(int pid, const std::string& command, const std::string& host,
                                    const std::string& port, double timeout_seconds) {
    // Limits the separate phases of the exchange, while timeout_seconds bounds the child as a
    // whole.
    static constexpr double CHILD_TELNET_TIMEOUT = 10;
    ChildRecord record =
        run_in_netns(pid, timeout_seconds, [&](std::string& payload, std::string& error) {
            return telnet_exchange(command, host, port, CHILD_TELNET_TIMEOUT, payload, error);
        });
    if (!record.success) throw NetnsError(record.payload);
    // Failures leave as NetnsError above, so a returned result carries "Success" and no error
    // text.
    return NetnsResult{"Success", record.payload, ""};
}

std::string _execute_telnet_command(const std::string& command, const std::string& host, const std::string& port,
                                    double timeout_seconds) {
    std::string text, error;
    // Runs in whatever network namespace the calling thread is in at the time.
    if (!telnet_exchange(command, host, port, timeout_seconds, text, error)) throw NetnsError(error);
    return text;
}

}  // namespace common
