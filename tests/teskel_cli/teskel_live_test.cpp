// The real teskel binary: error results from real situations, exit statuses, the summary line,
// target selection over fixture roots, and one collect run of a minute on a live JVM.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Here out is standard output alone, since the runs do not ask for stderr; that lets the tests
// check the summary line exactly and demand silence elsewhere.
struct RunResult {
    int status = -1;
    std::string out;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A file that cannot be opened gives an empty string. A search in a missing log then simply finds
// nothing, while parsing a missing document throws and fails the test.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A run's environment: its own log directory and a tools directory with the attach tool.
class TeskelRun : public testing::Test {
protected:
    // The fixture is built anew for each test, so the directory and the environment start fresh.
    // ROOT_DIR is not set here; only tests that limit what the tool sees add it.
    void SetUp() override {
        // The stand-in agent for the Arthas supplement, on ports of its own.
        testsupport::make_tools_dir(dir / "work", /*agent=*/true,
                                    "arthas.httpPort=" + std::to_string(testsupport::free_port()) +
                                        "\narthas.telnetPort=" + std::to_string(testsupport::free_port()) + "\n");
        // The console level is raised to CRITICAL while INFO and above still reach the file, so
        // the tests look for log lines through log().
        env = {{"TARVIK_VORLAN_LOG_DIR", dir / "log"}, {"TARVIK_WORK_PATH", dir / "work"},
               {"TARVIK_VORLAN_LOG_LEVEL", "INFO"}, {"TARVIK_VORLAN_LOG_CONSOLE_LEVEL", "CRITICAL"}};
    }
    // These directories lie outside the TempDir. TearDown also runs after a failed ASSERT, so they
    // are removed in that case too.
    void TearDown() override {
        for (const auto& p : gc_event_dirs) fs::remove_all(p);
    }

    // The binary is put in front of the arguments, so callers pass options only. The limit bounds
    // the reading of the output and must exceed the collection window; after it the process has 10
    // more seconds to end.
    RunResult teskel(std::vector<std::string> args, std::chrono::seconds limit = 60s) {
        args.insert(args.begin(), TESKEL_BIN);
        ChildProcess::Options o;
        o.env = env;
        auto child = ChildProcess::spawn(args, o);
        RunResult r;
        // Reading goes on before the wait, so a child with much output cannot block on a full
        // pipe.
        r.out = child.read_all(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
        auto status = child.wait(10s);
        EXPECT_TRUE(status) << "teskel did not end";
        r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
        return r;
    }
    // All runs of a test share this file and append to it, so a line found here may come from an
    // earlier run of the same test.
    std::string log() const { return slurp(dir / "log/vorlan.log"); }
    json result() const { return json::parse(slurp(dir / "out/result.json")); }
    // A host root that shows only these processes (their files are the real ones) and a
    // cgroup v2 tree.
    std::string fixture_root(const std::vector<pid_t>& pids) {
        // Only the given pids appear under this proc directory, so JVMs that happen to run on the
        // machine cannot influence the selection.
        const std::string root = dir / "host";
        fs::create_directories(root + "/proc");
        fs::create_directories(root + "/sys/fs/cgroup");
        // A cgroup.controllers file at the root of the hierarchy is what marks it as cgroup v2.
        testsupport::write_file(root + "/sys/fs/cgroup/cgroup.controllers", "memory\n");
        for (pid_t pid : pids)
            fs::create_directory_symlink("/proc/" + std::to_string(pid), root + "/proc/" + std::to_string(pid));
        return root;
    }
    // Call this before the run, so that a failure in between does not leave the directory behind.
    void remember_gc_events_of(pid_t pid) { gc_event_dirs.push_back("/tmp/quenlo/teskel/" + std::to_string(pid)); }

    TempDir dir{"teskel-live"};
    std::map<std::string, std::string> env;
    std::vector<std::string> gc_event_dirs;
};

// heap_mb sets how much heap the sample program fills, which lets a test make one JVM larger than
// another. The exit limit ends a JVM that a killed test leaves behind.
ChildProcess sample_jvm(std::vector<std::string> options, int heap_mb = 0) {
    return testsupport::start_sample_jvm(options, {"--heap-mb", std::to_string(heap_mb), "--exit-after", "300"});
}

}  // namespace

TEST_F(TeskelRun, ErrorResultsFromRealSituations) {
    auto gone = ChildProcess::spawn({"true"});
    const pid_t gone_pid = gone.pid();
    // The wait also reaps the child. An unreaped one would remain in /proc as a zombie, and its
    // pid would still exist.
    ASSERT_TRUE(gone.wait(10s));
    // A copy of sleep under the name java shows that the file name alone does not make a process a
    // Java process.
    fs::copy_file("/bin/sleep", dir / "java");
    auto fake_java = ChildProcess::spawn({dir / "java", "60"});  // returns once the exec has happened
    const std::string out = dir / "out/result.json";

    struct Case {
        std::vector<std::string> args;
        std::string expected;
    };
    const std::string g = std::to_string(gone_pid), f = std::to_string(fake_java.pid());
    // The expected texts are whole documents. With --pod there is never a pid to report, so it is
    // null, while the other cases repeat the pid they were given.
    const Case cases[] = {
        {{"-p", g},
         R"({"version":"1.2","pid":)" + g + R"(,"errors":[{"stage":"process_not_found","message":"Process not found: pid )" +
             g + R"( does not exist or has exited"}]})"},
        {{"-p", "0"},
         R"({"version":"1.2","pid":0,"errors":[{"stage":"process_not_found","message":"Process not found: pid 0 does not exist or has exited"}]})"},
        {{"-p", f},
         R"({"version":"1.2","pid":)" + f + R"(,"errors":[{"stage":"pid_not_java","message":"PID )" + f +
             R"( is not a Java process"}]})"},
        {{"--pod", ""},
         R"({"version":"1.2","pid":null,"errors":[{"stage":"pod","message":"No Java process found in pod ''"}]})"},
    };
    for (const auto& c : cases) {
        // The directory is removed before each run, so the document read afterwards cannot be that
        // of the case before. The tool has to make the directory again itself.
        fs::remove_all(dir / "out");
        auto args = c.args;
        args.insert(args.end(), {"-j", out});
        RunResult r = teskel(args);
        // A target that cannot be examined is a result and not a failure of the program: the
        // document is written and the status is 0, with no summary line.
        EXPECT_EQ(r.status, 0) << testing::PrintToString(c.args) << log();
        EXPECT_EQ(r.out, "") << testing::PrintToString(c.args);
        // Parsing and dumping again removes the indentation but keeps the key order, so the
        // comparison is on content and order.
        EXPECT_EQ(result().dump(), c.expected);
    }
    EXPECT_TRUE(contains(log(), " - teskel - ERROR - PID " + f + " is not a Java process\n")) << log();
    EXPECT_TRUE(contains(log(), " - teskel - INFO - Error result written to " + out + "\n"));
}

