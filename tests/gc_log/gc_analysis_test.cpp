// The GC analysis: its statistics on known inputs, each finding on real logs that show it and on
// ones that do not, the events file read back, and where teskel and teskel-gclog leave files.

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_cmd.h"
#include "teskel/gc_log/gc_analysis.h"
#include "teskel/gc_log/gc_log.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using gc_log::GcEvent;

namespace {

const std::string FIXTURES = std::string(QUENLO_SOURCE_DIR) + "/tests/gc_log/fixtures/analysis";
const std::string CORPUS = std::string(QUENLO_SOURCE_DIR) + "/tests/gc_log/fixtures/gclogs/logs";

// Builds one synthetic event. The heap figures stay empty unless given, which means "not in the
// log" and is not the same as 0 MB. gc_id is left unset, so events made here are known by their
// position alone.
GcEvent ev(int64_t t, double pause, std::string type = "young_gc", std::string cause = "",
           std::optional<int64_t> before = {}, std::optional<int64_t> after = {}, std::optional<int64_t> cap = {}) {
    GcEvent e;
    e.timestamp_ms = t;
    e.pause_ms = pause;
    e.gc_type = std::move(type);
    e.gc_cause = std::move(cause);
    e.heap_before_mb = before;
    e.heap_after_mb = after;
    e.heap_capacity_mb = cap;
    return e;
}

// Returns the first finding with this id, or null, so a test can check both that one is present
// and what it holds. The pointer points into doc: keep the document in a named variable for as
// long as the result is used.
const json* finding(const json& doc, const std::string& id) {
    for (const auto& f : doc["findings"])
        if (f["id"] == id) return &f;
    return nullptr;
}

// Keeps the collector with its events because gc_analysis_document needs both, and some limits
// depend on the collector.
struct LogEvents {
    std::vector<GcEvent> events;
    std::string collector;
};

// The events of a whole log as the scrape streams them into gc_events.jsonl.
LogEvents read_log(const std::string& path) {
    const std::string text = testsupport::read_file(path);
    LogEvents out;
    // The order matters: the collector is detected with the help of the format, and the event
    // reader needs both.
    const std::string format = gc_log::detect_format(text);
    out.collector = gc_log::detect_gc_type_from_log(text, format);
    gc_log::iter_events(text, format, out.collector, [&](const GcEvent& e) { out.events.push_back(e); });
    return out;
}

}  // namespace

TEST(GcAnalysis, PauseStatisticsArePerKindWithNearestRankPercentiles) {
    std::vector<GcEvent> events;
    for (int i = 1; i <= 100; ++i) events.push_back(ev(i * 10000, i));  // young: 1..100 ms
    // Placed after the last young pause at 1000000 ms, so the list stays in time order and the
    // full collections take positions 100 to 102.
    for (double p : {10.0, 20.0, 30.0}) events.push_back(ev(2000000 + static_cast<int64_t>(p), p, "full_gc", "Ergonomics"));
    const json doc = gc_log::gc_analysis_document(events, "Parallel");
    const json& young = doc["pauses"]["young_gc"];
    EXPECT_EQ(young["count"], 100);
    EXPECT_DOUBLE_EQ(young["total_ms"].get<double>(), 5050);
    EXPECT_DOUBLE_EQ(young["mean_ms"].get<double>(), 50.5);
    // Nearest rank picks a pause that occurred and does not interpolate: with 100 values the rank
    // is ceil(0.50 * 100) = 50, which is the 50 ms pause, while the mean is 50.5.
    EXPECT_DOUBLE_EQ(young["p50_ms"].get<double>(), 50);
    EXPECT_DOUBLE_EQ(young["p90_ms"].get<double>(), 90);
    EXPECT_DOUBLE_EQ(young["p99_ms"].get<double>(), 99);
    EXPECT_DOUBLE_EQ(young["max_ms"].get<double>(), 100);
    const json& full = doc["pauses"]["full_gc"];
    EXPECT_DOUBLE_EQ(full["p50_ms"].get<double>(), 20);  // rank ceil(1.5) = 2
    // The rank is ceil(0.9 * 3) = ceil(2.7) = 3, the last of the three pauses.
    EXPECT_DOUBLE_EQ(full["p90_ms"].get<double>(), 30);
    EXPECT_EQ(doc["pauses"]["all"]["count"], 103);
    // Key order can be checked because ordered_json keeps keys in the order they were inserted;
    // plain nlohmann::json would sort them and put "all" first.
    EXPECT_EQ(doc["pauses"].begin().key(), "young_gc");
    EXPECT_EQ(doc["full_gc_causes"], json::parse(R"([{"cause":"Ergonomics","count":3}])"));

    const json& longest = doc["longest_pauses"];
    // The list stops at ten although there are 103 pauses. It runs from 100 ms down to 91 ms, so
    // the full collections of 10 to 30 ms do not appear.
    ASSERT_EQ(longest.size(), 10u);
    EXPECT_EQ(longest[0]["event"], 99);  // the 100 ms pause, 0-based position in the events
    EXPECT_EQ(longest[0]["time_ms"], 1000000);
    EXPECT_EQ(longest[9]["pause_ms"], 91.0);
}

