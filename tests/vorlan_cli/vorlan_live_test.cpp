// Live processes (sample JVMs, a non-Java process) and the real vorlan binary: exit statuses,
// standard output, standard error and the log file.

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "testing/support/test_support.h"
#include "vorlan/java_process.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// A status of -1 means the program did not end by itself through an exit, for example because it
// was killed at the time limit.
struct RunResult {
    int status = -1;
    std::string out, err;
};

// A file that cannot be opened gives an empty string, so a missing log fails an expectation
// instead of throwing, and a process that ends during a scan of /proc is harmless.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the real binary with extra environment and a time limit; stdout and stderr apart.
RunResult run_vorlan(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     std::chrono::seconds limit = 60s) {
    // Removed when the function returns, so both files are read into the result before that. Files
    // instead of pipes mean that the child cannot block on output nobody reads.
    TempDir io("vorlan-io");
    const std::string out_path = io / "out", err_path = io / "err";
    std::vector<std::string> storage{VORLAN_BIN};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer to the strings in storage, which must therefore be complete by now: a
    // later insertion could move them. execv() needs the closing null pointer.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        // Set after the fork, so the variables reach only the child and one run's settings do not
        // leak into the next or into the test process.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    RunResult r;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs. Past the deadline the child is
    // killed and then waited for without WNOHANG, so no zombie is left.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << "vorlan did not end within " << limit.count() << "s";
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    return r;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The JVM ends by itself after 180 s, even if a test never stops it. The 256 MB maximum leaves
// room for the largest heap_mb used here, 160.
ChildProcess sample_jvm(int heap_mb = 0) {
    return testsupport::start_sample_jvm({"-Xmx256m", "-XX:+UseSerialGC"},
                                         {"--heap-mb", std::to_string(heap_mb), "--exit-after", "180"});
}

// Processes with `marker` in their command line.
std::vector<pid_t> processes_with(const std::string& marker) {
    std::vector<pid_t> found;
    for (const auto& e : fs::directory_iterator("/proc")) {
        // Entries that are not numbers are skipped, and so is the test process itself. Arguments
        // in cmdline are separated by NUL bytes, so a marker has to lie within a single argument
        // to be found.
        auto pid = common::to_number<pid_t>(e.path().filename().string());
        if (pid && *pid != ::getpid() && contains(slurp(e.path().string() + "/cmdline"), marker)) found.push_back(*pid);
    }
    return found;
}

// Waits until no process has `marker` in its command line (detached copies end on their own);
// one still running at the deadline fails the test and is killed, so no copy outlives it.
void wait_for_processes_with(const std::string& marker, std::chrono::seconds limit = 20s) {
    if (testsupport::wait_until([&] { return processes_with(marker).empty(); }, limit)) return;
    // The list is taken afresh, because processes may have ended since the last poll.
    for (pid_t pid : processes_with(marker)) ::kill(pid, SIGKILL);
    ADD_FAILURE() << "a process with " << marker << " still ran";
}

// Environment of a run: its own log directory and an empty tools directory.
class LiveRun : public testing::Test {
protected:
    void SetUp() override {
        // The tools directory starts without a pod library or agent files; a test that needs the
        // agent lays its files first.
        fs::create_directories(dir.path() + "/work/tools");
        env = {{"TARVIK_VORLAN_LOG_DIR", dir / "log"}, {"TARVIK_WORK_PATH", dir / "work"}};
    }
    std::string log() const { return slurp(dir / "log/vorlan.log"); }

    TempDir dir{"vorlan-live"};
    std::map<std::string, std::string> env;
};

}  // namespace

TEST(LiveJavaCheck, AJvmIsJavaAndOtherProcessesAreNot) {
    // With ROOT_DIR set, the check would look for the live pids in another tree.
    ASSERT_EQ(::getenv("ROOT_DIR"), nullptr) << "this test reads the real /proc";
    auto jvm = sample_jvm();
    auto sleeper = ChildProcess::spawn({"sleep", "60"});
    EXPECT_TRUE(vorlan::check_is_java_process(jvm.pid()));
    EXPECT_FALSE(vorlan::check_is_java_process(sleeper.pid()));
    // A program named "java" that does not load libjvm.so.
    TempDir dir;
    // The kernel takes comm from the name of the executed file, so this copy of sleep passes the
    // name check and must be rejected by its maps.
    fs::copy_file("/bin/sleep", dir / "java");
    auto fake = ChildProcess::spawn({dir / "java", "60"});
    EXPECT_FALSE(vorlan::check_is_java_process(fake.pid()));
}