TEST_F(TeskelRun, PodAndHostWithoutJava) {
    // The sleeper is a live process that is not Java, so the search has something to look at and
    // reject instead of an empty list.
    auto sleeper = ChildProcess::spawn({"sleep", "60"});
    env["ROOT_DIR"] = fixture_root({sleeper.pid()});
    // The pod's only container holds the sleeper.
    fs::create_directories(dir / "host/sys/fs/cgroup/kubepods/web/c1");
    // cgroup.procs lists the members of a cgroup, one pid per line; this is how the pod's
    // processes are found.
    testsupport::write_file(dir / "host/sys/fs/cgroup/kubepods/web/c1/cgroup.procs", std::to_string(sleeper.pid()) + "\n");
    fs::copy_file(MERROW_STANDIN, dir / "work/tools/libmerrow.so");
    // The cgroup paths are relative to the cgroup root of the fixture, so /kubepods/web/c1 matches
    // the directory made above.
    testsupport::write_file(dir / "pods.json", R"({"pods": {"web": {"Name": "web", "CgroupParent": "/kubepods/web"}},
        "containers": {"web": [{"ContainerName": "app", "ContainerCgroup": "/kubepods/web/c1"}]}})");
    env["MERROW_STANDIN_JSON"] = dir / "pods.json";

    RunResult pod = teskel({"--pod", "web", "-j", dir / "out/result.json"});
    EXPECT_EQ(pod.status, 0) << log();
    EXPECT_EQ(pod.out, "");
    EXPECT_EQ(result().dump(),
              R"({"version":"1.2","pid":null,"errors":[{"stage":"pod","message":"No Java process found in pod 'web'"}]})");

    // With neither -p nor --pod the whole host is searched, which here means the fixture root with
    // the sleeper alone.
    RunResult host = teskel({"-j", dir / "out/result.json"});
    EXPECT_EQ(host.status, 0) << log();
    EXPECT_EQ(host.out, "");
    EXPECT_EQ(result().dump(),
              R"({"version":"1.2","pid":null,"errors":[{"stage":"no_java_on_host","message":"No Java process found on the system"}]})");

    // A pod the library does not know ends without a document.
    fs::remove_all(dir / "out");
    // An unknown pod differs from a pod without Java: the first ends with status 1 and no file,
    // the second with 0 and an error result. The output directory was removed first, so a file
    // found now would be new.
    RunResult unknown = teskel({"--pod", "nope", "-j", dir / "out/result.json"});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_FALSE(fs::exists(dir / "out/result.json"));
}

