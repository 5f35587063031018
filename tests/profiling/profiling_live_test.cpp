// Profiling a live JDK 17 JVM with the stand-in agent through the real vorlan binary: the
// detached background copy of mode off, a whole run with uploads, and the ways a run fails.
#include <gtest/gtest.h>

#include <dirent.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/fd.h"
#include "testing/oss_server/oss_standin.h"
#include "tests/profiling/live_support.h"
#include "vorlan/profiling/zev_profiling.h"
#include "vorlan/run_exit.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using proftest::ProfilingTools;
using proftest::run_vorlan;

namespace {

// Serves as user and group id of the JVM. It has to differ from 0, or the ownership checks below
// could not tell the target's user from root.
constexpr uid_t JVM_USER = 65534;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A store path whose parents the JVM's user may pass through.
struct StoreRoot {
    // Only the parent directory exists at first. path() names a child that is left for vorlan to
    // create, which lets tests check whether a run made it.
    testsupport::TempDir dir{"quenlo-test-store"};
    // Others need search permission here, or the unprivileged JVM could not reach its recording
    // directory further down.
    StoreRoot() { ::chmod(dir.path().c_str(), 0755); }
    std::string path() const { return dir / "profiler"; }
    std::string for_pid(pid_t pid) const { return path() + "/" + std::to_string(pid); }
};

// The sample workload, allocating all the time, run as an unprivileged user.
testsupport::ChildProcess start_jvm() {
    // Switching ids takes root, so these tests have to run as root. setpriv replaces itself with
    // java, which makes the pid of the child the pid of the JVM that gets profiled.
    std::vector<std::string> argv{"setpriv", "--reuid=" + std::to_string(JVM_USER), "--regid=" + std::to_string(JVM_USER),
                                  "--clear-groups", testsupport::java_bin(), "-cp", testsupport::sample_classes_dir(),
                                  "Sample", "--churn", "--exit-after", "300"};
    auto jvm = testsupport::ChildProcess::spawn(argv);
    // Waiting for READY keeps a test from attaching to a JVM that is still starting. The throw
    // carries the JVM's output into the failure message.
    if (!jvm.wait_for_line("READY", 60s)) throw std::runtime_error("the sample JVM did not start: " + jvm.output());
    return jvm;
}

// Adds up `jfr summary` counts of one recording into the run's.
void add_events(std::map<std::string, long>& total, const std::string& gz_bytes) {
    for (const auto& [name, count] : proftest::jfr_summary_of_gzip(gz_bytes)) total[name] += count;
}

// The events each profiling flag asks for, as jfr summary names them, over a run's recordings
// (a short piece, like the last one cut at the stop, may hold no sample of a kind).
void expect_cpu_allocation_and_lock_events(const std::map<std::string, long>& events, const std::string& which) {
    // Looks up without inserting, since the map is const; an event that never occurred counts as
    // 0.
    auto count = [&](const char* name) { return events.count(name) ? events.at(name) : 0; };
    EXPECT_GT(count("jdk.ExecutionSample"), 0) << which;
    EXPECT_GT(count("jdk.ObjectAllocationSample"), 0) << which;
    // The three lock events are added up because which of them shows up depends on how the threads
    // happen to block. One of any kind is enough.
    EXPECT_GT(count("jdk.ThreadPark") + count("jdk.JavaMonitorWait") + count("jdk.JavaMonitorEnter"), 0) << which;
}

// Finds the detached copy by its command line, as it is no child of the test and its pid is not
// reported. Gives the first match in /proc, or nothing if no copy is running.
std::optional<pid_t> find_background_copy(pid_t target) {
    for (auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process may end between the listing and this open. The text is then empty, matches
        // nothing and the search goes on.
        std::ifstream in(e.path() / "cmdline");
        std::string cmdline((std::istreambuf_iterator<char>(in)), {});
        // Arguments in cmdline each end in a null byte, the last one included. Turned into spaces
        // they allow a search for "--pid 42 ", whose final space keeps 421 from matching.
        for (auto& c : cmdline) c = c == '\0' ? ' ' : c;
        if (contains(cmdline, "--background-process") && contains(cmdline, "--pid " + std::to_string(target) + " "))
            return std::stoi(name);
    }
    return std::nullopt;
}

// pid, ppid and session of a process from /proc/<pid>/stat.
std::tuple<pid_t, pid_t, pid_t> parent_and_session(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The command name stands in parentheses and may itself hold spaces or a closing one, so
    // parsing starts after the last. From "4242 (java) S 1 4240 4240" this leaves "S 1 4240 4240":
    // parent 1, group 4240, session 4240. The process must still exist, as substr throws on an
    // empty text.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    return {pid, ppid, session};
}

TEST(ProfilingLive, ModeOffRunsDetachedAndLeavesTheRecordingsForTheTargetsUser) {
    ProfilingTools tools;
    StoreRoot store;
    auto jvm = start_jvm();
    const std::string pid = std::to_string(jvm.pid());
    // Taken right before the run, so that the time spent starting the JVM does not count towards
    // the limit checked below.
    auto started = std::chrono::steady_clock::now();
    auto run = run_vorlan(tools, {"-p", pid, "-c", "-m", "-l", "--duration", "5", "--store-path", store.path()});
    ASSERT_EQ(run.status, 0) << run.output;
    // The limit equals the requested duration, so a foreground that waited for the profiling could
    // not stay below it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the foreground waited for the profiling";
    EXPECT_TRUE(contains(run.output, "Starting background profiling...")) << run.output;

    auto copy = find_background_copy(jvm.pid());
    ASSERT_TRUE(copy) << "no background copy running";
    auto [copy_pid, parent, session] = parent_and_session(*copy);  // the session of the middle child, gone
    EXPECT_NE(parent, ::getpid());
    EXPECT_NE(session, ::getsid(0)) << "not in a session of its own";
    // The copy is not a child of the test and cannot be waited for, so its /proc entry is polled.
    // The limit leaves ample time beyond the 5 seconds of profiling.
    const bool ended = testsupport::wait_until([&] { return !fs::exists("/proc/" + std::to_string(copy_pid)); }, 30s);
    if (!ended) ::kill(copy_pid, SIGKILL);  // never outlives the test
    ASSERT_TRUE(ended) << "the background copy did not end";
    // Searches by command line again, which would also reveal a second copy running under another
    // pid.
    ASSERT_FALSE(find_background_copy(jvm.pid())) << "the background copy did not end";

    const std::string dir = store.for_pid(jvm.pid());
    auto recordings = proftest::recordings_in(dir);
    // Fails with the log of the background copy, since its messages do not reach the output
    // captured from the foreground.
    ASSERT_GE(recordings.size(), 2u) << testsupport::read_file(tools.log_dir() + "/vorlan.log");
    std::map<std::string, long> events;
    for (const auto& name : recordings) {
        struct stat st{};
        ASSERT_EQ(::stat((dir + "/" + name).c_str(), &st), 0);
        // The program runs as root here, yet the files have to belong to the user of the profiled
        // JVM, and so does their directory, checked further down.
        EXPECT_EQ(st.st_uid, JVM_USER) << name;
        add_events(events, testsupport::read_file(dir + "/" + name));
    }
    expect_cpu_allocation_and_lock_events(events, "mode off");
    struct stat st{};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, JVM_USER);
    const std::string log = testsupport::read_file(tools.log_dir() + "/vorlan.log");
    EXPECT_TRUE(contains(log, "ZEV agent started for PID: " + pid)) << log;
    EXPECT_TRUE(contains(log, "Java memory profiling completed for PID: " + pid)) << log;