TEST_F(LiveRun, TopJavaProcessIsTheLargestOfTheLiveJvms) {
    auto small = sample_jvm(0);
    // The larger heap is meant to give this JVM the larger rss. The assertion after the run
    // confirms it, since the expected pid depends on it.
    auto big = sample_jvm(160);
    auto sleeper = ChildProcess::spawn({"sleep", "60"});
    // A host root that shows only these three processes; their files are the real ones.
    fs::create_directories(dir / "host/proc");
    // Other JVMs on the machine stay out of sight this way, which the exact count of 2 in the log
    // relies on.
    for (pid_t pid : {small.pid(), big.pid(), sleeper.pid()})
        fs::create_directory_symlink("/proc/" + std::to_string(pid), dir / ("host/proc/" + std::to_string(pid)));
    env["ROOT_DIR"] = dir / "host";
    env["TARVIK_VORLAN_LOG_LEVEL"] = "INFO";
    // No --pid or --pod is given, so the program has to choose the process itself. The
    // expectations look at its log, not at the exit status.
    RunResult r = run_vorlan({"-g"}, env);
    ASSERT_GT(testsupport::rss_kb(big.pid()), testsupport::rss_kb(small.pid()));
    EXPECT_TRUE(contains(log(), "Found 2 Java process(es), selected PID=" + std::to_string(big.pid())))
        << log();
    EXPECT_TRUE(contains(log(), "auto-selected top Java process: PID=" + std::to_string(big.pid())));
}

TEST_F(LiveRun, CommandLineEndings) {
    auto jvm = sample_jvm();
    auto sleeper = ChildProcess::spawn({"sleep", "60"});
    const std::string jvm_pid = std::to_string(jvm.pid());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string on_stderr;
    };
    // A line that cannot be parsed ends with 2, a process that is not Java with 0, and the other
    // errors with 1. Pid 99999999 lies above the largest pid Linux hands out, so it cannot exist.
    const Case cases[] = {
        {{}, 1, "Please specify the PID or Pod"},
        {{"--pid", "abc"}, 2, "参数解析失败，请检查参数是否正确传递"},
        {{"-p", std::to_string(sleeper.pid())}, 0, "Process is not Java process！Please specify Java process'pid"},
        {{"-p", "99999999"}, 1, "Failed to open path /proc/99999999/maps"},
        {{"-p", jvm_pid, "-c", "--jfr-upload-mode", "oss-block"}, 1, "Invalid upload mode: oss-block"},
        {{"--pod", "web"}, 1, "libmerrow.so"},  // no pod library in the tools directory
    };
    for (const auto& c : cases) {
        RunResult r = run_vorlan(c.args, env);
        EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
        EXPECT_TRUE(contains(r.err, c.on_stderr)) << testing::PrintToString(c.args) << r.err;
        // Messages belong on standard error; standard output must stay empty even when a run
        // fails.
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
    }
    // Errors reach the log file too, in the house format.
    EXPECT_TRUE(contains(log(), " - vorlan - ERROR - Please specify the PID or Pod\n")) << log();

    // Help is the exception: its text goes to standard output, and the status is 1.
    RunResult help = run_vorlan({"--help"}, env);
    EXPECT_EQ(help.status, 1);
    EXPECT_TRUE(contains(help.out, "Java Memory Detect"));
    EXPECT_TRUE(contains(help.out, "Show Java memory usage graph"));

    // A Java process with nothing to do for it is a success without any output.
    RunResult java_only = run_vorlan({"-p", jvm_pid}, env);
    EXPECT_EQ(java_only.status, 0) << java_only.err;
    EXPECT_EQ(java_only.out + java_only.err, "");
}