TEST(GcAnalysis, WindowThroughputAndRates) {
    // Two young collections a second apart; the heap grows by 100 MB in between and keeps 10 MB more.
    const json doc = gc_log::gc_analysis_document(
        {ev(1000, 100, "young_gc", "", 100, 20, 200), ev(1900, 100, "young_gc", "", 120, 30, 200)}, "G1");
    // The last pause counts with its length: 1900 + 100 - 1000 = 1000 ms. The two pauses take 200
    // ms of that, which gives the 20 % and 80 % below.
    EXPECT_EQ(doc["window"]["duration_ms"], 1000.0);  // first start to last end
    EXPECT_DOUBLE_EQ(doc["throughput"]["gc_time_percent"].get<double>(), 20);
    EXPECT_DOUBLE_EQ(doc["throughput"]["throughput_percent"].get<double>(), 80);
    // Allocation is the heap before a collection less the heap after the previous one, 120 - 20 =
    // 100 MB. It is divided by the 0.9 s between the two timestamps, not by the 1 s window.
    EXPECT_NEAR(doc["rates"]["allocation_mb_per_s"].get<double>(), 100 / 0.9, 0.001);
    // Promotion compares what two collections leave behind: 30 - 20 = 10 MB over the same 0.9 s.
    EXPECT_NEAR(doc["rates"]["promotion_mb_per_s"].get<double>(), 10 / 0.9, 0.001);

    // Rotated files follow the active one in the events file: time going back adds no pair, and
    // the window runs from the earliest to the latest event.
    const json rotated = gc_log::gc_analysis_document(
        {ev(5000, 10, "young_gc", "", 100, 20, 200), ev(1000, 10, "young_gc", "", 100, 20, 200),
         ev(2000, 10, "young_gc", "", 60, 20, 200)},
        "G1");
    EXPECT_EQ(rotated["window"]["first_ms"], 1000);
    EXPECT_EQ(rotated["window"]["last_ms"], 5000);
    // The step from 5000 back to 1000 is skipped. What remains is 1000 to 2000, where the heap
    // goes from 20 to 60 MB in one second, so 40 MB/s.
    EXPECT_DOUBLE_EQ(rotated["rates"]["allocation_mb_per_s"].get<double>(), 40);

    // No times, no heap figures: nothing to say about them
    const json bare = gc_log::gc_analysis_document({ev(0, 5, "young_gc"), ev(0, 6, "full_gc")}, "Serial");
    // A timestamp of 0 counts as no time. Unknown values are null, so a reader can tell them from
    // a measured rate of 0.
    EXPECT_TRUE(bare["window"].is_null());
    EXPECT_TRUE(bare["throughput"].is_null());
    EXPECT_TRUE(bare["rates"]["allocation_mb_per_s"].is_null());
    EXPECT_TRUE(bare["rates"]["promotion_mb_per_s"].is_null());
    // An empty event list must not make the analysis divide by zero or throw.
    EXPECT_TRUE(gc_log::gc_analysis_document({}, "unknown")["findings"].empty());
}