    // The recordings stay, so the pid counts as profiled until someone removes them.
    auto again = run_vorlan(tools, {"-p", pid, "-c", "--duration", "5", "--store-path", store.path()});
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_TRUE(contains(again.output, "Profiling for PID: " + pid + " is already started")) << again.output;
    EXPECT_FALSE(find_background_copy(jvm.pid()));
    // The refused run must neither add to the earlier recordings nor remove any.
    EXPECT_EQ(proftest::recordings_in(dir), recordings);
}

// One way for a run to fail: omit leaves out an agent file, collector replaces the start script,
// and all texts in expected have to appear in the output.
struct Failure {
    const char* name;
    std::optional<std::string> omit;
    std::optional<std::string> collector;
    std::vector<std::string> expected;
    // Lets gtest print the case by name in place of a dump of the object's bytes.
    friend void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }
};

class ProfilingFailures : public testing::TestWithParam<Failure> {};

// The run is the background copy's own (--background-process), so its status is the test's to see.
TEST_P(ProfilingFailures, EndWithStatusOneAndSayWhy) {
    const auto& f = GetParam();
    ProfilingTools tools(f.omit, f.collector);
    StoreRoot store;
    auto jvm = start_jvm();
    auto run = run_vorlan(tools, {"--pid", std::to_string(jvm.pid()), "-c", "--duration", "2", "--store-path",
                                  store.path(), "--jfr-upload-mode", "off", "--background-process"});
    EXPECT_EQ(run.status, 1) << run.output;
    for (const auto& text : f.expected) EXPECT_TRUE(contains(run.output, text)) << text << "\n" << run.output;
    // Missing files have to be noticed before the store directory is made. With a failing script
    // the start has already been tried, so nothing is claimed about the directory.
    if (f.omit) EXPECT_FALSE(fs::exists(store.for_pid(jvm.pid())));
}