TEST_F(LiveRun, ProfilingInModeOffLeavesABackgroundCopyBehind) {
    auto jvm = sample_jvm();
    const std::string store = dir / "store";
    env["TARVIK_VORLAN_LOG_LEVEL"] = "INFO";
    // An agent whose collector does nothing: the copy only needs to find its files.
    testsupport::write_file(dir / "work/tools/java_packages/halvern.jar", "");
    testsupport::write_file(dir / "work/tools/java_packages/collector", "exit 0\n");
    testsupport::write_file(dir / "work/tools/java_packages/configuration.toml", "");
    auto start = std::chrono::steady_clock::now();
    RunResult r = run_vorlan({"-p", std::to_string(jvm.pid()), "-c", "-l", "--duration", "1", "--store-path", store}, env);
    // The command must return soon after starting the copy. The bound is far below the 60 s after
    // which run_vorlan() kills the program.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(log(), "Starting background profiling..."));
    // The log names the resolved path of the binary, hence canonical(). The short options -c and
    // -l reach the copy as --cpu and --lock.
    EXPECT_TRUE(contains(log(), std::string("Starting background process cmd: ") + fs::canonical(VORLAN_BIN).string() +
                                    " --pid " + std::to_string(jvm.pid()) + " --duration 1 --store-path " + store +
                                    " --jfr-upload-mode off --background-process --cpu --lock"))
        << log();
    // The store path is on the copy's command line and unique to this test, so it serves as the
    // marker. Waiting first keeps the copy from using the directory while it is being removed.
    wait_for_processes_with(store);
    fs::remove_all(store);
}

TEST_F(LiveRun, CredentialsNeverReachTheLogTheConsoleOrStdout) {
    auto jvm = sample_jvm();
    const std::string pid = std::to_string(jvm.pid());
    const std::string store = dir / "store";
    // Three distinct values, so a hit in any output tells which credential got there.
    const std::map<std::string, std::string> secrets = {
        {"TARVIK_VORLAN_ACCESS_KEY_ID", "AKIDlive7Q2Wz"},
        {"TARVIK_VORLAN_ACCESS_KEY_SECRET", "SKlive9vX3kPq"},
        {"TARVIK_VORLAN_SECURITY_TOKEN", "STSlive4Ty8Lm"},
    };
    // The most talkative settings for file and console, so that messages normally held back are
    // searched as well.
    env["TARVIK_VORLAN_LOG_LEVEL"] = "DEBUG";
    env["TARVIK_VORLAN_LOG_FILE_LEVEL"] = "DEBUG";
    env["TARVIK_VORLAN_LOG_CONSOLE_LEVEL"] = "DEBUG";
    const std::vector<std::string> storage = {"--region", "cn-test", "--endpoint", "http://127.0.0.1:9",
                                              "--bucket", "bkt", "--task-id", "task-1"};
    // A copy, so that env itself stays without credentials. In the last run they then come from
    // the options alone.
    auto with_env_secrets = env;
    with_env_secrets.insert(secrets.begin(), secrets.end());
    auto args = [&](std::vector<std::string> a) {
        a.insert(a.end(), storage.begin(), storage.end());
        return a;
    };
    std::vector<RunResult> runs;
    // Credentials from the environment, on the profiling paths, the report path and a bad line.
    for (auto a : {args({"-p", pid, "-c", "--duration", "1", "--store-path", store}),
                   args({"-p", pid, "-m", "--duration", "1", "--store-path", store, "--jfr-upload-mode", "oss"}),
                   args({"-p", pid, "-g", "--malloc-trim"}), args({"-p", pid, "--bogus"})})
        runs.push_back(run_vorlan(a, with_env_secrets));
    // The same credentials given as options.
    runs.push_back(run_vorlan(args({"-p", pid, "-n", "--duration", "1", "--store-path", store, "--jfr-upload-mode",
                                    "oss", "--access-key-id", "AKIDlive7Q2Wz", "--access-key-secret",
                                    "SKlive9vX3kPq", "--security-token", "STSlive4Ty8Lm"}),
                              env));
    // The copies must have ended before the log is read, or lines they write late would escape the
    // search.
    wait_for_processes_with(store);
    const std::string log_text = log();
    // An empty log would pass the checks below without proving anything, so some output is
    // required first.
    EXPECT_TRUE(contains(log_text, " - DEBUG - ") || contains(log_text, " - INFO - ")) << "debug run logged nothing";
    for (const auto& [name, value] : secrets) {
        EXPECT_FALSE(contains(log_text, value)) << name << " in the log file";
        for (const auto& r : runs) {
            EXPECT_FALSE(contains(r.out, value)) << name << " on stdout";
            EXPECT_FALSE(contains(r.err, value)) << name << " on the console";
        }
    }
    fs::remove_all(store);
}
