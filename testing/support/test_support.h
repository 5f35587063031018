#pragma once
// Helpers for live tests: child processes that always end, temporary directories, sample JVMs.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class TempDir;

// A started program, killed (SIGTERM, then SIGKILL) when the object goes away. It also dies
// with the test process (PR_SET_PDEATHSIG) and runs in its own process group.
// A JDK's java in argv (the program, or the one a wrapper such as setpriv or `sh -c 'exec "$@"'`
// execs) writes its fatal error file into a directory of its own, and its ending is checked.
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
    // The program is (or execs) a JVM started with -XX:ErrorFile=<error_dir>/hs_err_pid%p.log:
    // when it ends, the test fails unless it ended as jvm_ending_fault accepts. `reduced_signals`
    // for a JVM under -Xrs, which SIGTERM kills.
    void check_jvm_ending(const std::string& error_dir, bool reduced_signals = false);

private:
    struct JvmCheck;
    ChildProcess();
    bool read_some(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    std::string output_;
    bool reaped_ = false;
    int status_ = -1;
    std::unique_ptr<JvmCheck> jvm_;
};

// Why a JVM's ending was not normal, or nothing: stopped, it must exit with 143 (SIGTERM's
// shutdown; under -Xrs, death by SIGTERM); ended by itself, with 0; and in either case leave no
// fatal error file (hs_err*) in error_dir. The text shows the first lines of such a file.
// wait_status -1 means the JVM did not end at all.
std::optional<std::string> jvm_ending_fault(int wait_status, bool ended_by_itself, const std::string& error_dir,
                                            bool reduced_signals = false);

// True for a JDK's java launcher (a real JDK around it, not just a program of that name).
bool is_jvm_launcher(const std::string& program);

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

// A path that a test's run makes outside its temporary directory (in a target's /tmp, say),
// removed with its contents when the object goes away, on every way out of the test.
class RemovedAtEnd {
public:
    explicit RemovedAtEnd(std::string path) : path_(std::move(path)) {}
    ~RemovedAtEnd();
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    const std::string& path() const { return path_; }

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

// The tools directory the tools find with TARVIK_WORK_PATH=<work>: <work>/tools/java_packages
// holding jattach-<arch> (a link to `jattach`) and, with `agent`, the stand-in agent's jar and
// native library, and `properties` as arthas.properties when given. Returns that java_packages.
std::string make_tools_dir(const std::string& work, bool agent = false,
                           const std::optional<std::string>& properties = std::nullopt,
                           const std::string& jattach = "/usr/bin/jattach");

// Asks `condition` every 50 ms until it holds or the time-out passes; its last answer.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 60s);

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
