// The documents of teskel without a target: skeletons, error results, the summary line, the
// error list under concurrent appends, document writing and the progress line.

#include <fcntl.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "teskel/error_list.h"
#include "teskel/gc_collector.h"
#include "teskel/window/progress.h"
#include "teskel/teskel_app.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;

namespace {

// An ordered_json iterates in insertion order, so the result shows the order in which the document
// is written; a plain json would sort the keys.
std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// Both modes must give exactly these keys in this order, so a reader of the document finds the
// same fields whichever mode produced it.
const std::vector<std::string> SEVENTEEN_KEYS = {
    "version", "strategy", "channels", "adaptive", "pid", "pod", "jvm", "gc_log_validation", "jvm_probe",
    "channels_info", "gc_log", "jfr", "os_metrics_oss_key", "local_rules", "duration_sec", "gc_log_window_min",
    "errors"};

}  // namespace

TEST(TeskelDocument, SkeletonsHoldTheSeventeenKeysInOrder) {
    json c = teskel::collect_skeleton(42, "web", 300, 0);
    EXPECT_EQ(keys_of(c), SEVENTEEN_KEYS);
    // The full text also fixes the kind of each empty value: {} for objects, [] for lists, null
    // for parts not collected, and "" for the strategy.
    EXPECT_EQ(c.dump(),
              R"({"version":"1.2","strategy":"","channels":[],"adaptive":{},"pid":42,"pod":"web","jvm":{},)"
              R"("gc_log_validation":{},"jvm_probe":{},"channels_info":{},"gc_log":null,"jfr":null,)"
              R"("os_metrics_oss_key":null,"local_rules":[],"duration_sec":300,"gc_log_window_min":0,"errors":[]})");
    // This mode takes no duration, only pid, pod and log window, which is why duration_sec is 0
    // below.
    json g = teskel::gclog_only_skeleton(7, "", 1440);
    EXPECT_EQ(keys_of(g), SEVENTEEN_KEYS);
    EXPECT_EQ(g["strategy"], "GCLOG_ONLY");
    EXPECT_EQ(g["channels"], json::array({"gc_log"}));
    EXPECT_EQ(g["adaptive"].dump(), R"({"data_source":"GCLOG_ONLY"})");
    EXPECT_EQ(g["duration_sec"], 0);
    EXPECT_EQ(g["gc_log_window_min"], 1440);
}

TEST(TeskelDocument, ErrorResultAndSummaryLine) {
    // A missing pid is written as null, and without the last argument the entry has no exception
    // key at all.
    EXPECT_EQ(teskel::error_result("pod", "No Java process found in pod ''", std::nullopt).dump(),
              R"({"version":"1.2","pid":null,"errors":[{"stage":"pod","message":"No Java process found in pod ''"}]})");
    EXPECT_EQ(teskel::error_result("main", "Collection failed", 9, std::string("boom")).dump(),
              R"({"version":"1.2","pid":9,"errors":[{"stage":"main","message":"Collection failed","exception":"boom"}]})");

    json doc = teskel::collect_skeleton(42, "", 60, 1440);
    // The skeleton's adaptive object is still empty, so there is no data source to show and the
    // level is a question mark.
    EXPECT_EQ(teskel::summary_line(42, doc), "teskel: pid=42, level=?, rules_hit=0, errors=0");
    doc["adaptive"] = json{{"data_source", "GC_LOG"}};
    // Two of the three rules have hit set to true, so the summary counts 2 and not the length of
    // the list.
    doc["local_rules"] = json::array({json{{"rule_id", "GC001"}, {"hit", true}}, json{{"hit", false}},
                                      json{{"rule_id", "GC003"}, {"hit", true}}});
    doc["errors"] = json::array({teskel::error_entry("os_probe", "OS probe failed", std::string("x"))});
    EXPECT_EQ(teskel::summary_line(42, doc), "teskel: pid=42, level=GC_LOG, rules_hit=2, errors=1");
}

