/*
 * Starts, watches and ends real programs for live tests, and prepares the files, tools
 * directories, ports and device nodes they work with. A spawned child's output flows through one
 * pipe into a buffer that the reading methods fill and search, and its raw wait status is kept
 * after a single successful waitpid, so later calls can ask again. Stopping is the common end of a
 * child's life: the destructor and the move assignment both go through it. When spawn finds a
 * JDK's java in argv, it also attaches a check that stop uses to turn a crash or an odd exit into
 * a test failure.
 */
#include <zlib.h>
#include "testing/support/test_support.h"

#include <gtest/gtest.h>

#include "common/proc_utils.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

namespace {

// A JVM may take a while to run its shutdown on a busy machine; past this it counts as hung.
constexpr std::chrono::milliseconds JVM_STOP_GRACE = 30s;

// Takes the raw value from waitpid, not an exit code: raw 36608 (143 * 256) reads "exit status
// 143", raw 9 reads "killed by signal 9".
std::string describe_status(int wait_status) {
    if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status))
        return "killed by signal " + std::to_string(WTERMSIG(wait_status)) + " (" + strsignal(WTERMSIG(wait_status)) + ")";
    return "wait status " + std::to_string(wait_status);
}

// Lists paths in `dir` itself, not below it, whose names start with hs_err. A missing or
// unreadable directory sets `ec` and gives an empty list instead of an exception.
std::vector<std::string> fatal_error_files(const std::string& dir) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().starts_with("hs_err")) found.push_back(it->path().string());
    return found;
}

// Gives fewer lines when the file is shorter, and an empty text when it cannot be opened, so a
// fault report is still made.
std::string first_lines(const std::string& path, int count) {
    std::ifstream in(path);
    std::string out, line;
    for (int i = 0; i < count && std::getline(in, line); ++i) out += "    " + line + "\n";
    return out;
}

}  // namespace

// What stop needs to judge a JVM's ending; a null jvm_ means the ending is not judged. Destroying
// owned_dir deletes the crash files, so it has to live until they have been read.
struct ChildProcess::JvmCheck {
    std::string error_dir;
    bool reduced_signals = false;
    std::unique_ptr<TempDir> owned_dir;  // set when the JVM was found in argv
};

// Finds the file that would be run, follows its links and asks whether a JDK lies around it:
// <home>/bin/java needs <home>/lib/server/libjvm.so beside it.
bool is_jvm_launcher(const std::string& program) {
    if (program.empty() || fs::path(program).filename() != "java") return false;
    std::string path = program;
    // A bare name is looked up in this process's PATH, as execvpe does later. Empty PATH entries
    // are passed over.
    if (path.find('/') == std::string::npos) {
        const char* search = std::getenv("PATH");
        std::istringstream dirs(search ? search : "");
        std::string dir;
        path.clear();
        while (std::getline(dirs, dir, ':'))
            if (!dir.empty() && access((dir + "/" + program).c_str(), X_OK) == 0) {
                path = dir + "/" + program;
                break;
            }
        if (path.empty()) return false;
    }
    std::error_code ec;
    // A link such as /usr/bin/java has to be resolved first, because the JDK's lib directory is
    // beside the real launcher and not beside the link.
    const fs::path real = fs::canonical(path, ec);
    if (ec || real.filename() != "java") return false;
    return fs::exists(real.parent_path().parent_path() / "lib/server/libjvm.so", ec);
}

