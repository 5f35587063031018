// The run-time GC log and the flight recording against live JDK 17 (and JDK 25 when installed)
// JVMs, with windows of seconds.

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "teskel/window/dynamic_gclog.h"
#include "teskel/window/jfr_recording.h"
#include "teskel/window/target_store.h"
#include "jfr_summary.h"
#include "testing/support/test_support.h"

using namespace teskel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string JATTACH = "/usr/bin/jattach";

// What every recording carries whatever its settings say.
const std::set<std::string> RECORDING_METADATA = {"jdk.ActiveSetting", "jdk.ActiveRecording", "jdk.CheckPoint",
                                                  "jdk.Metadata", "jdk.ChunkHeader", "jdk.Checkpoint"};

std::string vm_log_list(const JcmdCollector& jcmd) { return jcmd.run_jcmd("VM.log list").output; }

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

TEST_F(LiveTest, DynamicGcLogIsWrittenCountedAndSwitchedOff) {
    auto child = jvm({});
    const int pid = child.pid();
    JcmdCollector jcmd(pid, JATTACH);
    const std::string path = prepare_dynamic_gc_log(pid, "test").file;
    EXPECT_TRUE(common::Pattern(R"(^/tmp/quenlo/teskel/\d+/dynamic_gc_\d+_\d+\.log$)").test(path)) << path;

    auto result = dynamic_enable_gclog(jcmd, path, std::nullopt, "snapshot", 20);
    EXPECT_TRUE(result.enabled);
    EXPECT_EQ(result.log_path, path);
    EXPECT_GT(result.gc_events_detected, 0);
    EXPECT_EQ(result.error, std::nullopt);
    // The churning JVM collects within the first poll, so the wait ends about 5 s later.
    EXPECT_GE(result.wait_sec, 6);
    EXPECT_LE(result.wait_sec, 12);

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
    auto last_id = [&] {
        long id = -1;
        gc_id.for_each(child.output(), [&](const common::Match& m) { id = *common::to_number<long>(m.str(1)); });
        return id;
    };
    child.wait_for_line("GC(", 1s);
    const long seen = last_id();
    ASSERT_GE(seen, 0);
    EXPECT_TRUE(child.wait_for_line(fmt::format("GC({})", seen + 3), 20s)) << child.output().substr(0, 2000);
}

TEST_F(LiveTest, RecordingBesideAGcLogHoldsTheTwoSupplementaryEvents) {
    auto child = jvm({});
    const int pid = child.pid();
    JcmdCollector jcmd(pid, JATTACH);
    auto start = start_jfr_recording(pid, 3, false, true, 17, &jcmd);
    ASSERT_TRUE(start.started) << start.to_json().dump();
    EXPECT_EQ(start.events, build_events_list(false, true, 17));
    ASSERT_TRUE(start.jfc_host_path);
    EXPECT_EQ(*start.jfc_host_path, TargetFile::in(pid, jfr_settings_path(pid))->host_path());
    EXPECT_EQ(testsupport::read_file(*start.jfc_host_path), generate_jfc(start.events));
    EXPECT_TRUE(common::Pattern(R"(^/tmp/quenlo/teskel/\d+/teskel_\d+_\d+\.jfr$)").test(*start.file_path));

    const auto t0 = std::chrono::steady_clock::now();
    auto block = stop_and_dump_jfr(pid, start, &jcmd, 3 + 30);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s) << "the recording ends by itself";
    EXPECT_EQ(block.error, std::nullopt);
    ASSERT_TRUE(block.host_file_path);
    EXPECT_EQ(block.file_size_bytes, static_cast<int64_t>(fs::file_size(*block.host_file_path)));
    EXPECT_EQ(block.to_json()["oss_object_key"], nullptr);

    auto types = recorded_event_types(testsupport::java_bin(), *block.host_file_path);
    EXPECT_GT(types["jdk.ObjectAllocationSample"], 0);
    for (const auto& [type, count] : types)
        EXPECT_TRUE(RECORDING_METADATA.count(type) || type == "jdk.ObjectAllocationSample" ||
                    type == "jdk.MetaspaceAllocationFailure")
            << type << " recorded " << count << " times";

    cleanup_jfr(block.host_file_path, block.jfc_host_path);
    EXPECT_FALSE(fs::exists(*block.host_file_path));
    EXPECT_FALSE(fs::exists(*block.jfc_host_path));
    EXPECT_TRUE(fs::is_directory(common::host_path("/proc/" + std::to_string(pid) + "/root" + target_store_dir(pid))));
}

