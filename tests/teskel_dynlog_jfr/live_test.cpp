// The run-time GC log and the flight recording against live JDK 17 (and JDK 25 when installed)
// JVMs, with windows of seconds; the strategy JFR through the library.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "teskel/probe/jvm_probe.h"
#include "teskel/strategy.h"
#include "teskel/window/dynamic_gclog.h"
#include "teskel/window/jfr_recording.h"
#include "teskel/window/target_store.h"
#include "jfr_summary.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using namespace teskel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string JATTACH = "/usr/bin/jattach";

// What every recording carries whatever its settings say.
const std::set<std::string> RECORDING_METADATA = {"jdk.ActiveSetting", "jdk.ActiveRecording", "jdk.CheckPoint",
                                                  "jdk.Metadata", "jdk.ChunkHeader", "jdk.Checkpoint"};

std::string vm_log_list(const JcmdCollector& jcmd) { return jcmd.run_jcmd("VM.log list").output; }

// One JVM per call of jvm(), owned by the test body, with its pid kept for the clean-up. The child
// object is gone by the time TearDown runs, so the pids are what still names the directories to
// delete.
class LiveTest : public testing::Test {
protected:
    void SetUp() override {
        if (::access(JATTACH.c_str(), X_OK) != 0) GTEST_SKIP() << "jattach is not installed at " << JATTACH;
    }
    void TearDown() override {
        for (int pid : pids) fs::remove_all(target_store_dir(pid));
    }
    testsupport::ChildProcess jvm(const std::vector<std::string>& options,
                                  const std::string& java = testsupport::java_bin()) {
        auto child = testsupport::start_sample_jvm(options, {"--churn", "--exit-after", "300"}, java);
        pids.push_back(child.pid());
        return child;
    }
    std::vector<int> pids;
};

}  // namespace

// Switches the log on and checks its content, then proves twice that it is off again: the JVM's
// list no longer names the file, and a forced collection adds no byte to it.
TEST_F(LiveTest, DynamicGcLogIsWrittenCountedAndSwitchedOff) {
    auto child = jvm({});
    const int pid = child.pid();
    JcmdCollector jcmd(pid, JATTACH);
    const std::string path = prepare_dynamic_gc_log(pid, "test").file;
    EXPECT_TRUE(common::Pattern(R"(^/tmp/quenlo/teskel/\d+/dynamic_gc_\d+_\d+\.log$)").test(path)) << path;

    // No window is given here, so the function decides how long to wait. The bounds below hold
    // wait_sec between 6 and 12, which shows that the wait ended on the events it saw and did not
    // run on to the 20 passed in.
    auto result = dynamic_enable_gclog(jcmd, path, std::nullopt, "snapshot", 20);
    EXPECT_TRUE(result.enabled);
    EXPECT_EQ(result.log_path, path);
    EXPECT_GT(result.gc_events_detected, 0);
    EXPECT_EQ(result.error, std::nullopt);
    // The churning JVM collects within the first poll, so the wait ends about 5 s later.
    EXPECT_GE(result.wait_sec, 6);
    EXPECT_LE(result.wait_sec, 12);

    // The path is the one the JVM uses; this process may see another file tree, so the test reads
    // the log through its host path.
    const std::string host = TargetFile::in(pid, path)->host_path();
    const std::string text = testsupport::read_file(host);
    EXPECT_NE(text.find("[gc,start] GC("), std::string::npos) << text.substr(0, 500);
    EXPECT_EQ(vm_log_list(jcmd).find(path), std::string::npos) << "the output is still configured";
    // A collection now would be logged before GC.run returns, were the output still there.
    const auto size = fs::file_size(host);
    ASSERT_EQ(jcmd.run_jcmd("GC.run").code, 0);
    EXPECT_EQ(fs::file_size(host), size) << "the JVM still writes the log";
}

TEST_F(LiveTest, UsersOwnLogKeepsGoingAfterTheRun) {
    auto child = jvm({"-Xlog:gc:stdout"});
    const int pid = child.pid();
    JcmdCollector jcmd(pid, JATTACH);
    // The whole listing is kept and later compared as text, so a changed level or a leftover
    // output shows up as well as a lost one. The check for `#0: stdout` makes sure a real listing
    // is compared: two empty replies would be equal too.
    const std::string before = vm_log_list(jcmd);
    ASSERT_NE(before.find("#0: stdout"), std::string::npos) << before;

    const std::string path = prepare_dynamic_gc_log(pid, "test").file;
    EXPECT_TRUE(common::Pattern(R"(^/tmp/quenlo/teskel/\d+/dynamic_gc_\d+_\d+\.log$)").test(path)) << path;
    auto result = dynamic_enable_gclog(jcmd, path, 2, "collect");
    EXPECT_TRUE(result.enabled);
    EXPECT_GT(result.gc_events_detected, 0);
    EXPECT_EQ(result.wait_sec, 2);

    // Reading the configuration changes nothing either.
    EXPECT_NE(get_vm_log(jcmd).find("Log output configuration"), std::string::npos);
    EXPECT_EQ(vm_log_list(jcmd), before);

    // New collections keep reaching standard output.
    static const common::Pattern gc_id(R"(\[gc\] GC\((\d+)\))");
    // Each match overwrites the id, so the last one in the output is what remains; -1 means no
    // collection was printed.
    auto last_id = [&] {
        long id = -1;
        gc_id.for_each(child.output(), [&](const common::Match& m) { id = *common::to_number<long>(m.str(1)); });
        return id;
    };
    child.wait_for_line("GC(", 1s);
    const long seen = last_id();
    ASSERT_GE(seen, 0);
    // With 7 as the last id the wait is for `GC(10)`. Collection ids rise by one, so this needs
    // three further collections, and a single line still on its way cannot satisfy it.
    EXPECT_TRUE(child.wait_for_line(fmt::format("GC({})", seen + 3), 20s)) << child.output().substr(0, 2000);
}