// The last argument names the cases, as in
// "Cases/ProfilingFailures.EndWithStatusOneAndSayWhy/NoJar"; gtest wants these names unique and
// free of spaces and dashes. The failing script writes to both streams and exits with 3, so that
// each of the three can be looked for in the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProfilingFailures,
    testing::Values(
        Failure{"NoJar", "halvern.jar", std::nullopt, {"Error: Required files not found"}},
        Failure{"NoCollector", "collector", std::nullopt, {"Error: Required files not found"}},
        Failure{"NoTemplate", "configuration.toml", std::nullopt, {"Error: Required files not found"}},
        Failure{"StartScriptFails",
                std::nullopt,
                "echo collector-said-this\necho collector-complained >&2\nexit 3\n",
                {"Error starting profiler: exit status 3", "stdout: collector-said-this",
                 "stderr: collector-complained"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Mode off in the foreground: what the detached copy would need is checked before it is started,
// so a run that cannot profile says so and ends with status 1 in place of a silent 0.
TEST(ProfilingLive, ModeOffChecksWhatTheBackgroundCopyNeedsBeforeDetaching) {
    // template_text replaces the agent's configuration template; store_mode and store_owner apply
    // to the directory above the store path, not to the store path itself.
    struct Case {
        const char* name;
        std::optional<std::string> omit;
        std::optional<std::string> template_text;
        mode_t store_mode;
        uid_t store_owner;
        const char* expected;
    };
    // Each row departs from a working setup in one point only, so the expected message can be
    // traced to that point.
    const std::vector<Case> cases{
        {"NoJar", "halvern.jar", std::nullopt, 0755, 0, "Error: Required files not found"},
        {"NoCollector", "collector", std::nullopt, 0755, 0, "Error: Required files not found"},
        {"NoTemplate", "configuration.toml", std::nullopt, 0755, 0, "Error: Required files not found"},
        {"TemplateNotToml", std::nullopt, "[agent\n", 0755, 0, "configuration template is not valid TOML"},
        {"StoreParentOfAnotherUser", std::nullopt, std::nullopt, 0755, JVM_USER, "belongs to another user"},
        {"StoreParentWritableByOthers", std::nullopt, std::nullopt, 0777, 0, "writable by other users"},
    };
    // One JVM serves all cases, which works because none of the runs may get as far as profiling
    // it.
    auto jvm = start_jvm();
    const std::string pid = std::to_string(jvm.pid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProfilingTools tools(c.omit);
        if (c.template_text) testsupport::write_file(tools.java_packages() + "/configuration.toml", *c.template_text);
        StoreRoot store;
        // Overrides the 0755 that StoreRoot has just set, so it has to follow the construction of
        // store.
        ASSERT_EQ(::chmod(store.dir.path().c_str(), c.store_mode), 0);
        ASSERT_EQ(::chown(store.dir.path().c_str(), c.store_owner, c.store_owner), 0);
        // With 8 seconds of profiling, a copy started by mistake would still be running when the
        // search below looks for it.
        auto run = run_vorlan(tools, {"-p", pid, "-c", "--duration", "8", "--store-path", store.path()});
        // A copy started all the same is ended here, whatever it would have done.
        if (auto copy = find_background_copy(jvm.pid())) ::kill(*copy, SIGKILL);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_TRUE(contains(run.output, c.expected)) << run.output;
        EXPECT_FALSE(contains(run.output, "Starting background profiling...")) << run.output;
        // No directory for the pid may remain, or a later run could take the pid for one already
        // profiled.
        EXPECT_FALSE(fs::exists(store.for_pid(jvm.pid())));
        ASSERT_EQ(::chown(store.dir.path().c_str(), 0, 0), 0);
    }
}

std::vector<std::string> oss_arguments(const testsupport::OssStandin& oss, pid_t pid, const StoreRoot& store) {
    return {"-p", std::to_string(pid), "-c", "-m", "-l", "--duration", "5", "--jfr-upload-mode", "oss", "--store-path",
            store.path(), "--bucket", "bkt", "--endpoint", oss.endpoint(), "--task-id", "task-17"};
}

// The credentials travel in the environment and not in the arguments, where other users could read
// them from the process list.
std::map<std::string, std::string> oss_credentials(const testsupport::OssStandin& oss) {
    return {{"TARVIK_VORLAN_ACCESS_KEY_ID", oss.settings().access_key_id},
            {"TARVIK_VORLAN_ACCESS_KEY_SECRET", oss.settings().access_key_secret}};
}

TEST(ProfilingLive, ModeOssUploadsEveryRecordingAndRemovesTheStoreDirectory) {
    ProfilingTools tools;
    StoreRoot store;
    testsupport::OssStandin oss;
    auto jvm = start_jvm();
    auto run = run_vorlan(tools, oss_arguments(oss, jvm.pid(), store), oss_credentials(oss));
    // Unlike mode off, this mode stays in the foreground, so status 0 speaks for the profiling and
    // the uploads together.
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_FALSE(contains(run.output, oss.settings().access_key_secret));

    auto keys = oss.keys("bkt");
    ASSERT_GE(keys.size(), 3u) << run.output;
    // Numbered from 1 in this JVM, with no gap: none was lost, the last (written at the stop) included.
    int expected = 1;
    std::map<std::string, long> events;
    for (const auto& key : keys) {
        char prefix[96];
        // For pid 4242 the first key has to start with "app-mem-profiling/task-17/4242-0001-", the
        // next with "4242-0002-". The loop needs the keys in name order, and the zero padding
        // makes that the numeric order up to 9999.
        std::snprintf(prefix, sizeof prefix, "app-mem-profiling/task-17/%d-%04d-", jvm.pid(), expected++);
        EXPECT_TRUE(key.starts_with(prefix)) << key;
        EXPECT_TRUE(key.ends_with(".jfr.gz")) << key;
        EXPECT_TRUE(contains(run.output, "File uploaded and deleted: ")) << run.output;
        add_events(events, *oss.object("bkt", key));
        EXPECT_EQ(oss.object_acl("bkt", key), "private");
    }
    expect_cpu_allocation_and_lock_events(events, "uploads");
    EXPECT_FALSE(fs::exists(store.for_pid(jvm.pid())));
    // Only the directory of this pid goes; the store path above it is shared between pids and
    // stays.
    EXPECT_TRUE(fs::exists(store.path()));
}

TEST(ProfilingLive, RecordingsTheStorageRefusesStayAndAreNamed) {
    ProfilingTools tools;
    StoreRoot store;
    testsupport::OssStandin oss;
    // Set before the run starts, so that not a single recording gets through.
    oss.refuse_uploads(403);
    auto jvm = start_jvm();
    auto run = run_vorlan(tools, oss_arguments(oss, jvm.pid(), store), oss_credentials(oss));
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_TRUE(oss.keys("bkt").empty());

    const std::string dir = store.for_pid(jvm.pid());
    auto left = proftest::recordings_in(dir);
    ASSERT_GE(left.size(), 3u) << run.output;
    std::string names;
    for (const auto& name : left) names += (names.empty() ? "" : ", ") + name;
    // The number in the message has to equal the number of files really left on disk.
    EXPECT_TRUE(contains(run.output, "Failed to upload " + std::to_string(left.size()) + " recording(s), kept in "))
        << run.output;
    for (const auto& name : left) EXPECT_TRUE(contains(run.output, name)) << name;
    std::map<std::string, long> events;
    for (const auto& name : left) add_events(events, testsupport::read_file(dir + "/" + name));
    expect_cpu_allocation_and_lock_events(events, "kept");

    // From here on uploads would succeed, so the second run can only fail because of the
    // recordings that were kept.
    oss.accept_uploads();
    auto again = run_vorlan(tools, oss_arguments(oss, jvm.pid(), store), oss_credentials(oss));
    EXPECT_EQ(again.status, 1) << again.output;
    EXPECT_TRUE(contains(again.output, "Profiling for PID: " + std::to_string(jvm.pid()) + " is already started"));
}

// A whole foreground run in-process with an upload function in place of object storage: every
// recording arrives, the one written at the stop included, and the store directory goes.
TEST(ProfilingLive, EveryRecordingIsUploadedAndTheStoreDirectoryRemoved) {
    ProfilingTools tools;
    StoreRoot store;
    auto jvm = start_jvm();
    ::setenv("TARVIK_WORK_PATH", tools.work_path().c_str(), 1);
    // Declared before settings, whose upload function refers to both the mutex and the map, so
    // they outlive it. The lock allows calls from threads other than the test's.
    std::mutex mutex;
    std::map<std::string, std::string> uploaded;
    vorlan::ProfilingSettings settings;
    settings.watch_interval = 1s;
    // Stands for the storage: reads the recording from the open descriptor, files it under its
    // bare name and reports success with true. Removal of the store directory, checked below,
    // depends on that success.
    settings.upload = [&](int fd, const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        common::read_all(fd, uploaded[fs::path(path).filename()]);
        return true;
    };
    vorlan::Options options;
    options.cpu = options.memory = options.lock = true;
    options.duration = 5;
    options.store_path = store.path();
    // Returns once the run is over, which is why uploaded is read without the lock from here on.
    vorlan::zev_profiling(jvm.pid(), options, "oss", settings);
    ::unsetenv("TARVIK_WORK_PATH");

    EXPECT_FALSE(fs::exists(store.for_pid(jvm.pid())));
    ASSERT_GE(uploaded.size(), 3u);
    // Numbered from 1 in this JVM, with no gap: none was lost, the last (written at the stop) included.
    int expected = 1;
    std::map<std::string, long> events;
    for (const auto& [name, bytes] : uploaded) {
        char prefix[64];
        // For pid 4242 the names have to begin "4242-0001-", "4242-0002-" and so on. The map
        // iterates in name order, which the zero padding keeps equal to the order of writing.
        std::snprintf(prefix, sizeof prefix, "%d-%04d-", jvm.pid(), expected++);
        EXPECT_TRUE(name.starts_with(prefix)) << name;
        add_events(events, bytes);
    }
    expect_cpu_allocation_and_lock_events(events, "uploads");
}

// Every entry below dir with its type, owner and content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    // Links to directories are listed but not entered, and lstat describes the link itself and not
    // its target.
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st{};
        ::lstat(e.path().c_str(), &st);
        // The mode holds file type and permission bits, so a changed permission shows up just like
        // a changed owner.
        std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid);
        if (S_ISREG(st.st_mode)) what += ":" + testsupport::read_file(e.path());
        out[e.path().string()] = what;
    }
    return out;
}