TEST(GcAnalysis, StallsAndConcurrentCyclesAreNotPauses) {
    const json doc = gc_log::gc_analysis_document({ev(1000, 0.5, "young_gc", "Allocation Rate"),
                                                   ev(1100, 0, "unknown", "Allocation Stall"),
                                                   ev(1200, 0.25, "cms_cycle", "Allocation Stall"),
                                                   ev(1300, 0, "cms_cycle", "CMS-initial-mark")},
                                                  "GenerationalZGC");
    // The two events with a pause of 0 are left out; 0.5 ms and 0.25 ms remain.
    EXPECT_EQ(doc["pauses"]["all"]["count"], 2);  // the minor collection and the cycle's pauses
    EXPECT_EQ(doc["concurrent_cycles"]["count"], 2);
    // Both cms_cycle events count as cycles, but just the one with a pause above 0 adds to the
    // cycle pauses.
    EXPECT_EQ(doc["concurrent_cycles"]["pauses"]["count"], 1);
    const json* stalls = finding(doc, "GC019");
    ASSERT_TRUE(stalls);
    // Two events carry the cause "Allocation Stall". The one of type cms_cycle is a collection
    // that a stall started, so the evidence names just the "unknown" one at position 1.
    ASSERT_EQ((*stalls)["evidence"].size(), 1u);
    EXPECT_EQ((*stalls)["evidence"][0]["event"], 1);
}

TEST(GcAnalysis, ThresholdsAtTheirBoundaries) {
    struct Case {
        const char* what;
        std::vector<GcEvent> events;
        const char* collector;
        const char* id;
        bool fires;
    };
    // Makes n collections with n - 1 equal gaps, starting at 1000 because a timestamp of 0 would
    // read as no time. Three events give two gaps; the row with two events shows that a single
    // short gap is not enough for GC021.
    auto young_every = [](int64_t gap, int n) {
        std::vector<GcEvent> v;
        for (int i = 0; i < n; ++i) v.push_back(ev(1000 + gap * i, 1));
        return v;
    };
    // Rows sit on or just past a limit. For throughput, pauses of 50 + 50 ms in the window 1000 to
    // 2000 leave exactly 90 %, which does not fire; 50 + 51 ms in the same window leave 89.9 %,
    // which does. The pause limit depends on the collector: 50 ms fires under ZGC but not under
    // G1. For GC022 the heap left by a full collection counts, so 81 of 100 MB fires there while
    // 95 of 100 MB after a young one does not.
    const std::vector<Case> cases = {
        {"50 ms under ZGC", {ev(1000, 50, "cms_cycle")}, "ZGC", "GC013", true},
        {"50 ms under G1", {ev(1000, 50)}, "G1", "GC013", false},
        {"400 ms under G1", {ev(1000, 400)}, "G1", "GC013", false},
        {"400.5 ms under Parallel", {ev(1000, 400.5)}, "Parallel", "GC013", true},
        {"30.5 ms under Shenandoah", {ev(1000, 30.5, "full_gc")}, "Shenandoah", "GC013", true},
        {"throughput exactly 90 %", {ev(1000, 50), ev(1950, 50)}, "G1", "GC014", false},
        {"throughput 89.9 %", {ev(1000, 50), ev(1949, 51)}, "G1", "GC014", true},
        {"young 999 ms apart", young_every(999, 3), "G1", "GC021", true},
        {"young 1000 ms apart", young_every(1000, 3), "G1", "GC021", false},
        {"two young 10 ms apart", young_every(10, 2), "G1", "GC021", false},
        {"heap after full at 80 %", {ev(1000, 9, "full_gc", "Ergonomics", 95, 80, 100)}, "Parallel", "GC022", false},
        {"heap after full at 81 %", {ev(1000, 9, "full_gc", "Ergonomics", 95, 81, 100)}, "Parallel", "GC022", true},
        {"heap after young at 95 %", {ev(1000, 9, "young_gc", "", 99, 95, 100)}, "Parallel", "GC022", false},
        {"degenerated under G1", {ev(1000, 9, "full_gc", "G1 Compaction Pause")}, "G1", "GC020", false},
        {"degenerated under Shenandoah", {ev(1000, 9, "full_gc", "Outside of Cycle")}, "Shenandoah", "GC020", true},
        {"two humongous starts", {ev(1000, 1, "humongous_gc", "G1 Humongous Allocation"), ev(2000, 1, "humongous_gc", "G1 Humongous Allocation")}, "G1", "GC016", false},
        {"evacuation failure", {ev(1000, 9, "young_gc", "Evacuation Failure: Allocation")}, "G1", "GC017", true},
        {"metaspace on a young pause", {ev(1000, 9, "young_gc", "Metadata GC Threshold")}, "G1", "GC018", false},
        {"Diagnostic Command is not System.gc()", {ev(1000, 9, "full_gc", "Diagnostic Command")}, "G1", "GC015", false},
    };
    for (const Case& c : cases) {
        const json doc = gc_log::gc_analysis_document(c.events, c.collector);
        // Looks at the row's own id and ignores other findings the same events may cause; the dump
        // shows them when a row fails.
        EXPECT_EQ(finding(doc, c.id) != nullptr, c.fires) << c.what << ": " << doc["findings"].dump();
    }
}

