// The probe and the jcmd channel against live JVMs (JDK 17; JDK 25 when installed) through
// Debian's jattach, and the probe's refusals on processes that are gone or no JVM at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/proc_utils.h"
#include "teskel/channels/jcmd_channel.h"
#include "teskel/probe/jvm_probe.h"
#include "teskel/strategy.h"
#include "testing/support/test_support.h"

using namespace teskel;
using namespace testsupport;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Handed to the probe directly in most tests, or reached through the link that WorkPath makes.
const std::string JATTACH = "/usr/bin/jattach";

// ordered_json keeps insertion order, so comparing this list checks the order of the keys as well
// as their presence.
std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
    return out;
}

// Wall-clock time since the epoch, so that it can be compared with the probe's own timestamp.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A skip in SetUp also keeps the test body from running, so the tests below can take the tool for
// granted.
class LiveProbe : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(JATTACH.c_str(), X_OK) != 0) GTEST_SKIP() << "jattach is not installed at " << JATTACH;
    }
};

// TARVIK_WORK_PATH set for the life of the object: <dir>/tools/java_packages/jattach-<arch>.
class WorkPath {
public:
    // Without the tool the packages directory exists but stays empty, which lets a test see a
    // lookup that finds nothing. The variable belongs to the whole process, so two of these
    // objects must not overlap.
    explicit WorkPath(bool with_tool) {
        const std::string packages = dir_ / "tools/java_packages";
        fs::create_directories(packages);
        // The link name carries the architecture because the lookup expects it there.
        if (with_tool) fs::create_symlink(JATTACH, packages + "/jattach-" + common::get_arch());
        ::setenv("TARVIK_WORK_PATH", dir_.path().c_str(), 1);
    }
    // Runs before dir_ is destroyed, so the variable does not outlive the directory it points to.
    // It is unset, not put back to an earlier value.
    ~WorkPath() { ::unsetenv("TARVIK_WORK_PATH"); }

private:
    TempDir dir_{"teskel-probe-work"};
};

