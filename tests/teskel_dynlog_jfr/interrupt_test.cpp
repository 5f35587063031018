// Stop requests of a run without a JVM: the uploads go on after one request and are skipped after
// a second, and the document says the run was interrupted. The target is a plain process whose
// command line names a GC log (mode gclog_only attaches nothing); the uploads go to the object
// storage stand-in.

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/stop_signals.h"
#include "teskel/command_line.h"
#include "teskel/gc_collector.h"
#include "teskel/window/target_store.h"
#include "testing/oss_server/oss_standin.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

const std::string BUCKET = "diag-artifacts";

class StopRequestsOfARun : public testing::Test {
protected:
    void SetUp() override {
        testsupport::write_file(dir / "gc.log",
                                "[0.512s][info][gc] GC(0) Pause Young (Normal) (G1 Evacuation Pause) 24M->8M(256M) 3.456ms\n"
                                "[1.020s][info][gc] GC(1) Pause Young (Normal) (G1 Evacuation Pause) 30M->9M(256M) 2.100ms\n");
        target.emplace(ChildProcess::spawn({"sh", "-c", "sleep 300; :", "sh", "-Xlog:gc*:file=" + (dir / "gc.log")}));
        fs::remove_all(teskel::target_store_dir(target->pid()));
    }
    void TearDown() override { fs::remove_all(teskel::target_store_dir(target->pid())); }

    json collect(const std::vector<int>& signals, const std::string& task) {
        const teskel::Options options = teskel::parse_command_line(
            {"-p", std::to_string(target->pid()), "-j", dir / "result.json", "--mode", "gclog_only", "--store-path",
             dir / "store", "--access-key-id", server.settings().access_key_id, "--access-key-secret",
             server.settings().access_key_secret, "--security-token", "token", "--endpoint", server.endpoint(),
             "--bucket", BUCKET, "--task-id", task});
        common::StopRequests stop;
        for (int sig : signals) stop.add(sig);
        return teskel::GCCollector(target->pid(), options, {}, {}, &stop).run(0);
    }

    testsupport::TempDir dir{"teskel-stop-requests"};
    testsupport::OssStandin server;
    std::optional<ChildProcess> target;
};

}  // namespace

// The events and their analysis are uploaded together; after a second request nothing is.
TEST_F(StopRequestsOfARun, ASecondRequestSkipsTheUploads) {
    struct Case {
        std::vector<int> signals;
        bool uploaded;
    };
    int run = 0;
    for (const Case& c : {Case{{}, true}, Case{{SIGTERM}, true}, Case{{SIGINT, SIGINT}, false}}) {
        SCOPED_TRACE(testing::PrintToString(c.signals));
        const std::string task = "task-interrupt-" + std::to_string(run++);
        const std::string prefix = "app-mem-profiling/" + task + "/";
        const size_t before = server.request_count();
        const json doc = collect(c.signals, task);
        ASSERT_TRUE(doc["gc_log"].is_object()) << doc.dump();
        EXPECT_GT(doc["gc_log"]["local_parsed"]["gc_events_count"].get<int>(), 0) << doc["gc_log"].dump();
        std::vector<std::string> keys;
        for (const std::string& key : server.keys(BUCKET))
            if (key.starts_with(prefix)) keys.push_back(key.substr(prefix.size()));
        if (c.uploaded) {
            EXPECT_EQ(doc["gc_log"]["oss_object_key"], prefix + "gc_events.jsonl.gz");
            EXPECT_EQ(keys, (std::vector<std::string>{"gc_analysis.json.gz", "gc_events.jsonl.gz"}));
        } else {
            EXPECT_TRUE(doc["gc_log"]["oss_object_key"].is_null()) << doc["gc_log"].dump();
            EXPECT_EQ(keys, std::vector<std::string>{});
        }
        // Every request of the run stored one of those objects: nothing else was attempted.
        EXPECT_EQ(server.request_count(), before + keys.size());
        const json expected =
            c.signals.empty() ? json::array()
                              : json::array({{{"stage", "interrupted"},
                                              {"message", "collection interrupted by " + common::signal_name(c.signals[0])}}});
        EXPECT_EQ(doc["errors"], expected);
    }
}