// Every finding from a real log that shows it, and its absence from one that does not. The logs
// were captured with testing/gc_shapes (see fixtures/analysis/SOURCES.md).
TEST(GcAnalysis, FindingsOnRealLogs) {
    struct Case {
        const char* id;
        std::string log;
        bool fires;
        int count;  // events behind the finding when it fires, -1 when not checked
    };
    const std::string calm = FIXTURES + "/calm_g1_jdk17.log";
    // Each id has one log that shows it and one that does not. Logs are shared between rows:
    // explicit_g1_jdk17 fires GC015 and GC021 and is the quiet log for GC016 and GC022, so
    // replacing a log can affect several findings.
    const std::vector<Case> cases = {
        {"GC013", FIXTURES + "/retain_serial_jdk17.log", true, 4},
        {"GC013", calm, false, -1},
        {"GC014", FIXTURES + "/tight_parallel_jdk17.log", true, -1},
        {"GC014", calm, false, -1},
        {"GC015", FIXTURES + "/explicit_g1_jdk17.log", true, 2},
        {"GC015", FIXTURES + "/tight_parallel_jdk17.log", false, -1},
        {"GC016", FIXTURES + "/humongous_g1_jdk25.log", true, -1},
        {"GC016", FIXTURES + "/explicit_g1_jdk17.log", false, -1},
        {"GC017", FIXTURES + "/tight_g1_jdk25.log", true, -1},
        {"GC017", calm, false, -1},
        {"GC018", FIXTURES + "/metaspace_parallel_jdk17.log", true, 20},
        {"GC018", FIXTURES + "/tight_parallel_jdk17.log", false, -1},
        {"GC019", FIXTURES + "/tight_zgc_jdk25.log", true, -1},
        {"GC019", FIXTURES + "/tight_shenandoah_jdk17.log", false, -1},
        {"GC020", FIXTURES + "/tight_shenandoah_jdk17.log", true, 1},
        {"GC020", CORPUS + "/gv_u_shenandoah_jdk17.txt", false, -1},
        {"GC021", FIXTURES + "/explicit_g1_jdk17.log", true, -1},
        {"GC021", calm, false, -1},
        {"GC022", FIXTURES + "/tight_parallel_jdk17.log", true, -1},
        {"GC022", FIXTURES + "/explicit_g1_jdk17.log", false, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " on " + fs::path(c.log).filename().string());
        const LogEvents log = read_log(c.log);
        // Without this, a log that gave no events would pass each row that expects no finding.
        ASSERT_FALSE(log.events.empty());
        const json doc = gc_log::gc_analysis_document(log.events, log.collector);
        const json* f = finding(doc, c.id);
        if (!c.fires) {
            // The message is built only when the check fails, that is when f is not null, so the
            // dereference is not reached for a missing finding.
            EXPECT_FALSE(f) << (*f).dump();
            continue;
        }
        ASSERT_TRUE(f) << doc["findings"].dump();
        EXPECT_TRUE((*f)["level"] == "critical" || (*f)["level"] == "warning" || (*f)["level"] == "info");
        EXPECT_FALSE((*f)["text"].get<std::string>().empty());
        if (c.count >= 0) {
            // rfind from position 0 tests for a prefix. The space after the number matters:
            // without it an expected 2 would also match a text starting with "20".
            EXPECT_EQ((*f)["text"].get<std::string>().rfind(std::to_string(c.count) + " ", 0), 0u) << (*f)["text"];
        }
        const json& evidence = (*f)["evidence"];
        ASSERT_FALSE(evidence.empty());
        // Evidence is capped, so its size can be smaller than the number of events behind the
        // finding. That is why the count is checked in the text above.
        EXPECT_LE(evidence.size(), gc_log::THRESHOLDS.max_evidence);
        for (const auto& e : evidence) {  // names the event at its place in the events, and by its GC id
            // at() throws on a position outside the events, so a wrong index fails the test
            // instead of reading past the end.
            const GcEvent& at = log.events.at(e["event"].get<size_t>());
            if (at.gc_id)
                EXPECT_EQ(e["gc_id"], *at.gc_id);
            else
                EXPECT_FALSE(e.contains("gc_id"));
            EXPECT_EQ(e["time_ms"], at.timestamp_ms);
            EXPECT_EQ(e["gc_type"], at.gc_type);
            EXPECT_EQ(e["gc_cause"], at.gc_cause);
        }
    }
}