// Follows one G1 JVM through the whole path: tool lookup, probe result, choice of strategy, then
// the jcmd channel and a flight recording.
TEST_F(LiveProbe, Jdk17G1WithGcLogFile) {
    TempDir dir("teskel-probe-g1");
    auto jvm = start_sample_jvm({"-XX:+UseG1GC", "-Xmx128m", "-Xlog:gc*:file=" + dir.path() + "/gc-%p.log"},
                                {"--heap-mb", "16", "--churn", "--exit-after", "120"});
    const int pid = jvm.pid();
    // The JVM replaces %p in the file name with its pid, so the test builds the same name to find
    // the log.
    const std::string log = dir.path() + "/gc-" + std::to_string(pid) + ".log";
    // The probe looks for an existing log file, so a first collection must have been written
    // before it runs.
    ASSERT_TRUE(testsupport::wait_until([&] { return read_file(log).find(") Pause Young") != std::string::npos; }))
        << "no collection reached the log";

    // Declared outside the block so that the result outlives the WorkPath used to get it.
    json probe;
    {
        WorkPath work(true);
        // The expected path is the canonical one, so the lookup must resolve the link to the real
        // tool.
        ASSERT_EQ(get_jattach_path(), fs::canonical(JATTACH).string());
        const int64_t before = now_ms();
        probe = probe_jvm(pid);  // the tool found through TARVIK_WORK_PATH
        EXPECT_GE(probe["jvm"]["probe_timestamp_ms"].get<int64_t>(), before);
    }
    EXPECT_EQ(keys(probe), (std::vector<std::string>{"jvm", "channels", "gc_log_path", "gc_log_validation",
                                                     "can_dynamic_enable_gclog"}));
    const json& j = probe["jvm"];
    EXPECT_EQ(keys(j), (std::vector<std::string>{"version", "version_major", "collector", "young_collector",
                                                 "old_collector", "gc_supported", "flags", "flags_dict",
                                                 "command_line", "uptime_ms", "probe_timestamp_ms", "xmx_bytes",
                                                 "parallel_gc_threads", "conc_gc_threads", "always_pre_touch"}));
    EXPECT_NE(j["version"].get<std::string>().find("JDK 17"), std::string::npos) << j["version"];
    // jattach prints this line ahead of the JVM's answer; it must have been cut from the version.
    EXPECT_EQ(j["version"].get<std::string>().find("Connected to remote JVM"), std::string::npos);
    EXPECT_EQ(j["version_major"], 17);
    EXPECT_EQ(j["collector"], "G1");
    EXPECT_EQ(j["young_collector"], "G1Young");
    EXPECT_EQ(j["old_collector"], "G1Old");
    EXPECT_EQ(j["gc_supported"], true);
    EXPECT_EQ(j["flags_dict"]["UseG1GC"], "true");
    // -Xmx128m is 128 * 1024 * 1024 = 134217728 bytes. flags_dict keeps flag values as text, while
    // xmx_bytes is a number.
    EXPECT_EQ(j["flags_dict"]["MaxHeapSize"], "134217728");
    EXPECT_EQ(j["xmx_bytes"], 134217728);
    EXPECT_GT(j["conc_gc_threads"].get<int64_t>(), 0);
    EXPECT_EQ(j["always_pre_touch"], false);
    EXPECT_NE(j["command_line"].get<std::string>().find("-Xlog:gc*:file=" + dir.path()), std::string::npos);
    // The kernel separates arguments with NUL bytes, which must have become spaces.
    EXPECT_EQ(j["command_line"].get<std::string>().find('\0'), std::string::npos);
    // The JVM was started a few seconds ago.
    EXPECT_GT(j["uptime_ms"].get<int64_t>(), 300);
    // Together the two bounds catch a wrong unit: 5 seconds reported as 5 or as 5000000 would fall
    // outside them.
    EXPECT_LT(j["uptime_ms"].get<int64_t>(), 120000);

    EXPECT_EQ(probe["gc_log_path"], dir.path() + "/gc-" + std::to_string(pid) + ".log");
    EXPECT_EQ(probe["gc_log_validation"].dump(), R"({"valid":true,"missing_params":[],"warnings":[]})");
    EXPECT_EQ(probe["can_dynamic_enable_gclog"], true);
    EXPECT_EQ(probe["channels"].dump(),
              R"({"jcmd_available":true,"arthas_available":true,"arthas_source":"new","arthas_http_port":null,)"
              R"("arthas_telnet_port":null,"arthas_channel":null,"jfr_available":true})");
    // A log file that exists and passes validation leads to reading that log; the Parallel test
    // below shows the choice without a file.
    EXPECT_EQ(choose(probe, probe["channels"]).strategy, STRATEGY_GC_LOG);

    // The jcmd channel on the same JVM.
    JcmdCollector jcmd(pid, JATTACH);
    EXPECT_EQ(jcmd.get_vm_version(), j["version"].get<std::string>());
    auto heap = JcmdCollector::parse_heap_info_structured(jcmd.get_heap_info_snapshot().heap_info);
    // The sample keeps 16 MB alive, which is 16 * 1024 KB. Young and old are added because the
    // objects may sit in either generation.
    EXPECT_GT(heap.old_used_kb + heap.young_used_kb, 16 * 1024);
    EXPECT_GT(heap.young_committed_kb, 0);
    EXPECT_GT(heap.metaspace_used_kb, 0);
    // The tool does start here, so this failure comes from the JVM's own answer to an unknown
    // command.
    auto bad = jcmd.run_jcmd("No.such_command");
    EXPECT_FALSE(bad.success);

    // A settings file the JVM cannot read exits 0 all the same; the start falls back to "profile".
    const std::string recording = dir / "rec.jfr";
    EXPECT_TRUE(jcmd.start_jfr(recording, 30, {}, dir / "missing.jfc"));
    EXPECT_TRUE(jcmd.run_jcmd("GC.run").success);  // something to record
    jcmd.stop_jfr();
    // Measured only after the stop, when the JVM has written the recording to its file.
    EXPECT_GT(fs::file_size(recording), 0u);
    EXPECT_EQ(jcmd.stop_jfr(), std::nullopt);  // nothing left to stop
}

// The logging options are valid but name no file. The probe must therefore report no path and
// still call the options valid, with two warnings, and the choice falls to switching on a log at
// run time.
TEST_F(LiveProbe, ParallelLoggingToStdoutOnly) {
    // No churn: the few start-up lines of -Xlog:gc* fit the pipe nobody reads.
    auto jvm = start_sample_jvm({"-XX:+UseParallelGC", "-Xmx128m", "-Xlog:gc*"}, {"--heap-mb", "8", "--exit-after", "120"});
    json probe = probe_jvm(jvm.pid(), JATTACH);
    EXPECT_EQ(probe["jvm"]["collector"], "Parallel");
    EXPECT_EQ(probe["jvm"]["young_collector"], "PSYoungGen");
    EXPECT_TRUE(probe["gc_log_path"].is_null());
    // The text itself contains a closing parenthesis followed by a quote, after "-Xlog", which
    // would end a plain raw string. The extra j in the delimiter prevents that.
    EXPECT_EQ(probe["gc_log_validation"].dump(),
              R"j({"valid":true,"missing_params":[],"warnings":["GC log may be going to stdout (no file= in -Xlog)",)j"
              R"j("GC log params look correct but no log file found"]})j");
    EXPECT_EQ(choose(probe, probe["channels"]).strategy, STRATEGY_DYNAMIC_GC_LOG);

    auto stats = JcmdCollector(jvm.pid(), JATTACH).get_gc_stats_snapshot();
    ASSERT_EQ(stats.gc_collectors.size(), 2u) << stats.heap_info_text;
    EXPECT_EQ(stats.gc_collectors[0].name, "PSYoungGen");
    EXPECT_EQ(stats.gc_collectors[1].name, "ParOldGen");
    for (const auto& e : stats.gc_collectors) {
        EXPECT_EQ(e.collection_count, -1);
        EXPECT_EQ(e.collection_time_ms, -1);
        // rfind with position 0 can match only at the start, so this checks that the line begins
        // with the collector's name.
        EXPECT_EQ(e.info_line.rfind(e.name, 0), 0u) << e.info_line;
    }
    EXPECT_EQ(stats.to_json()["heap_info_text"], stats.heap_info_text);
}