// A target whose store path is a link to a host directory, seen through a host root prefix: the
// run fails and the host directory is neither written, chowned nor emptied.
TEST(ProfilingHostileTarget, StorePathLinkedToAHostDirectoryIsNeverUsed) {
    // The link is tried as an absolute one owned by root, then by an ordinary user, then as a
    // relative one climbing out of the target's root. The path of the victim is appended to the
    // prefix. Surplus ".." steps stay at "/", so there only have to be enough of them.
    for (const auto& [link, owner] : std::vector<std::pair<std::string, uid_t>>{
             {"", 0}, {"", JVM_USER}, {"../../../../../../../../..", 0}}) {
        testsupport::TempDir fixture("quenlo-test-hostroot");
        testsupport::TempDir victim("quenlo-test-victim");
        testsupport::write_file(victim / "keep", "host data\n");
        // The directory that the run would use for pid 4242 already exists behind the link, with a
        // file that emptying it would destroy.
        testsupport::write_file(victim / "4242/keep", "host data\n");
        // These files make pid 4242 look like a running Java process owned by user 1000 once
        // ROOT_DIR points at the fixture; no such process needs to exist.
        testsupport::write_file(fixture / "proc/4242/maps",
                                "7f0000000000-7f0000001000 r-xp 00000000 08:01 1 /usr/lib/jvm/lib/server/libjvm.so\n");
        testsupport::write_file(fixture / "proc/4242/comm", "java\n");
        testsupport::write_file(fixture / "proc/4242/status", "Name:\tjava\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n");
        const std::string root = fixture / "proc/4242/root";
        fs::create_directories(root + "/tmp/quenlo");
        ::chmod((root + "/tmp").c_str(), 01777);
        // The runs below pass no --store-path, so the link has to stand at the default place
        // inside the target's root.
        const std::string store_link = root + "/tmp/quenlo/java-profiler";
        fs::create_symlink(link + victim.path(), store_link);
        // lchown changes the link itself; chown would follow it and change the owner of the victim
        // directory.
        ASSERT_EQ(::lchown(store_link.c_str(), owner, owner), 0);
        // The start script only leaves a marker file, so its absence later proves that the agent
        // start was never reached.
        ProfilingTools tools(std::nullopt, "touch " + (fixture / "collector-ran") + "\n");
        // Taken after the setup and before the first run; the state after each mode is compared
        // with this one.
        const auto before = snapshot(victim.path());

        for (const char* mode : {"oss", "off"}) {
            auto run = run_vorlan(tools, {"--pid", "4242", "-c", "--duration", "1", "--jfr-upload-mode", mode,
                                          "--bucket", "b", "--endpoint", "http://127.0.0.1:9", "--background-process"},
                                  {{"ROOT_DIR", fixture.path()}});
            EXPECT_EQ(run.status, 1) << run.output;
            // Compares names, modes, owners and contents at once, so any file added, removed or
            // altered below the victim shows.
            EXPECT_EQ(snapshot(victim.path()), before) << link << " " << owner << " " << mode;
            EXPECT_FALSE(fs::exists(fixture / "collector-ran"));
            EXPECT_FALSE(contains(run.output, "ZEV agent started")) << run.output;
        }
    }
}

}  // namespace
