// GC logs written by real JVMs (JDK 17 for the classic collectors, a JDK 25 for generational ZGC)
// are scraped; the figures are checked against the log lines themselves.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "teskel/gc_log/scraper.h"
#include "testing/support/test_support.h"

using namespace gc_log;
using namespace testsupport;

namespace {

// How the parser reads a collector's log: from its complete "[gc] GC(n) Pause <word> ... <n>ms" lines,
// from its "[gc,start]" lines when no such line exists (ZGC and Shenandoah name their pauses in
// more words), or not at all (generational ZGC writes neither form).
enum class Reading { PAUSE_LINES, START_LINES, NONE };

struct Collector {
    std::string name;
    std::vector<std::string> flags;
    std::string expected_type;
    Reading reading;
    bool jdk25 = false;
};

struct LineCounts {
    int pauses = 0, young = 0, full = 0, with_heap = 0, starts = 0;
};

// Independent count of the complete pause lines: tag exactly "gc", "GC(n) Pause ...", ending in "ms".
LineCounts count_pause_lines(const std::string& text) {
    LineCounts c;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.find("[gc,start") != std::string::npos && l.find("] GC(") != std::string::npos) ++c.starts;
        size_t tag = l.find("][gc");
        if (tag == std::string::npos) continue;
        size_t close = l.find(']', tag + 1);
        if (l.substr(tag + 4, close - tag - 4).find_first_not_of(' ') != std::string::npos) continue;
        if (l.find(") Pause ", close) == std::string::npos || !l.ends_with("ms")) continue;
        ++c.pauses;
        if (l.find("Pause Young", close) != std::string::npos && l.find("Humongous") == std::string::npos &&
            l.find("Mixed") == std::string::npos)
            ++c.young;
        if (l.find("Pause Full", close) != std::string::npos) ++c.full;
        if (l.find("->", close) != std::string::npos) ++c.with_heap;
    }
    return c;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Waits until the log holds a collection in the form the parser reads it from (any collection
// when it reads none).
bool log_shows_collection(const std::string& log, Reading reading) {
    return wait_until([&] {
        const std::string text = slurp(log);
        const LineCounts c = count_pause_lines(text);
        return reading == Reading::PAUSE_LINES   ? c.pauses > 0
               : reading == Reading::START_LINES ? c.starts > 0
                                                 : text.find("] GC(") != std::string::npos;
    });
}

void run_collector(const Collector& c) {
    SCOPED_TRACE(c.name);
    std::string java = java_bin();
    if (c.jdk25) {
        auto home = jdk25_home();
        if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
        java = *home + "/bin/java";
    }
    TempDir dir("gclog-live");
    const std::string log = dir / "gc.log";
    std::vector<std::string> opts = {"-Xmx64m", "-Xlog:gc*:file=" + log + ":time,uptime,level,tags"};
    opts.insert(opts.end(), c.flags.begin(), c.flags.end());
    {
        auto jvm = start_sample_jvm(opts, {"--churn", "--exit-after", "120"}, java);
        // a System.gc() now and then would need an attach; the churn alone gives young collections
        EXPECT_TRUE(log_shows_collection(log, c.reading)) << slurp(log);
        jvm.stop(std::chrono::seconds(10));
    }
    const std::string text = slurp(log);
    ASSERT_FALSE(text.empty());
    auto r = scrape(0, log, 1440, nullptr, dir / "store");
    EXPECT_EQ(r.format_hint, "unified");
    EXPECT_EQ(r.gc_type_hint, c.expected_type);
    EXPECT_FALSE(r.truncated);
    ASSERT_TRUE(r.local_parsed);
    const auto& s = *r.local_parsed;
    if (c.expected_type == "Shenandoah" || c.expected_type == "GenerationalZGC")
        EXPECT_EQ(r.support_warning, c.expected_type + " GC is not supported by ZEV analyzer");
    else
        EXPECT_FALSE(r.support_warning);
    if (c.reading == Reading::NONE) {
        EXPECT_EQ(r.log_quality.issues,
                  std::vector<std::string>{
                      "No [gc,start] events in unified log (selector tag too narrow or level below info)"});
        EXPECT_EQ(s.gc_events_count, 0);
        EXPECT_EQ(s.parsing_quality, "no_events");
        return;
    }
    EXPECT_TRUE(r.log_quality.sufficient) << nlohmann::json(r.log_quality.issues).dump();
    EXPECT_GT(s.gc_events_count, 0) << text.substr(0, 2000);
    EXPECT_EQ(s.parsing_quality, "full");
    ASSERT_TRUE(s.last_event_timestamp);
    EXPECT_GT(*s.last_event_timestamp, 1600000000000);  // date-time decoration with offset

    // every event is one line of the events file
    std::istringstream events(slurp(*r.gc_events_file_path));
    int lines = 0, with_heap = 0;
    for (std::string l; std::getline(events, l); ++lines) {
        auto j = nlohmann::json::parse(l);
        if (!j["heap_before_mb"].is_null()) {
            ++with_heap;
            EXPECT_LE(j["heap_after_mb"].get<int>(), j["heap_capacity_mb"].get<int>()) << l;
        }
    }
    EXPECT_EQ(lines, s.gc_events_count);

    LineCounts want = count_pause_lines(text);
    if (c.reading == Reading::START_LINES) {
        EXPECT_EQ(s.gc_events_count, want.starts);
        EXPECT_EQ(with_heap, 0);
        return;
    }
    EXPECT_EQ(s.gc_events_count, want.pauses);
    EXPECT_EQ(s.young_gc_count, want.young);
    EXPECT_EQ(s.full_gc_count, want.full);
    EXPECT_EQ(with_heap, want.with_heap);
    EXPECT_GT(s.max_pause_ms, 0.0);
    EXPECT_NEAR(s.avg_pause_ms, s.total_pause_ms / s.gc_events_count, 0.001);
}

}  // namespace

TEST(LiveJvmLogs, G1) { run_collector({"G1", {"-XX:+UseG1GC"}, "G1", Reading::PAUSE_LINES}); }
TEST(LiveJvmLogs, Parallel) { run_collector({"Parallel", {"-XX:+UseParallelGC"}, "Parallel", Reading::PAUSE_LINES}); }
TEST(LiveJvmLogs, Serial) { run_collector({"Serial", {"-XX:+UseSerialGC"}, "Serial", Reading::PAUSE_LINES}); }
TEST(LiveJvmLogs, Zgc) { run_collector({"ZGC", {"-XX:+UseZGC"}, "ZGC", Reading::START_LINES}); }
TEST(LiveJvmLogs, Shenandoah) {
    run_collector({"Shenandoah", {"-XX:+UseShenandoahGC"}, "Shenandoah", Reading::START_LINES});
}
TEST(LiveJvmLogs, GenerationalZgcOnJdk25) {
    run_collector({"GenerationalZGC", {"-XX:+UseZGC"}, "GenerationalZGC", Reading::NONE, true});
}