// Start -> stop -> events -> clean-up of one recording per row, on one JVM per JDK.
struct RecordingRow {
    std::string name;
    int jdk;
    // Nothing: the JVM's log cannot be switched on, the probe and the strategy JFR decide, and
    // the recording is the GC data source.
    std::optional<bool> has_gc_log;
    int64_t duration_sec;
    // At 3 + 30 the recording can run out by itself with thirty seconds to spare; at 0 it has to
    // be stopped.
    int64_t wait_budget_sec;
    std::optional<std::string> refused_settings;  // given instead of generated ones
    std::vector<std::string> events;              // chosen, in order
    std::vector<std::string> recorded;            // each found in the recording
    bool only_chosen;                             // nothing else recorded beside the metadata
    std::string while_recording;                  // in JFR.check before the stop
    std::chrono::seconds min_took, max_took;      // of the stop and dump
};
// Rows print by name in test output, not as raw bytes.
void PrintTo(const RecordingRow& row, std::ostream* os) { *os << row.name; }

// What is chosen when a GC log already exists. The list is compared with the start result element
// by element, so its order counts.
const std::vector<std::string> SUPPLEMENTARY = {"jdk.ObjectAllocationSample", "jdk.MetaspaceAllocationFailure"};
const std::vector<std::string> CORE_AND_SUPPLEMENTARY = {
    "jdk.GCPhasePause",         "jdk.GCPhasePauseLevel1",      "jdk.GCPhasePauseLevel2", "jdk.GCHeapSummary",
    "jdk.MetaspaceSummary",     "jdk.YoungGarbageCollection",  "jdk.OldGarbageCollection",
    "jdk.G1GarbageCollection",  "jdk.ObjectAllocationSample",  "jdk.MetaspaceAllocationFailure"};
// The types a churning JVM is expected to produce within three seconds. The rest of the chosen
// ones, such as an old collection, need not happen in so short a time and are not demanded.
const std::vector<std::string> CORE_RECORDED = {"jdk.GCHeapSummary", "jdk.YoungGarbageCollection",
                                                "jdk.G1GarbageCollection", "jdk.GCPhasePause",
                                                "jdk.ObjectAllocationSample"};

// Rows share one JVM per `java` path, so a recording left behind by one row would still be there
// for the next; the look at JFR.check after the stop guards against that.
class Recording : public testing::TestWithParam<RecordingRow> {
protected:
    void SetUp() override {
        if (::access(JATTACH.c_str(), X_OK) != 0) GTEST_SKIP() << "jattach is not installed at " << JATTACH;
    }
    static void TearDownTestSuite() {
        // The directories go first, because the pids are read from the children that clear()
        // destroys.
        for (auto& [java, child] : jvms()) fs::remove_all(target_store_dir(child.pid()));
        jvms().clear();
    }
    static std::map<std::string, testsupport::ChildProcess>& jvms() {
        static std::map<std::string, testsupport::ChildProcess> all;
        return all;
    }
    static int jvm(const std::string& java) {
        auto it = jvms().find(java);
        if (it == jvms().end())
            it = jvms().emplace(java, testsupport::start_sample_jvm({}, {"--churn", "--exit-after", "300"}, java)).first;
        return it->second.pid();
    }
};