TEST_F(LiveTest, RecordingWithoutAGcLogHoldsTheGcCoreEvents) {
    std::vector<std::pair<std::string, int>> javas = {{testsupport::java_bin(), 17}};
    if (auto home = testsupport::jdk25_home()) javas.push_back({*home + "/bin/java", 25});
    for (const auto& [java, major] : javas) {
        SCOPED_TRACE("JDK " + std::to_string(major));
        auto child = jvm({}, java);
        const int pid = child.pid();
        JcmdCollector jcmd(pid, JATTACH);
        auto start = start_jfr_recording(pid, 3, false, false, major, &jcmd);
        ASSERT_TRUE(start.started) << start.to_json().dump();
        EXPECT_EQ(start.events.size(), 10u);
        auto block = stop_and_dump_jfr(pid, start, &jcmd, 3 + 30);
        ASSERT_EQ(block.error, std::nullopt);
        EXPECT_EQ(block.file_size_bytes, static_cast<int64_t>(fs::file_size(*block.host_file_path)));

        auto types = recorded_event_types(java, *block.host_file_path);
        for (const char* core : {"jdk.GCHeapSummary", "jdk.YoungGarbageCollection", "jdk.G1GarbageCollection",
                                 "jdk.GCPhasePause", "jdk.ObjectAllocationSample"})
            EXPECT_GT(types[core], 0) << core;
        const std::set<std::string> chosen(start.events.begin(), start.events.end());
        for (const auto& [type, count] : types)
            EXPECT_TRUE(RECORDING_METADATA.count(type) || chosen.count(type)) << type << " recorded " << count << " times";
        cleanup_jfr(block.host_file_path, block.jfc_host_path);
        EXPECT_FALSE(fs::exists(*block.host_file_path));
    }
}

TEST_F(LiveTest, RefusedSettingsFallBackToProfile) {
    auto child = jvm({});
    const int pid = child.pid();
    JcmdCollector jcmd(pid, JATTACH);
    auto events = build_events_list(false, true, 17);
    auto start = start_jfr_recording_with_settings(pid, 3, events, "<configuration", 17, &jcmd);
    ASSERT_TRUE(start.started) << start.to_json().dump();
    // Same name, duration, size limit and file as the refused start.
    const std::string check = jcmd.run_jcmd("JFR.check").output;
    EXPECT_NE(check.find("name=quenlo_teskel duration=3s maxsize=64.0MB"), std::string::npos) << check;
    EXPECT_TRUE(common::Pattern(R"(^/tmp/quenlo/teskel/\d+/teskel_\d+_\d+\.jfr$)").test(*start.file_path));

    auto block = stop_and_dump_jfr(pid, start, &jcmd, 3 + 30);
    ASSERT_EQ(block.error, std::nullopt);
    auto types = recorded_event_types(testsupport::java_bin(), *block.host_file_path);
    EXPECT_GT(types["jdk.CPULoad"], 0) << "the profile preset records much more";
    cleanup_jfr(block.host_file_path, block.jfc_host_path);
}

TEST_F(LiveTest, RecordingThatDoesNotEndIsStoppedByName) {
    auto child = jvm({});
    const int pid = child.pid();
    JcmdCollector jcmd(pid, JATTACH);
    auto start = start_jfr_recording(pid, 600, false, true, 17, &jcmd);
    ASSERT_TRUE(start.started) << start.to_json().dump();

    const auto t0 = std::chrono::steady_clock::now();
    auto block = stop_and_dump_jfr(pid, start, &jcmd, 0);  // waits 5 s, then stops
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 25s);
    EXPECT_EQ(block.error, std::nullopt);
    EXPECT_GT(block.file_size_bytes, 0);
    EXPECT_EQ(block.file_size_bytes, static_cast<int64_t>(fs::file_size(*block.host_file_path)));
    EXPECT_EQ(jcmd.run_jcmd("JFR.check").output.find("quenlo_teskel"), std::string::npos) << "still recording";
    cleanup_jfr(block.host_file_path, block.jfc_host_path);
}