// Picks the one ending that is normal for the case and then adds the crash files, so a single text
// can hold several faults.
std::optional<std::string> jvm_ending_fault(int wait_status, bool ended_by_itself, const std::string& error_dir,
                                            bool reduced_signals) {
    std::string fault;
    // -1 is no wait status, so it is dealt with before the W* macros get to decode it.
    if (wait_status == -1) {
        fault = "the JVM did not end";
    } else if (ended_by_itself) {
        if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0))
            fault = "the JVM ended by itself with " + describe_status(wait_status) + " (expected exit status 0)";
    } else if (reduced_signals) {
        // Under -Xrs the JVM leaves SIGTERM to its default action, so the status must show death
        // by signal 15 and not exit status 143 (128 + 15).
        if (!(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGTERM))
            fault = "the JVM (-Xrs) ended on SIGTERM with " + describe_status(wait_status) +
                    " (expected to be killed by SIGTERM)";
    } else if (!(WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 143)) {
        fault = "the JVM ended on SIGTERM with " + describe_status(wait_status) + " (expected exit status 143)";
    }
    // Looked for whatever the status was: a JVM that exits with the expected code but leaves an
    // hs_err file still counts as faulty.
    for (const auto& file : fatal_error_files(error_dir)) {
        if (!fault.empty()) fault += "\n";
        fault += "the JVM left a fatal error file " + file + ":\n" + first_lines(file, 15);
    }
    if (fault.empty()) return std::nullopt;
    return fault;
}

ChildProcess::ChildProcess() = default;

// Call it before the child is stopped, since stop uses up the check. Both values replace those
// spawn found, so a JVM under -Xrs has to be declared as such again here.
void ChildProcess::check_jvm_ending(const std::string& error_dir, bool reduced_signals) {
    if (!jvm_) jvm_ = std::make_unique<JvmCheck>();
    jvm_->error_dir = error_dir;
    jvm_->reduced_signals = reduced_signals;
}

// Returns only after the program has been executed; a failing chdir or exec in the child becomes
// an exception here, with the child's errno in its text.
ChildProcess ChildProcess::spawn(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) throw std::invalid_argument("empty argv");
    int out[2] = {-1, -1};
    if (options.capture_stdout && pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    int errpipe[2];
    // The error pipe closes itself on a successful exec, so the parent then reads end of file.
    // Bytes arriving on it are the errno of a failed start.
    if (pipe2(errpipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    // Build everything the child needs before fork: only async-signal-safe calls after it.
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto key = kv.substr(0, kv.find('='));
        // Leaves out inherited variables that options.env sets, so the child does not get two
        // entries for one name, of which getenv would find the first.
        if (!options.env.count(key)) env_strings.push_back(kv);
    }
    for (auto& [k, v] : options.env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken only once the vector is complete; a later push_back could move the
    // strings and leave them dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    std::unique_ptr<JvmCheck> jvm;
    // The launcher need not come first: in {"setpriv", "--reuid=1", "java", "-cp", ...} it is
    // found at index 2 and the added options land at 3 and 4, ahead of the main class, where java
    // still reads them as its own.
    for (size_t i = 0; i < argv_copy.size(); ++i) {
        if (!is_jvm_launcher(argv_copy[i])) continue;
        jvm = std::make_unique<JvmCheck>();
        jvm->owned_dir = std::make_unique<TempDir>("quenlo-test-jvm");
        jvm->error_dir = jvm->owned_dir->path();
        // A wrapper may run the JVM as another user.
        ::chmod(jvm->error_dir.c_str(), 01777);
        for (size_t j = i + 1; j < argv_copy.size(); ++j)
            if (argv_copy[j] == "-Xrs") jvm->reduced_signals = true;
        argv_copy.insert(argv_copy.begin() + static_cast<long>(i) + 1,
                         {"-XX:ErrorFile=" + jvm->error_dir + "/hs_err_pid%p.log", "-XX:-CreateCoredumpOnCrash"});
        break;
    }
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    // Noted before the fork, so the child can tell whether its parent is still the same process.
    pid_t parent = getpid();

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // A group of its own lets stop signal the program's helpers too. It is set before exec,
        // and spawn returns after exec, so the group exists by the time stop is called.
        setpgid(0, 0);
        // The kernel sends this when the thread that forked ends, so a child spawned from a
        // short-lived thread dies with that thread.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // Had the parent died before the prctl took effect, no signal would ever come; the changed
        // parent pid shows it. _exit keeps the child from running the test program's exit
        // handlers.
        if (getppid() != parent) _exit(127);
        if (options.capture_stdout) {
            // The copy made by dup2 lacks the close-on-exec flag, so descriptor 1 survives the
            // exec while both ends of the pipe itself are closed.
            dup2(out[1], 1);
            if (options.capture_stderr) dup2(out[1], 2);
        }
        if (options.cwd && chdir(options.cwd->c_str()) != 0) {
            int e = errno;
            (void)!write(errpipe[1], &e, sizeof e);
            _exit(127);
        }
        // The program is searched in the PATH of this process; a PATH in options.env changes only
        // what the started program sees.
        execvpe(args[0], args.data(), envp.data());
        int e = errno;
        (void)!write(errpipe[1], &e, sizeof e);
        _exit(127);
    }
    // The parent's copy of the write end must go first, or the read below would never meet end of
    // file.
    close(errpipe[1]);
    if (options.capture_stdout) close(out[1]);
    int child_errno = 0;
    ssize_t n;
    do n = read(errpipe[0], &child_errno, sizeof child_errno); while (n < 0 && errno == EINTR);
    close(errpipe[0]);
    ChildProcess c;
    c.pid_ = pid;
    c.out_fd_ = options.capture_stdout ? out[0] : -1;
    if (n > 0) {
        // Reaps the child that has just exited with 127, so that no zombie stays behind the
        // exception.
        c.wait(5s);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(child_errno));
    }
    // Attached only after a successful start: on the throw above, the destructor of `c` calls
    // stop, which would otherwise report the 127 as a JVM fault.
    c.jvm_ = std::move(jvm);
    return c;
}