// On JDK 25, UseZGC alone means the generational collector.
TEST_F(LiveProbe, Jdk25GenerationalZgc) {
    auto home = jdk25_home();
    if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
    auto jvm = start_sample_jvm({"-XX:+UseZGC", "-Xmx128m"}, {"--heap-mb", "8", "--exit-after", "120"},
                                *home + "/bin/java");
    json probe = probe_jvm(jvm.pid(), JATTACH);
    EXPECT_EQ(probe["jvm"]["version_major"], 25);
    EXPECT_EQ(probe["jvm"]["collector"], "GenerationalZGC");
    EXPECT_EQ(probe["jvm"]["young_collector"], "ZYoung");
    EXPECT_EQ(probe["jvm"]["old_collector"], "ZOld");
    EXPECT_EQ(probe["jvm"]["gc_supported"], false);
    // The JVM no longer lists this flag, so the collector name above cannot have come from it.
    EXPECT_FALSE(probe["jvm"]["flags_dict"].contains("ZGenerational"));

    JcmdCollector jcmd(jvm.pid(), JATTACH);
    auto heap = JcmdCollector::parse_heap_info_structured(jcmd.get_heap_info());
    // One heap without generations gives -1 for young and old. The metaspace figures are 0 because
    // this JDK prints no Metaspace line.
    EXPECT_EQ(heap, (HeapStructured{-1, -1, -1, -1, 0, 0}));
    // JDK 25 names the file it wrote.
    TempDir dir("teskel-probe-jfr25");
    ASSERT_TRUE(jcmd.start_jfr(dir / "rec.jfr", 30));
    EXPECT_TRUE(jcmd.run_jcmd("GC.run").success);  // something to record
    EXPECT_EQ(jcmd.stop_jfr(), dir / "rec.jfr");
}

// Three ways a probe must fail, each with its own message. ADD_FAILURE is reached only when the
// probe returns instead of throwing.
TEST_F(LiveProbe, Refusals) {
    // A process that has ended.
    pid_t gone;
    {
        auto child = ChildProcess::spawn({"true"});
        gone = child.pid();
        // Waiting reaps the child. Until then its pid would still have an entry under /proc.
        child.wait(std::chrono::seconds(10));
    }
    try {
        probe_jvm(gone, JATTACH);
        ADD_FAILURE() << "probe of an ended process";
    } catch (const ProbeError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read cmdline for pid " + std::to_string(gone));
    }

    // No JVM: sleep does not catch SIGQUIT, so it is never sent; the process lives on.
    auto sleeper = ChildProcess::spawn({"sleep", "60"});  // returns once the exec has happened
    try {
        probe_jvm(sleeper.pid(), JATTACH);
        ADD_FAILURE() << "probe of sleep";
    } catch (const ProbeError& e) {
        // Only the start of the message is compared, since the pid and the reason follow it.
        EXPECT_EQ(std::string(e.what()).rfind("jattach probe failed: code=-1, stderr=refusing to attach to pid", 0), 0u)
            << e.what();
    }
    // SIGQUIT would end sleep by default, so a process still running shows that no signal was
    // sent. The same check follows the jcmd channel, which must refuse in the same way.
    EXPECT_TRUE(sleeper.running());
    auto r = JcmdCollector(sleeper.pid(), JATTACH).run_jcmd("GC.heap_info");
    EXPECT_FALSE(r.success);
    EXPECT_TRUE(sleeper.running());

    // No attach tool: the version stays empty.
    auto jvm = start_sample_jvm({"-Xmx64m"}, {"--exit-after", "60"});
    try {
        // The JVM is real and its command line can be read, so the probe gets past the first
        // refusal. With no tool to ask, the version text is empty, its major number counts as 0,
        // and the version check is what stops the probe.
        WorkPath work(false);
        probe_jvm(jvm.pid());
        ADD_FAILURE() << "probe without a tool";
    } catch (const ProbeError& e) {
        EXPECT_EQ(std::string(e.what()), "JDK major version 0 is less than 8");
    }
}

}  // namespace
