// The run-time GC log and the recording inside whole collections (GCCollector::run) on live
// JDK 17 JVMs, windows of seconds.

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "teskel/gc_collector.h"
#include "common/store_dir.h"
#include "teskel/channels/jcmd_channel.h"
#include "teskel/window/jfr_recording.h"
#include "teskel/window/target_store.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using namespace teskel;
namespace fs = std::filesystem;

namespace {

const std::string JATTACH = "/usr/bin/jattach";
constexpr uid_t NOBODY = 65534;

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
    return names;
}

// Error entries of the steps under test; the Arthas supplement has no agent files here.
json own_errors(const json& doc) {
    json out = json::array();
    for (const auto& e : doc["errors"])
        if (e["stage"] != "arthas_collector") out.push_back(e);
    return out;
}

class CollectLive : public testing::Test {
public:
    void SetUp() override {
        if (::access(JATTACH.c_str(), X_OK) != 0) GTEST_SKIP() << "jattach is not installed at " << JATTACH;
        testsupport::make_tools_dir(dir / "work", /*agent=*/false, std::nullopt, JATTACH);
        ::setenv("TARVIK_WORK_PATH", (dir / "work").c_str(), 1);
        options.store_path = dir / "store";
    }
    void TearDown() override {
        ::unsetenv("TARVIK_WORK_PATH");
        for (int pid : pids) fs::remove_all(target_store_dir(pid));
    }
    testsupport::ChildProcess jvm(const std::vector<std::string>& options) {
        auto child = testsupport::start_sample_jvm(options, {"--churn", "--exit-after", "300"});
        pids.push_back(child.pid());
        // An earlier process with the same pid (another test's JVM) may have left its directory.
        fs::remove_all(target_store_dir(child.pid()));
        return child;
    }
    json collect(int pid, int window_seconds) { return GCCollector(pid, options).run(window_seconds); }
    std::string target_dir(int pid) { return common::host_path("/proc/" + std::to_string(pid) + "/root") + target_store_dir(pid); }

    testsupport::TempDir dir{"teskel-dynlog-collect"};
    Options options;
    std::vector<int> pids;
};

}  // namespace