// The members' defaults (pid_ and out_fd_ at -1) are already set here, so the assignment finds
// nothing to stop or close.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept { *this = std::move(o); }

// Ends the program this object held before taking over the other one, which can take the whole
// grace period. The source loses its pid and descriptor, so its destructor leaves the child alone.
ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
    if (this != &o) {
        if (pid_ > 0) stop();
        if (out_fd_ >= 0) close(out_fd_);
        pid_ = o.pid_;
        out_fd_ = o.out_fd_;
        output_ = std::move(o.output_);
        reaped_ = o.reaped_;
        status_ = o.status_;
        jvm_ = std::move(o.jvm_);
        o.pid_ = -1;
        o.out_fd_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) stop();
    if (out_fd_ >= 0) close(out_fd_);
}

// False covers time-out, error and end of output. A read that gives nothing also closes the
// descriptor, and out_fd_ at -1 is how the callers know that no more will come.
bool ChildProcess::read_some(std::chrono::milliseconds timeout) {
    if (out_fd_ < 0) return false;
    pollfd p{out_fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(timeout.count()));
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) {
        close(out_fd_);
        out_fd_ = -1;
        return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
}

// Each call searches the buffer from its beginning, so a line that an earlier call already matched
// is found again at once.
bool ChildProcess::wait_for_line(const std::string& needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t scanned = 0;
    while (true) {
        // Only complete lines count.
        size_t nl;
        while ((nl = output_.find('\n', scanned)) != std::string::npos) {
            // Looks back for the newline before this one. In "a\nREADY\n" the second newline is at
            // 7 and the one before it at 1, so the line starts at 2 and is "READY".
            size_t line_start = output_.rfind('\n', nl == 0 ? 0 : nl - 1);
            line_start = (line_start == std::string::npos || line_start >= nl) ? 0 : line_start + 1;
            if (output_.substr(line_start, nl - line_start).find(needle) != std::string::npos) return true;
            scanned = nl + 1;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tested after the buffer was searched, so a line already there counts even with no time
        // left. A last line without a newline does not match.
        if (left.count() <= 0 || out_fd_ < 0) return false;
        read_some(left);
    }
}

// Returns the whole buffer, including what earlier calls read, and after a time-out possibly only
// part of the output. A helper that inherited the pipe keeps it open after the program has ended.
std::string ChildProcess::read_all(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        read_some(left);
    }
    return output_;
}

