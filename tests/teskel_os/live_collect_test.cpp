// Whole collections (the driver with a window of seconds) on a JVM inside a real one-core
// cgroup marked as a container, and on a JVM on the host: the os_probe block, the OS metrics
// file, the rules that hit and the summary line.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "teskel/probe/os_context.h"
#include "teskel/teskel_app.h"
#include "tests/teskel_os/test_cgroup.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// 2 GiB, less than the 5 GiB heap the container's JVM is started with.
constexpr int64_t MEMORY_LIMIT = 2147483648;

// A test starts its JVM, stores the pid here and calls run() once; then status, out and the
// returned document describe that collection. The pid must be set first, because run() copies it
// into the options.
class LiveCollect : public testing::Test {
public:
    void SetUp() override {
        testsupport::make_tools_dir(dir / "work");
        ::setenv("TARVIK_WORK_PATH", (dir / "work").c_str(), 1);
    }
    void TearDown() override {
        // The pid is still 0 when a test ended before it had a JVM, and then there is nothing to
        // remove. The test's own JVM object is already gone here, since the body's locals are
        // destroyed before TearDown.
        if (pid > 0) fs::remove_all("/tmp/quenlo/teskel/" + std::to_string(pid));
    }

    // Runs the driver with a window of `seconds`, artefacts kept; returns the document.
    json run(int seconds) {
        teskel::Options options;
        options.pid = pid;
        options.json = dir / "out/result.json";
        options.store_path = dir / "store";
        // The tests open the files in the store after the run, so they have to outlast it.
        options.keep_artifacts = true;
        teskel::TeskelApp app(options);
        // The status is only stored; each test asserts it before it looks into the document.
        status = app.run(out, seconds);
        return json::parse(testsupport::read_file(dir / "out/result.json"));
    }
    std::string store_file(const std::string& name) const { return dir / ("store/" + std::to_string(pid) + "/" + name); }
    // The document is const, so "local_rules" and each rule's "hit" must exist: nlohmann's const
    // operator[] does not add a missing key.
    static int hits(const json& doc) {
        int n = 0;
        for (const auto& r : doc["local_rules"]) n += r["hit"].get<bool>() ? 1 : 0;
        return n;
    }
    // An unknown id gives null. Comparing that with a rule object fails the check, and so does
    // asking it for "hit", which yields null rather than false.
    static json rule(const json& doc, const std::string& id) {
        for (const auto& r : doc["local_rules"])
            if (r["id"] == id) return r;
        return nullptr;
    }

    testsupport::TempDir dir{"teskel-live-collect"};
    int pid = 0;
    int status = -1;
    std::ostringstream out;
};

}  // namespace

TEST_F(LiveCollect, JvmInAOneCoreContainer) {
    if (auto why = testcgroup::KubepodsCgroup::unavailable()) GTEST_SKIP() << *why;
    testcgroup::KubepodsCgroup cgroup(100000, MEMORY_LIMIT);
    // The options are chosen to hit two rules: 16 GC threads against one core for GC001, and a 5
    // GiB heap without AlwaysPreTouch for GC002.
    auto jvm = cgroup.spawn_inside({testsupport::java_bin(), "-XX:ParallelGCThreads=16", "-Xmx5g", "-cp",
                                    testsupport::sample_classes_dir(), "Sample", "--burn", "2", "--exit-after", "180"});
    ASSERT_TRUE(jvm.wait_for_line("READY")) << jvm.output();
    pid = jvm.pid();

    // Eleven seconds, not ten: no sample starts at the very end of a window, so ten would leave
    // out the third one.
    const json doc = run(11);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(doc["os_probe"]["is_container"], true);
    EXPECT_EQ(doc["os_probe"]["cgroup_v"], cgroup.version());
    EXPECT_EQ(doc["os_probe"]["cgroup_cpu_quota"], 1.0);
    EXPECT_EQ(doc["os_probe"]["cgroup_mem_limit"], MEMORY_LIMIT);
    // Other stages may report errors without failing the test; only the OS series has to come
    // through without one.
    for (const auto& e : doc["errors"]) EXPECT_NE(e["stage"], "os_timeseries") << e.dump();

    // Samples at 0, 5 and 10 s of the window, the throttling growing under the quota.
    const std::string text = testsupport::read_file(store_file("os_metrics.jsonl"));
    SCOPED_TRACE(text);
    std::vector<json> lines;
    for (auto line : common::split_lines(text))
        if (!line.empty()) lines.push_back(json::parse(line));
    ASSERT_EQ(lines.size(), 3u);
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_NEAR(lines[i]["t"].get<double>() - lines[i - 1]["t"].get<double>(), 5.0, 1.0);
    EXPECT_GT(lines.back()["cpu_throttle_ms"].get<double>(), lines.front()["cpu_throttle_ms"].get<double>());

    // In ordered_json the order of the keys takes part in the comparison, so this pins id, hit,
    // evidence as well as their values.
    EXPECT_EQ(rule(doc, "GC001"), json::parse(R"({"id":"GC001","hit":true,)"
                                              R"("evidence":"parallel_gc_threads=16, cpu_cores=1.0"})"));
    EXPECT_EQ(rule(doc, "GC002"), json::parse(R"({"id":"GC002","hit":true,)"
                                              R"("evidence":"Xmx=5120MB, AlwaysPreTouch=False"})"));
    // A lower bound, because rules other than these two may hit as well, depending on the machine.
    EXPECT_GE(hits(doc), 2);
    // The level and both counts are taken from the document, so the summary line has to agree with
    // the JSON result whatever they are.
    EXPECT_EQ(out.str(), "teskel: pid=" + std::to_string(pid) + ", level=" +
                             doc["adaptive"]["data_source"].get<std::string>() + ", rules_hit=" +
                             std::to_string(hits(doc)) + ", errors=" + std::to_string(doc["errors"].size()) + "\n");
}

TEST_F(LiveCollect, JvmOnTheHost) {
    auto jvm = testsupport::start_sample_jvm({"-Xmx128m"}, {"--exit-after", "120"});
    pid = jvm.pid();
    // Where the host's own processes count as contained, the expectations below cannot hold.
    if (teskel::is_in_container(pid)) GTEST_SKIP() << "this machine's own processes look like a container's";

    const json doc = run(3);
    ASSERT_EQ(status, 0);
    EXPECT_EQ(doc["os_probe"]["is_container"], false);
    EXPECT_EQ(doc["os_metrics_oss_key"], nullptr);
    // The channel is listed even though it wrote no file for a host process, as the check on
    // os_metrics.jsonl shows.
    EXPECT_NE(std::find(doc["channels"].begin(), doc["channels"].end(), "os_timeseries"), doc["channels"].end());
    EXPECT_TRUE(fs::exists(store_file("jvm_metrics.jsonl")));  // the window ran, artefacts kept
    EXPECT_FALSE(fs::exists(store_file("os_metrics.jsonl")));
    EXPECT_EQ(rule(doc, "GC001")["hit"], false);
}