TEST(TeskelDocument, WrittenWithTwoSpacesAndUnescapedText) {
    testsupport::TempDir dir;
    const std::string path = dir / "a/b/result.json";  // parents are made
    json doc = teskel::error_result("pod", "No Java process found in pod '订单'", std::nullopt);
    teskel::write_document(path, doc);
    EXPECT_EQ(testsupport::read_file(path),
              "{\n  \"version\": \"1.2\",\n  \"pid\": null,\n  \"errors\": [\n    {\n      \"stage\": \"pod\",\n"
              "      \"message\": \"No Java process found in pod '订单'\"\n    }\n  ]\n}");
    // /proc/version is a regular file, so no directory can be made in its place, not even by root,
    // and the write must throw.
    EXPECT_THROW(teskel::write_document("/proc/version/x.json", doc), std::exception);
}

TEST(TeskelErrorList, ConcurrentAppendsAllArriveInOrderPerThread) {
    teskel::ErrorList errors;
    auto cb = errors.callback();
    // Odd numbers carry the extra text and even ones do not, so the reader can tell from a
    // message's number whether its entry must have an exception key.
    auto worker = [&](const std::string& stage) {
        for (int i = 0; i < 200; ++i) cb(stage, std::to_string(i), i % 2 ? std::optional<std::string>("f") : std::nullopt);
    };
    std::thread a(worker, "os_timeseries"), b(worker, "jvm_metrics");
    // The main thread appends while both workers may still be running, which makes three writers
    // at once.
    errors.add("main_thread", "m");
    a.join();
    b.join();
    json list = errors.to_json();
    // Two workers with 200 entries each and one from the main thread make 401; a lost append would
    // lower the count.
    ASSERT_EQ(list.size(), 401u);
    EXPECT_EQ(errors.size(), 401u);
    // This holds the number expected next for each stage, starting from 0. The threads may
    // interleave in any way, but the entries of one stage must keep their own order.
    std::map<std::string, int> next;
    for (const auto& e : list) {
        const std::string stage = e["stage"];
        if (stage == "main_thread") continue;
        EXPECT_EQ(e["message"], std::to_string(next[stage]));
        EXPECT_EQ(e.contains("exception"), next[stage] % 2 == 1);
        ++next[stage];
    }
}

TEST(TeskelProgress, OnATerminalOnlyAndGoneAtTheEnd) {
    // The fraction of a second is not shown: 42.4 gives 0:42.
    EXPECT_EQ(teskel::format_progress(42.4, 300, 4), "teskel: collecting 0:42 / 5:00, 4 samples written");
    // 400 seconds are 6:40, and 3900 are 1:05:00, as the hours appear only once they are needed. A
    // single sample takes the singular.
    EXPECT_EQ(teskel::format_progress(400, 3900, 1), "teskel: collecting 6:40 / 1:05:00, 1 sample written");
    // The elapsed time is capped at the total, so 61 of 60 seconds still shows 1:00.
    EXPECT_EQ(teskel::format_progress(61, 60, 0), "teskel: collecting 1:00 / 1:00, 0 samples written");

    int master = -1, slave = -1;
    // The line is active only on a terminal, and the slave side of a pseudo terminal is one; what
    // is written to it can be read from the master.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    {
        teskel::ProgressLine line(slave);
        EXPECT_TRUE(line.active());
        line.update(1, 60, 0);
        line.update(11, 60, 2);
    }  // the line is erased when it goes away
    // Each update returns to the line's start, writes its text and erases the rest, so a shorter
    // text leaves no tail of a longer one. A return directly followed by the erase sequence occurs
    // only at the very end.
    EXPECT_EQ(testsupport::read_terminal(master, "\r\x1b[K"),
              "\rteskel: collecting 0:01 / 1:00, 0 samples written\x1b[K"
              "\rteskel: collecting 0:11 / 1:00, 2 samples written\x1b[K\r\x1b[K");
    ::close(master);
    ::close(slave);

    int pipe_fds[2];
    // Non-blocking mode lets the read below fail at once on an empty pipe; otherwise it would wait
    // for ever, as the write end is still open.
    ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
    {
        teskel::ProgressLine line(pipe_fds[1]);
        EXPECT_FALSE(line.active());
        line.update(1, 60, 0);
    }
    char buf[64];
    // The check must come before the write end is closed, since after that an empty pipe reads as
    // 0 and not -1.
    EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), -1);  // nothing was written
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
}
