#pragma once
// Helpers for live tests: child processes that always end, temporary directories, sample JVMs.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

// A started program, killed (SIGTERM, then SIGKILL) when the object goes away. It also dies
// with the test process (PR_SET_PDEATHSIG) and runs in its own process group.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
        bool capture_stdout = true;               // otherwise inherited
        bool capture_stderr = false;              // stderr joins the captured stdout when true
        std::optional<std::string> cwd;
    };
    static ChildProcess spawn(const std::vector<std::string>& argv, const Options& options);
    static ChildProcess spawn(const std::vector<std::string>& argv) { return spawn(argv, Options{}); }

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // Reads captured output until a line containing `needle` arrives; false on time-out or end.
    bool wait_for_line(const std::string& needle, std::chrono::milliseconds timeout = 30s);
    // Everything captured so far (after wait_for_line or read_all).
    const std::string& output() const { return output_; }
    // Reads until the program closes its output or the time-out passes.
    std::string read_all(std::chrono::milliseconds timeout = 30s);
    // Ends the program: SIGTERM, then SIGKILL after `grace`. Returns the wait status, or -1.
    int stop(std::chrono::milliseconds grace = 3s);
    // Waits for the program to end by itself; the wait status, or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    bool running();

private:
    ChildProcess() = default;
    bool read_some(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
    bool reaped_ = false;
    int status_ = -1;
};

// A directory under /tmp removed with its contents at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "quenlo-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

void write_file(const std::string& path, const std::string& data);  // creates parent directories
std::string read_file(const std::string& path);
// Everything observable about a tree: relative name -> mode, owner, group, inode (a replaced
// file shows) and, for regular files, content. Links are not followed. Tests compare it before and after to show a tree
// was left alone.
std::map<std::string, std::string> tree_snapshot(const std::string& dir);

// The JDK 17 `java`, and the JDK 25 home when one is installed under /usr/lib/jvm.
std::string java_bin();
std::optional<std::string> jdk25_home();
std::string sample_classes_dir();

// Starts testing/java_sample (class Sample) with the given JVM options and program arguments and
// waits for its "READY" line. Throws std::runtime_error when it does not get ready in time.
ChildProcess start_sample_jvm(const std::vector<std::string>& jvm_options = {},
                              const std::vector<std::string>& program_args = {},
                              const std::string& java = java_bin(),
                              const ChildProcess::Options& options = {});

// Reads what a terminal's master side receives until the text ends with `suffix` or the time-out
// passes: a pseudo-terminal hands written bytes over in pieces.
std::string read_terminal(int master_fd, const std::string& suffix, std::chrono::milliseconds timeout = 5s);

// Resident set size of a process in KB from /proc/<pid>/status (0 when unknown).
long rss_kb(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// The bytes of a gzip stream, decompressed; throws when the stream is not complete.
std::string gunzip(const std::string& data);

// Makes a character node at `path` whose major number no driver claims: opening it fails with
// ENXIO, so an open that reaches a driver shows in errno. Needs root; gives the reason when no
// such node can be made here.
std::optional<std::string> make_driverless_node(const std::string& path);

}  // namespace testsupport