// Gives the raw wait status. A zero time-out still asks the kernel once; after the child is reaped
// the stored status is returned, as a second waitpid would fail.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    if (reaped_) return status_;
    if (pid_ <= 0) return std::nullopt;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = st;
            return st;
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        usleep(10000);
    }
}

// Reaps the child as a side effect when it has ended; the status stays available to wait and stop.
bool ChildProcess::running() { return pid_ > 0 && !reaped_ && !wait(0ms).has_value(); }

int ChildProcess::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return -1;
    // Asked before a signal is sent, because it decides which ending counts as normal: exit status
    // 0 when the JVM ended alone, a SIGTERM ending otherwise.
    const bool ended_by_itself = wait(0ms).has_value();
    if (!ended_by_itself) {
        // Raises the default 3 s to 30 s for a JVM; a longer grace from the caller stays as it is.
        if (jvm_) grace = std::max(grace, JVM_STOP_GRACE);
        // The group comes first to reach helpers; the second call still reaches a program that has
        // moved to another group.
        kill(-pid_, SIGTERM);
        kill(pid_, SIGTERM);
        if (!wait(grace)) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            wait(10s);
        }
    }
    const pid_t stopped = pid_;
    int st = reaped_ ? status_ : -1;
    // From here a second stop returns -1 and the destructor has nothing left to end.
    pid_ = -1;
    if (jvm_) {
        // Moved into a local, so the ending is judged once and the private crash directory is
        // removed only after its files have been read.
        auto check = std::move(jvm_);
        if (auto fault = jvm_ending_fault(st, ended_by_itself, check->error_dir, check->reduced_signals))
            ADD_FAILURE() << "JVM " << stopped << ": " << *fault;
    }
    return st;
}

// mkdtemp replaces the X's in the string's own buffer, so tmpl holds the real name afterwards.
TempDir::TempDir(const std::string& prefix) {
    std::string tmpl = "/tmp/" + prefix + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

RemovedAtEnd::~RemovedAtEnd() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// An existing file is truncated in place, so it keeps its inode, mode and owner.
void write_file(const std::string& path, const std::string& data) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
    if (!f) throw std::runtime_error("cannot write " + path);
}

// Reads to the end of the stream without asking for a size, which also suits /proc files, whose
// reported size is 0.
std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot read " + path);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

std::map<std::string, std::string> tree_snapshot(const std::string& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // For a regular file with mode 0644 owned by root this gives
        // "33188:0:0:<inode>:<content>". Times are not part of it.
        std::string v = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) +
                        ":" + std::to_string(st.st_ino);
        if (S_ISREG(st.st_mode)) v += ":" + read_file(it->path());
        out[fs::relative(it->path(), dir).string()] = v;
    }
    return out;
}

std::string java_bin() {
    for (const char* candidate : {"/usr/lib/jvm/java-17-openjdk-amd64/bin/java", "/usr/lib/jvm/java-17-openjdk-arm64/bin/java"})
        if (access(candidate, X_OK) == 0) return candidate;
    return "java";
}

// Takes the first directory whose name contains "25" and that has an executable bin/java. Without
// /usr/lib/jvm the loop has no turns.
std::optional<std::string> jdk25_home() {
    std::error_code ec;
    for (auto& entry : fs::directory_iterator("/usr/lib/jvm", ec)) {
        std::string name = entry.path().filename().string();
        if (name.find("25") != std::string::npos && access((entry.path() / "bin/java").c_str(), X_OK) == 0)
            return entry.path().string();
    }
    return std::nullopt;
}

std::string sample_classes_dir() { return SAMPLE_CLASSES_DIR; }