TEST_F(TeskelRun, HelpAndRejectedLinesEndWithStatusTwo) {
    RunResult help = teskel({"-h"});
    EXPECT_EQ(help.status, 2);
    EXPECT_TRUE(contains(help.out, "Java GC Diagnostic Data Collection"));
    // The loop deduces the list's element type from the first entry, so that one is spelled out;
    // the bare braces after it could not supply a type.
    for (std::vector<std::string> args : {std::vector<std::string>{"-p", "1"},
                                          {"-j", "x.json", "--duration", "-1"},
                                          {"-j", "x.json", "--gc-log-window", "-1"},
                                          {"-j", "x.json", "-p", "1", "--pod", "web"}}) {
        RunResult r = teskel(args);
        EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
        // The error text goes to stderr, which is not captured here, so out must be empty.
        EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(contains(log(), " - teskel - ERROR - Argument parsing failed\n")) << log();
    // The name is relative, so a document written by mistake would land in the working directory
    // and not in the fixture's.
    EXPECT_FALSE(fs::exists("x.json"));
}

TEST_F(TeskelRun, TopJavaProcessAndPodTargetsInGclogOnlyMode) {
    // The JVM replaces %p with its pid, so the two logs get different names in the same directory.
    auto small = sample_jvm({"-Xmx256m", "-XX:+UseSerialGC", "-Xlog:gc*:file=" + (dir / "gc-%p.log")});
    // The 120 MB of filled heap make this JVM's resident memory clearly larger than that of the
    // first.
    auto big = sample_jvm({"-Xmx256m", "-XX:+UseSerialGC", "-Xlog:gc*:file=" + (dir / "gc-%p.log")}, 120);
    auto sleeper = ChildProcess::spawn({"sleep", "60"});
    remember_gc_events_of(small.pid());
    remember_gc_events_of(big.pid());
    // Three processes are visible but only two are Java, which is why the log must say that it
    // found 2.
    env["ROOT_DIR"] = fixture_root({small.pid(), big.pid(), sleeper.pid()});
    // The choice on the host goes by resident memory. Checking the order first tells a fixture
    // that went wrong from a tool that chose wrongly.
    ASSERT_GT(testsupport::rss_kb(big.pid()), testsupport::rss_kb(small.pid()));

    RunResult host = teskel({"--mode", "gclog_only", "-j", dir / "out/result.json"});
    EXPECT_EQ(host.status, 0) << log();
    // The larger JVM is chosen without any pid on the command line, and the level is the data
    // source of this mode.
    EXPECT_EQ(host.out, "teskel: pid=" + std::to_string(big.pid()) + ", level=GCLOG_ONLY, rules_hit=0, errors=0\n");
    EXPECT_TRUE(contains(log(), "Found 2 Java process(es), selected PID=" + std::to_string(big.pid())));
    EXPECT_TRUE(contains(log(), "Auto-selected top Java process: PID=" + std::to_string(big.pid())));
    // No pod was involved, so the field is an empty string and not null.
    EXPECT_EQ(result()["pod"], "");

    // The pod's container lists the sleeper first, then the small JVM.
    fs::create_directories(dir / "host/sys/fs/cgroup/kubepods/web/c1");
    // The sleeper comes first, so taking the first pid of the container would be wrong; the tool
    // has to go on to the first Java process.
    testsupport::write_file(dir / "host/sys/fs/cgroup/kubepods/web/c1/cgroup.procs",
                            std::to_string(sleeper.pid()) + "\n" + std::to_string(small.pid()) + "\n");
    fs::copy_file(MERROW_STANDIN, dir / "work/tools/libmerrow.so");
    // The first container's cgroup directory does not exist, and the search must pass over it to
    // the second. The Name differs from the key web, so the result shows which of the two ends up
    // in the document.
    testsupport::write_file(dir / "pods.json", R"({"pods": {"web": {"Name": "web-7f9", "CgroupParent": "/kubepods/web"}},
        "containers": {"web": [{"ContainerName": "gone", "ContainerCgroup": "/kubepods/web/none"},
                               {"ContainerName": "app", "ContainerCgroup": "/kubepods/web/c1"}]}})");
    env["MERROW_STANDIN_JSON"] = dir / "pods.json";
    RunResult pod = teskel({"--pod", "web", "--mode", "gclog_only", "-j", dir / "out/result.json"});
    EXPECT_EQ(pod.status, 0) << log();
    // The larger JVM is still running and visible but is not in the pod's cgroup, so the smaller
    // one must be chosen.
    EXPECT_EQ(pod.out, "teskel: pid=" + std::to_string(small.pid()) + ", level=GCLOG_ONLY, rules_hit=0, errors=0\n");
    EXPECT_EQ(result()["pod"], "web-7f9");
    EXPECT_TRUE(contains(log(), "Found Java PID=" + std::to_string(small.pid()) + " in container app"));
}