// A JVM without any GC log: the log is switched on into the target's directory, switched off at
// the end and scraped; the recording beside it holds the GC core events; the recording and its
// settings are removed, the log stays.
TEST_F(CollectLive, DynamicGcLogAndRecordingWithoutAGcLog) {
    auto child = jvm({});
    const int pid = child.pid();
    const auto before = std::chrono::system_clock::now();
    json doc = collect(pid, 6);
    EXPECT_EQ(own_errors(doc), json::array()) << doc["errors"].dump();
    EXPECT_EQ(doc["strategy"], "DYNAMIC_GC_LOG");
    EXPECT_EQ(doc["channels"], json::array({"gc_log", "jfr", "os_timeseries", "jvm_metrics"}));

    const json& log = doc["gc_log"];
    ASSERT_TRUE(log.is_object()) << doc.dump();
    const std::string path = log["path"];
    static const common::Pattern name(R"(^/tmp/quenlo/teskel/(\d+)/dynamic_gc_(\d+)_(\d+)\.log$)");
    auto m = name.search(path);
    ASSERT_TRUE(m) << path;
    EXPECT_EQ(m->str(1), std::to_string(pid));
    EXPECT_EQ(m->str(2), std::to_string(pid));
    const int64_t t = *common::to_number<int64_t>(m->str(3));
    EXPECT_NEAR(t, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
    EXPECT_EQ(log["dynamic_enabled"], true);
    EXPECT_EQ(log["enabled_at_ms"], t * 1000);
    EXPECT_GT(log["local_parsed"]["gc_events_count"].get<int>(), 0) << log.dump();
    EXPECT_FALSE(log.contains("local_file_path"));
    const std::string list = JcmdCollector(pid, JATTACH).run_jcmd("VM.log list").output;
    EXPECT_EQ(list.find(path), std::string::npos) << list;

    const json& jfr = doc["jfr"];
    ASSERT_TRUE(jfr.is_object());
    EXPECT_EQ(jfr["started"], true);
    EXPECT_EQ(jfr["events"].size(), 10u);
    EXPECT_GT(jfr["file_size_bytes"].get<int64_t>(), 0);
    EXPECT_EQ(jfr["duration_sec"], 6);
    EXPECT_EQ(jfr["error"], nullptr);
    // Removed at the end; the dynamic log stays.
    EXPECT_FALSE(fs::exists(jfr["host_file_path"].get<std::string>()));
    EXPECT_FALSE(fs::exists(jfr["jfc_host_path"].get<std::string>()));
    EXPECT_EQ(names_in(target_dir(pid)),
              (std::set<std::string>{fs::path(path).filename(), "gc_events.jsonl", "gc_analysis.json"}));
}

// The user's own GC log to standard output goes on after a run that switched its own log off.
TEST_F(CollectLive, UsersStdoutLogSurvivesTheRun) {
    auto child = jvm({"-Xlog:gc:stdout"});
    const int pid = child.pid();
    options.keep_artifacts = true;
    json doc = collect(pid, 3);
    EXPECT_EQ(doc["strategy"], "DYNAMIC_GC_LOG");
    EXPECT_EQ(own_errors(doc), json::array()) << doc["errors"].dump();
    const std::string list = JcmdCollector(pid, JATTACH).run_jcmd("VM.log list").output;
    EXPECT_NE(list.find("#0: stdout all=warning,gc=info"), std::string::npos) << list;

    static const common::Pattern gc_id(R"(\[gc\] GC\((\d+)\))");
    child.wait_for_line("GC(", 1s);
    long last = -1;
    gc_id.for_each(child.output(), [&](const common::Match& m) { last = *common::to_number<long>(m.str(1)); });
    ASSERT_GE(last, 0);
    EXPECT_TRUE(child.wait_for_line(fmt::format("GC({})", last + 3), 20s));

    // --keep-artifacts keeps the recording and its settings.
    EXPECT_TRUE(fs::exists(doc["jfr"]["host_file_path"].get<std::string>()));
    EXPECT_EQ(testsupport::read_file(doc["jfr"]["jfc_host_path"]),
              generate_jfc(doc["jfr"]["events"].get<std::vector<std::string>>()));
}

// A JVM of another user outside any container: its directory in the shared /tmp is also the
// tool's store directory, so it stays root's and only the files are the JVM's.
TEST_F(CollectLive, JvmOfAnotherUserOnTheHost) {
    options.store_path = DEFAULT_STORE_PATH;
    testsupport::ChildProcess::Options output;
    output.capture_stderr = true;
    auto child = testsupport::ChildProcess::spawn(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testsupport::java_bin(), "-cp",
         testsupport::sample_classes_dir(), "Sample", "--churn", "--exit-after", "300"},
        output);
    ASSERT_TRUE(child.wait_for_line("READY", 60s)) << child.output();
    const int pid = child.pid();
    pids.push_back(pid);
    options.keep_artifacts = true;
    json doc = collect(pid, 4);
    EXPECT_EQ(own_errors(doc), json::array()) << doc["errors"].dump();
    EXPECT_EQ(doc["strategy"], "DYNAMIC_GC_LOG");
    EXPECT_GT(doc["gc_log"]["local_parsed"]["gc_events_count"].get<int>(), 0) << doc["gc_log"].dump();
    EXPECT_GT(doc["jfr"]["file_size_bytes"].get<int64_t>(), 0) << doc["jfr"].dump();

    struct stat st {};
    ASSERT_EQ(::stat(target_store_dir(pid).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    for (const std::string& f : {doc["gc_log"]["path"].get<std::string>(), doc["jfr"]["file_path"].get<std::string>(),
                                jfr_settings_path(pid)}) {
        ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
        EXPECT_EQ(st.st_uid, NOBODY) << f;
    }
    EXPECT_NO_THROW(common::open_store_dir(target_store_dir(pid)));
    child.wait_for_line("Could not", 1s);
    EXPECT_EQ(child.output().find("Could not"), std::string::npos) << "the JVM complained: " << child.output();
}