// JVM options go before the class name and program arguments after it, as java requires. When
// READY does not come, the exception also destroys `child`, which stops the JVM.
ChildProcess start_sample_jvm(const std::vector<std::string>& jvm_options, const std::vector<std::string>& program_args,
                              const std::string& java, const ChildProcess::Options& options) {
    std::vector<std::string> argv{java};
    argv.insert(argv.end(), jvm_options.begin(), jvm_options.end());
    argv.insert(argv.end(), {"-cp", sample_classes_dir(), "Sample"});
    argv.insert(argv.end(), program_args.begin(), program_args.end());
    auto child = ChildProcess::spawn(argv, options);
    if (!child.wait_for_line("READY", 60s))
        throw std::runtime_error("sample JVM did not get ready; output: " + child.output());
    return child;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Asks once more after the deadline, so a condition that came true during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        usleep(50000);
    }
    return true;
}

// Links and copies do not overwrite, so a second call for the same `work` throws. The link is made
// even if `jattach` does not exist.
std::string make_tools_dir(const std::string& work, bool agent, const std::optional<std::string>& properties,
                           const std::string& jattach) {
    const std::string packages = work + "/tools/java_packages";
    fs::create_directories(packages);
    fs::create_symlink(jattach, packages + "/jattach-" + common::get_arch());
    if (agent)
        for (const char* name : {"arthas-agent.jar", "arthas-agent-native.so"})
            fs::copy_file(std::string(ARTHAS_AGENT_BUILD_DIR) + "/" + name, packages + "/" + name);
    if (properties) write_file(packages + "/arthas.properties", *properties);
    return packages;
}

// The suffix is compared with all text so far, so it may arrive split over several reads. On
// time-out or a closed terminal the partial text is returned, and the caller has to check it.
std::string read_terminal(int master_fd, const std::string& suffix, std::chrono::milliseconds timeout) {
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!text.ends_with(suffix)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{master_fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::read(master_fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

long rss_kb(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // From "VmRSS:     12345 kB" strtol starts behind the 6 characters of the label, skips the
    // blanks and stops at the unit, giving 12345.
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return 0;
}

int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in `a` is 0, so the kernel chooses one, and getsockname tells which.
    if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (s >= 0) ::close(s);
        throw std::runtime_error(std::string("no free port: ") + std::strerror(errno));
    }
    ::close(s);
    return ntohs(a.sin_port);
}

std::string gunzip(const std::string& data) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("inflateInit2");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[1 << 16];
    int rc = Z_OK;
    // Each turn empties the 64 KiB buffer into `out`. Truncated or empty input ends the loop with
    // an error code instead of Z_STREAM_END, which leads to the throw below.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("not a complete gzip stream");
    return out;
}

// The returned text is the reason for failure; nullopt means that the node was made and behaves as
// wanted.
std::optional<std::string> make_driverless_node(const std::string& path) {
    if (::geteuid() != 0) return "needs root to make a device node";
    const std::string devices = read_file("/proc/devices");
    int major = 0;
    // Tries majors from 240 down to 234 and keeps the first that starts no line of /proc/devices.
    // With 240 and 239 listed and 238 not, it takes 238. The block devices in that file count as
    // taken too.
    for (int m = 240; m >= 234 && !major; --m)
        if (devices.find("\n" + std::to_string(m) + " ") == std::string::npos) major = m;
    if (!major) return "no unused character major";
    fs::create_directories(fs::path(path).parent_path());
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(major, 0)) != 0) return "mknod refused";
    int probe = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    const int err = errno;
    if (probe >= 0) ::close(probe);
    // An open refused for another reason, such as a file system mounted nodev, never gets as far
    // as the driver lookup, so the node would prove nothing.
    if (probe >= 0 || err != ENXIO) return "the node does not show driver opens here";
    return std::nullopt;
}

}  // namespace testsupport