TEST_F(TeskelRun, AJvmThatWouldDieFromTheAttachSignalIsLeftAlone) {
    // -Xrs: SIGQUIT is not caught; without the attach mechanism there is no socket either, so
    // waking its attach listener would kill it.
    auto jvm = sample_jvm({"-Xrs", "-XX:+DisableAttachMechanism", "-Xmx128m"});
    RunResult r = teskel({"-p", std::to_string(jvm.pid()), "-j", dir / "out/result.json"});
    // The collection fails, yet the failure is written as an error result, so the status is 0 and
    // no summary line appears.
    EXPECT_EQ(r.status, 0) << log();
    EXPECT_EQ(r.out, "");
    json doc = result();
    EXPECT_EQ(doc["pid"], jvm.pid());
    // The size is asserted because the checks below index the first entry, which must exist.
    ASSERT_EQ(doc["errors"].size(), 1u);
    EXPECT_EQ(doc["errors"][0]["stage"], "main");
    EXPECT_EQ(doc["errors"][0]["message"], "Collection failed");
    EXPECT_TRUE(contains(doc["errors"][0]["exception"].get<std::string>(), "jattach probe failed")) << doc.dump();
    EXPECT_TRUE(contains(doc["errors"][0]["exception"].get<std::string>(), "does not catch SIGQUIT")) << doc.dump();
    // This is the point of the test: SIGQUIT would have ended the process, so a JVM that still
    // runs was not sent it.
    EXPECT_TRUE(jvm.running());
}

// The one run of the program with a real window (--duration 1 is a minute).
TEST_F(TeskelRun, CollectForOneMinuteOnAJvmWithAGcLog) {
    // The churn option keeps the program allocating, so collections happen within the minute; the
    // checks on the event counts below depend on them.
    auto jvm = testsupport::start_sample_jvm({"-Xmx256m", "-XX:+UseG1GC", "-Xlog:gc*:file=" + (dir / "gc-%p.log"),
                                              "-Duser.home=" + dir.path()},
                                             {"--churn", "--exit-after", "300"});
    const std::string pid = std::to_string(jvm.pid());
    remember_gc_events_of(jvm.pid());
    const std::string store = dir / "store";
    // The steady clock is used because an adjustment of the system time during the minute would
    // falsify the measured duration.
    auto started = std::chrono::steady_clock::now();
    // The limit of 120 seconds leaves a minute for start, attach and writing on top of the window
    // of 60; the default limit of 60 would be too short.
    RunResult r = teskel({"-p", pid, "--duration", "1", "--store-path", store, "-j", dir / "out/result.json"}, 120s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(r.status, 0) << log();
    // The window may not be cut short, so there is a lower bound here; the upper one is the run's
    // time limit.
    EXPECT_GE(took, 60.0);
    json doc = result();
    // The summary is the document's: its data source, rules hit and error count.
    int hit = 0;
    // Which rules hit depends on how the JVM behaved, so the expected number is counted from the
    // document. A rule without a hit field counts as not hit.
    for (const auto& rule : doc["local_rules"]) hit += rule.value("hit", false) ? 1 : 0;
    EXPECT_EQ(r.out, "teskel: pid=" + pid + ", level=GC_LOG, rules_hit=" + std::to_string(hit) + ", errors=0\n") << log();
    EXPECT_EQ(doc["strategy"], "GC_LOG");
    // The option was 1 minute, and the document holds it in seconds.
    EXPECT_EQ(doc["duration_sec"], 60);
    // The hint must agree with -XX:+UseG1GC, the collector this JVM was started with.
    EXPECT_EQ(doc["gc_log"]["gc_type_hint"], "G1");
    EXPECT_GT(doc["gc_log"]["local_parsed"]["gc_events_count"].get<int>(), 0) << doc["gc_log"].dump();
    EXPECT_EQ(doc["errors"], json::array());
    EXPECT_GT(doc["jvm_probe"]["gc_collectors"][0]["collection_count"].get<int64_t>(), 0) << doc["jvm_probe"].dump();
    // Only the GC events file stays behind.
    EXPECT_TRUE(fs::exists("/tmp/quenlo/teskel/" + pid + "/gc_events.jsonl"));
    // The absence of the file alone would also hold if it had never been written, so the next
    // check looks for the log line of its removal.
    EXPECT_FALSE(fs::exists(store + "/" + pid + "/jvm_metrics.jsonl"));
    EXPECT_TRUE(contains(log(), "gc_collector: cleaned up jvm_metrics: " + store + "/" + pid + "/jvm_metrics.jsonl"));
    // Not a terminal: no progress line anywhere.
    EXPECT_FALSE(contains(log() + r.out, "collecting"));
}