TEST(GcAnalysis, EventsFileLinesReadBack) {
    // Covers what a JSON line must carry unharmed: a non-ASCII character, quotes, a backslash, and
    // a missing heap figure beside two that are present.
    GcEvent odd = ev(1700000000123, 12.5, "full_gc", "Caus\xC3\xA9 \"quoted\" \\ (x)", std::nullopt, 7, 9);
    GcEvent nan = ev(0, NAN, "unknown", "");
    for (const GcEvent& e : {ev(5, 0.0, "young_gc", "G1 Evacuation Pause", 100, 20, 200), odd, nan}) {
        const GcEvent back = gc_log::event_from_jsonl(e.to_jsonl());
        EXPECT_EQ(back.timestamp_ms, e.timestamp_ms);
        // NaN does not equal itself, so EXPECT_EQ would fail even on a correct round trip. JSON
        // has no number for it either, which makes it a case of its own beside the pause of 0.0.
        if (std::isnan(e.pause_ms))
            EXPECT_TRUE(std::isnan(back.pause_ms));
        else
            EXPECT_EQ(back.pause_ms, e.pause_ms);
        EXPECT_EQ(back.gc_type, e.gc_type);
        EXPECT_EQ(back.gc_cause, e.gc_cause);
        EXPECT_EQ(back.heap_before_mb, e.heap_before_mb);
        EXPECT_EQ(back.heap_after_mb, e.heap_after_mb);
        EXPECT_EQ(back.heap_capacity_mb, e.heap_capacity_mb);
    }
    // Another writer's spacing and key order are read too
    EXPECT_EQ(gc_log::event_from_jsonl(R"({ "gc_type": "full_gc", "pause_ms": 3, "timestamp_ms": 9 })").gc_type, "full_gc");
    // An empty line, a value that is no object, a wrong type and a cut-off line must all surface
    // as std::runtime_error. The JSON library's own exceptions do not derive from it, so one that
    // escaped unconverted would fail here.
    for (const char* bad : {"", "[1,2]", "{\"timestamp_ms\":\"x\"}", "{\"timestamp_ms\":1"})
        EXPECT_THROW(gc_log::event_from_jsonl(bad), std::runtime_error) << bad;
}

// The file is read in pieces: lines across piece boundaries, one longer than a piece, and a last
// line without its line feed come out as the text reader gives them.
TEST(GcAnalysis, EventsFileReadInPiecesGivesEveryLine) {
    testsupport::TempDir dir("gc-events-file");
    std::string text;
    for (int i = 0; i < 2000; ++i) {
        // Event 1200 has a cause of 100000 characters, which makes its line the one longer than a
        // piece.
        GcEvent e = ev(1000 + i, i * 0.5, i % 7 ? "young_gc" : "full_gc", i == 1200 ? std::string(100000, 'c') : "x");
        text += e.to_jsonl();
    }
    // The extra line feed leaves an empty line in the middle, which is skipped and not counted:
    // 2000 events plus this one make 2001.
    text += "\n" + ev(9999, 1).to_jsonl();
    text.pop_back();
    // The reader below is given just the directory, so the file has to carry the name it looks
    // for.
    testsupport::write_file(dir / "gc_events.jsonl", text);
    std::vector<std::string> want, got;
    gc_log::for_each_event_line(text, [&](const GcEvent& e) { want.push_back(e.to_jsonl()); });
    const auto held = common::HeldDirectory::open_existing(common::TargetRoot::at("/"), dir.path());
    EXPECT_EQ(gc_log::for_each_event_in_file(held, [&](const GcEvent& e) { got.push_back(e.to_jsonl()); }), 2001u);
    EXPECT_EQ(got, want);
    // Comparing the two readers would not notice a line that both drop; the fixed count does.
    EXPECT_EQ(got.size(), 2001u);
}