TEST_P(Recording, StartStopEventsCleanUp) {
    const RecordingRow& row = GetParam();
    std::string java = testsupport::java_bin();
    if (row.jdk == 25) {
        auto home = testsupport::jdk25_home();
        if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
        java = *home + "/bin/java";
    }
    const int pid = jvm(java);
    JcmdCollector jcmd(pid, JATTACH);

    bool has_gc_log = row.has_gc_log.value_or(false);
    if (!row.has_gc_log) {
        json probe = probe_jvm(pid, JATTACH);
        ASSERT_EQ(probe["jvm"]["version_major"], row.jdk);
        // The JVM could in fact have its log switched on, as the LiveTest cases show. Turning the
        // capability off in the probe result pushes the choice to the strategy JFR without needing
        // a JVM that lacks it.
        probe["can_dynamic_enable_gclog"] = false;
        auto choice = choose(probe, probe["channels"]);
        ASSERT_EQ(choice.strategy, STRATEGY_JFR);
        ASSERT_EQ(choice.capabilities["jfr"], true);
        has_gc_log = probe["gc_log_path"].is_string();
    }
    // The refused row hands its own broken text and event list to the lower function, while the
    // other rows let the library pick the events from has_gc_log, so comparing start.events tests
    // that choice.
    auto start = row.refused_settings ? start_jfr_recording_with_settings(pid, row.duration_sec, row.events,
                                                                          row.refused_settings, row.jdk, &jcmd)
                                      : start_jfr_recording(pid, row.duration_sec, false, has_gc_log, row.jdk, &jcmd);
    ASSERT_TRUE(start.started) << start.to_json().dump();
    EXPECT_EQ(start.events, row.events);
    EXPECT_TRUE(common::Pattern(R"(^/tmp/quenlo/teskel/\d+/teskel_\d+_\d+\.jfr$)").test(*start.file_path));
    if (!row.refused_settings) {
        ASSERT_TRUE(start.jfc_host_path);
        EXPECT_EQ(*start.jfc_host_path, TargetFile::in(pid, jfr_settings_path(pid))->host_path());
        EXPECT_EQ(testsupport::read_file(*start.jfc_host_path), generate_jfc(start.events));
    }
    if (!row.while_recording.empty()) {
        const std::string check = jcmd.run_jcmd("JFR.check").output;
        EXPECT_NE(check.find(row.while_recording), std::string::npos) << check;
    }

    const auto t0 = std::chrono::steady_clock::now();
    // For the ten-minute row a budget of 0 means finishing in under 25 s out of 600, which only an
    // early stop can do.
    auto block = stop_and_dump_jfr(pid, start, &jcmd, row.wait_budget_sec);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, row.min_took);
    EXPECT_LT(took, row.max_took);
    ASSERT_EQ(block.error, std::nullopt);
    ASSERT_TRUE(block.host_file_path);
    EXPECT_GT(block.file_size_bytes, 0);
    EXPECT_EQ(block.file_size_bytes, static_cast<int64_t>(fs::file_size(*block.host_file_path)));
    EXPECT_EQ(block.to_json()["oss_object_key"], nullptr);
    EXPECT_EQ(jcmd.run_jcmd("JFR.check").output.find("quenlo_teskel"), std::string::npos) << "still recording";

    // The recording is read with the tool of the JDK that wrote it, since `jfr` is taken from
    // beside this `java`.
    auto types = recorded_event_types(java, *block.host_file_path);
    // Indexing adds a zero entry for a type that is missing, which fails the check instead of
    // throwing. In the rows with only_chosen set, these types are all among the chosen ones, so
    // such an entry does not upset the loop below.
    for (const auto& type : row.recorded) EXPECT_GT(types[type], 0) << type;
    if (row.only_chosen) {
        const std::set<std::string> chosen(start.events.begin(), start.events.end());
        for (const auto& [type, count] : types)
            EXPECT_TRUE(RECORDING_METADATA.count(type) || chosen.count(type)) << type << " recorded " << count << " times";
    }

    cleanup_jfr(block.host_file_path, block.jfc_host_path);
    EXPECT_FALSE(fs::exists(*block.host_file_path));
    if (block.jfc_host_path) {
        EXPECT_FALSE(fs::exists(*block.jfc_host_path));
    }
    // Clean-up takes the files and leaves the directory, which later rows on the same JVM use
    // again. The look through /proc works only while the JVM lives.
    EXPECT_TRUE(fs::is_directory(common::host_path("/proc/" + std::to_string(pid) + "/root" + target_store_dir(pid))));
}

INSTANTIATE_TEST_SUITE_P(
    Live, Recording,
    testing::Values(
        RecordingRow{"BesideAGcLog", 17, true, 3, 3 + 30, std::nullopt, SUPPLEMENTARY, {"jdk.ObjectAllocationSample"},
                     true, "", 0s, 15s},
        RecordingRow{"StrategyJfrOnJdk17", 17, std::nullopt, 3, 3 + 30, std::nullopt, CORE_AND_SUPPLEMENTARY,
                     CORE_RECORDED, true, "", 0s, 15s},
        RecordingRow{"StrategyJfrOnJdk25", 25, std::nullopt, 3, 3 + 30, std::nullopt, CORE_AND_SUPPLEMENTARY,
                     CORE_RECORDED, true, "", 0s, 15s},
        // The JVM refuses the settings: the same recording (name, duration, size limit, file)
        // with the profile preset, which records much more.
        RecordingRow{"RefusedSettingsFallBackToProfile", 17, true, 3, 3 + 30, "<configuration", SUPPLEMENTARY,
                     {"jdk.CPULoad"}, false, "name=quenlo_teskel duration=3s maxsize=64.0MB", 0s, 15s},
        // A recording of ten minutes with no time to wait: stopped by name, its file written.
        RecordingRow{"ThatDoesNotEndIsStoppedByName", 17, true, 600, 0, std::nullopt, SUPPLEMENTARY, {}, true, "",
                     0s, 25s}),
    [](const testing::TestParamInfo<RecordingRow>& info) { return info.param.name; });