// teskel's side: the analysis of the events a scrape wrote lands beside them.
TEST(GcAnalysis, WrittenBesideTheScrapedEvents) {
    testsupport::TempDir store("gc-analysis");
    const std::string log = FIXTURES + "/explicit_g1_jdk17.log";
    // The last argument marks the log as named by the operator, so it is read where it stands and
    // not through a target process's root.
    gc_log::ScrapeResult r = gc_log::scrape(0, log, 1440, nullptr, store.path(), false, true);
    ASSERT_TRUE(r.gc_events_file_path);
    const auto path = gc_log::write_analysis_beside_events(r);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, store / "gc_analysis.json");
    EXPECT_EQ(*path, gc_log::analysis_path_beside(*r.gc_events_file_path));
    const json written = json::parse(testsupport::read_file(*path));
    LogEvents events = read_log(log);
    // the events file holds no GC ids: the evidence read back from it names events by position only
    const json with_ids = gc_log::gc_analysis_document(events.events, events.collector);
    // Shows that the ids were there before the reset below; otherwise the comparison would pass
    // without proving that the file lacks them.
    EXPECT_TRUE(finding(with_ids, "GC015")->at("evidence")[0].contains("gc_id"));
    for (GcEvent& e : events.events) e.gc_id.reset();
    EXPECT_EQ(written, gc_log::gc_analysis_document(events.events, events.collector));
    EXPECT_EQ(written["events"], r.local_parsed->gc_events_count);

    // A scrape that named no events file gets no analysis
    EXPECT_FALSE(gc_log::write_analysis_beside_events(gc_log::ScrapeResult{}));
}

// teskel-gclog: --analysis prints the document, --events writes the events, and without a request
// for files it leaves none.
TEST(GcAnalysis, TeskelGclogWritesFilesOnlyWhenAsked) {
    testsupport::TempDir work("gclog-files");
    const std::string tmp = work / "tmp";
    fs::create_directories(tmp);
    const std::string log = FIXTURES + "/metaspace_parallel_jdk17.log";
    auto run = [&](std::vector<std::string> args) {
        // env sets TMPDIR for the child alone, so whatever a run leaves in its temporary directory
        // shows up in tmp and nowhere else.
        std::vector<std::string> argv = {"env", "TMPDIR=" + tmp, TESKEL_GCLOG_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back(log);
        auto r = common::run_cmd(argv, 60);
        EXPECT_EQ(r.code, 0) << r.err;
        return r;
    };

    auto analysis = run({"--analysis"});
    // Parsing the whole output also checks that nothing but the document is printed there.
    const json doc = json::parse(analysis.out);
    EXPECT_EQ(doc["collector"], "Parallel");
    EXPECT_TRUE(finding(doc, "GC018"));
    auto record = run({});
    EXPECT_TRUE(json::parse(record.out)["gc_events_file_path"].is_null());
    // Covers both runs so far, neither of which asked for files.
    EXPECT_TRUE(fs::is_empty(tmp)) << "the private events directory was left behind";

    const std::string events = work / "out/events.jsonl";
    fs::create_directories(work / "out");
    auto with_events = run({"--events", events});
    EXPECT_EQ(json::parse(with_events.out)["gc_events_file_path"], events);
    auto stored = run({"--store-path", work / "store"});
    // Both ways of asking for the events must give the same bytes for the same log.
    EXPECT_EQ(testsupport::read_file(events), testsupport::read_file(work / "store/gc_events.jsonl"));
    EXPECT_TRUE(fs::is_empty(tmp));
    // The events file must not be readable by other users of the host.
    EXPECT_EQ(fs::status(events).permissions() & fs::perms::others_read, fs::perms::none);
}
