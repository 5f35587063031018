// GC logs written by real JVMs (JDK 17, and a JDK 25 for generational ZGC) are read; the figures
// are checked against the log lines themselves. The generational collectors' logs are scraped
// directly; ZGC and Shenandoah are read by a teskel run (mode gclog_only) against the live JVM.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "teskel/gc_log/scraper.h"
#include "testing/support/test_support.h"

using namespace gc_log;
using namespace testsupport;

namespace {

// One JVM setup to try. The flags are added after the common JVM options, and expected_type must
// equal the gc_type_hint that teskel reports for the log.
struct Collector {
    std::string name;
    std::vector<std::string> flags;
    std::string expected_type;
    // Read only by run_concurrent_collector, which then starts the java of a JDK 25 and skips the
    // test where none is installed.
    bool jdk25 = false;
};

// The counts overlap on purpose: pauses takes in every complete pause line, so remarks, cleanups,
// mixed and humongous pauses appear there without being young or full.
struct LineCounts {
    int pauses = 0, young = 0, full = 0, with_heap = 0;
};

// Independent count of the complete pause lines: tag exactly "gc", "GC(n) Pause ...", ending in "ms".
LineCounts count_pause_lines(const std::string& text) {
    LineCounts c;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        // The tag position is that of the ']' before "[gc", so tag + 4 is what follows "gc" inside
        // the bracket. For "][gc,start    ]" that is ",start    " and the line is skipped; for
        // "][gc          ]" only padding is left and it counts.
        size_t tag = l.find("][gc");
        if (tag == std::string::npos) continue;
        size_t close = l.find(']', tag + 1);
        if (l.substr(tag + 4, close - tag - 4).find_first_not_of(' ') != std::string::npos) continue;
        // Demanding the closing "ms" drops lines without a duration, and also a last line that the
        // JVM has only half written while the log is being polled.
        if (l.find(") Pause ", close) == std::string::npos || !l.ends_with("ms")) continue;
        ++c.pauses;
        // Mixed and humongous pauses also begin with "Pause Young", but the parser gives them
        // types of their own, so they must not raise the young count here.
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

// Waits until the log holds a complete pause line.
bool log_shows_collection(const std::string& log) {
    return wait_until([&] { return count_pause_lines(slurp(log)).pauses > 0; });
}

void run_collector(const Collector& c) {
    SCOPED_TRACE(c.name);
    TempDir dir("gclog-live");
    const std::string log = dir / "gc.log";
    std::vector<std::string> opts = {"-Xmx64m", "-Xlog:gc*:file=" + log + ":time,uptime,level,tags"};
    // The stop at the end of this block comes before the log is read, so scrape and
    // count_pause_lines work on the same finished text.
    opts.insert(opts.end(), c.flags.begin(), c.flags.end());
    {
        auto jvm = start_sample_jvm(opts, {"--churn", "--exit-after", "120"});
        // a System.gc() now and then would need an attach; the churn alone gives young collections
        EXPECT_TRUE(log_shows_collection(log)) << slurp(log);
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
    EXPECT_FALSE(r.support_warning);
    EXPECT_TRUE(r.log_quality.sufficient) << nlohmann::json(r.log_quality.issues).dump();
    EXPECT_GT(s.gc_events_count, 0) << text.substr(0, 2000);
    EXPECT_EQ(s.parsing_quality, "full");
    ASSERT_TRUE(s.last_event_timestamp);
    // The bound lies in September 2020, in epoch milliseconds. A stamp taken from the uptime
    // decoration would be far smaller, and a date without an offset converts to 0, so both would
    // fail here.
    EXPECT_GT(*s.last_event_timestamp, 1600000000000);  // date-time decoration with offset

    // every event is one line of the events file
    std::istringstream events(slurp(*r.gc_events_file_path));
    int lines = 0, with_heap = 0;
    for (std::string l; std::getline(events, l); ++lines) {
        auto j = nlohmann::json::parse(l);
        // Events without heap figures carry null. Sizes are cut down to whole megabytes, which
        // keeps their order, so "after" can equal the capacity but not pass it.
        if (!j["heap_before_mb"].is_null()) {
            ++with_heap;
            EXPECT_LE(j["heap_after_mb"].get<int>(), j["heap_capacity_mb"].get<int>()) << l;
        }
    }
    EXPECT_EQ(lines, s.gc_events_count);

    LineCounts want = count_pause_lines(text);
    EXPECT_EQ(s.gc_events_count, want.pauses);
    EXPECT_EQ(s.young_gc_count, want.young);
    EXPECT_EQ(s.full_gc_count, want.full);
    EXPECT_EQ(with_heap, want.with_heap);
    EXPECT_GT(s.max_pause_ms, 0.0);
    // The average is rounded to three decimals, hence the tolerance.
    EXPECT_NEAR(s.avg_pause_ms, s.total_pause_ms / s.gc_events_count, 0.001);
}

// ---- ZGC and Shenandoah ----

struct ConcurrentCounts {
    // old_cycles holds both ZGC's major collections and Shenandoah's cycles, since the parser
    // reports the two as cms_cycle. Stalls have no counter in the summary and show up only in the
    // total number of events.
    int young = 0, old_cycles = 0, full = 0, stalls = 0;
    double pause_ms = 0;
};

// The figure before a trailing "ms".
std::optional<double> trailing_ms(const std::string& l) {
    if (!l.ends_with("ms")) return std::nullopt;
    size_t sp = l.rfind(' ');
    if (sp == std::string::npos) return std::nullopt;
    try {
        // The text after the last space is something like "0.011ms"; stod stops at the "m". It
        // throws when no number stands there, which becomes an empty result.
        return std::stod(l.substr(sp + 1));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Independent count of a concurrent collector's collections: ZGC's closing lines ("... Collection
// (cause) A->B"), Shenandoah's cycles (GC ids with pauses) and its degenerated and full
// collections, allocation stalls, and every pause (ZGC's on phase lines, Shenandoah's on [gc] lines).
ConcurrentCounts count_concurrent_lines(const std::string& text) {
    ConcurrentCounts c;
    std::set<std::string> cycles;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        size_t tag = l.find("][gc");
        if (tag == std::string::npos) continue;
        size_t close = l.find(']', tag + 1);
        // Takes the whole tag list without its padding, so "gc,phases   " becomes "gc,phases" and
        // can be compared exactly.
        std::string name = l.substr(tag + 2, close - tag - 2);
        name.erase(name.find_last_not_of(' ') + 1);
        const std::string msg = l.substr(close + 1);
        auto has = [&](const char* s) { return msg.find(s) != std::string::npos; };
        if (name == "gc,phases" && has(" Pause ")) c.pause_ms += trailing_ms(l).value_or(0);
        if (name != "gc") continue;
        // Generational ZGC logs the same words when a collection opens and when it closes. Only
        // the closing line has the "A->B" figures, so asking for the arrow counts each collection
        // once.
        if (has("->") && has(" Minor Collection (")) ++c.young;
        if (has("->") && has(" Major Collection (")) ++c.old_cycles;
        if (has("->") && has(" Garbage Collection (")) {
            // These causes make a ZGC collection a full one; with another cause, such as Proactive
            // or Warmup, it counts as young.
            bool full = has("(System.gc())") || has("(Allocation Stall)") || has("(Metadata GC Threshold)") ||
                        has("(Diagnostic Command)");
            ++(full ? c.full : c.young);
        }
        // Stall lines carry no GC id, so the words stand right after the tag. Their time is not
        // added to pause_ms: the line has no ") Pause " and is left at the check below.
        if (msg.starts_with(" Allocation Stall (")) ++c.stalls;
        auto ms = trailing_ms(l);
        if (!ms || !has(") Pause ")) continue;
        c.pause_ms += *ms;
        // Degenerated and full collections count one by one. The other pauses are gathered by id:
        // the key for "GC(0) Pause Init Mark" is " GC(0", so the four pauses of one cycle make a
        // single entry in the set.
        if (has(" Pause Degenerated GC") || has(" Pause Full"))
            ++c.full;
        else
            cycles.insert(msg.substr(0, msg.find(')')));
    }
    c.old_cycles += static_cast<int>(cycles.size());
    return c;
}

// The churn program outruns a 64 MiB heap (stalls, degenerated collections), stops allocating and
// waits; the log is read once it has stopped growing, so the run and the count see the same text.
void run_concurrent_collector(const Collector& c) {
    SCOPED_TRACE(c.name);
    std::string java = java_bin();
    if (c.jdk25) {
        auto home = jdk25_home();
        if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
        java = *home + "/bin/java";
    }
    TempDir dir("gclog-live-conc");
    const std::string log = dir / "gc.log";
    std::vector<std::string> argv = {java, "-Xmx64m", "-Xlog:gc*:file=" + log + ":time,uptime,level,tags"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    // The java launcher is given a source file and compiles it itself. The program lingers after
    // its work because teskel is pointed at the pid of a running JVM.
    for (std::string a : {std::string(QUENLO_SOURCE_DIR) + "/testing/gc_churn/GcChurn.java", std::string("--seconds"),
                          std::string("3"), std::string("--rate"), std::string("20"), std::string("--burst-every"),
                          std::string("1"), std::string("--burst-mb"), std::string("44"), std::string("--gc-every"),
                          std::string("2"), std::string("--linger"), std::string("120")})
        argv.push_back(a);
    auto jvm = ChildProcess::spawn(argv);
    const std::string store = "/tmp/quenlo/teskel/" + std::to_string(jvm.pid());
    // The store is named after the JVM's pid and lies outside the temporary directory, so it needs
    // its own removal. As a destructor this also runs when an ASSERT leaves the function early.
    struct RemoveStore {
        std::string path;
        ~RemoveStore() { std::filesystem::remove_all(path); }
    } remove_store{store};
    ASSERT_TRUE(jvm.wait_for_line("DONE", std::chrono::seconds(90))) << jvm.output();
    size_t size = 0;
    auto changed = std::chrono::steady_clock::now();
    // Each change in size restarts the clock; the log counts as settled once a full second passes
    // without one.
    ASSERT_TRUE(wait_until([&] {
        const size_t now = std::filesystem::file_size(log);
        if (now != size) size = now, changed = std::chrono::steady_clock::now();
        return std::chrono::steady_clock::now() - changed > std::chrono::seconds(1);
    }));
    const std::string text = slurp(log);

    ChildProcess::Options o;
    o.env = {{"TARVIK_VORLAN_LOG_DIR", dir / "log"}, {"TARVIK_VORLAN_LOG_CONSOLE_LEVEL", "CRITICAL"}};
    auto teskel = ChildProcess::spawn(
        {TESKEL_BIN, "-p", std::to_string(jvm.pid()), "--mode", "gclog_only", "-j", dir / "result.json"}, o);
    teskel.read_all(std::chrono::seconds(60));
    auto status = teskel.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << teskel.output();
    // The text was read before teskel ran. An unchanged size afterwards shows that teskel read no
    // more than the count below does.
    ASSERT_EQ(std::filesystem::file_size(log), text.size()) << "the log grew during the run";
    jvm.stop();

    const auto doc = nlohmann::json::parse(slurp(dir / "result.json"));
    const auto& g = doc["gc_log"];
    EXPECT_EQ(g["gc_type_hint"], c.expected_type);
    EXPECT_EQ(g["log_quality"]["issues"], nlohmann::json::array()) << g.dump();
    const auto& s = g["local_parsed"];
    const ConcurrentCounts want = count_concurrent_lines(text);
    EXPECT_GT(want.young + want.old_cycles + want.full, 0) << log;
    // Each stall is an event of type "unknown", so it is part of the total but of none of the
    // three counters checked next.
    EXPECT_EQ(s["gc_events_count"], want.young + want.old_cycles + want.full + want.stalls) << g.dump();
    EXPECT_EQ(s["young_gc_count"], want.young);
    EXPECT_EQ(s["cms_cycle_count"], want.old_cycles);
    EXPECT_EQ(s["full_gc_count"], want.full);
    EXPECT_NEAR(s["total_pause_ms"].get<double>(), want.pause_ms, 0.01);
    EXPECT_EQ(s["parsing_quality"], "full");

    std::istringstream events(slurp(store + "/gc_events.jsonl"));
    int lines = 0;
    for (std::string l; std::getline(events, l); ++lines) {
        auto j = nlohmann::json::parse(l);
        EXPECT_GT(j["timestamp_ms"].get<int64_t>(), 1600000000000) << l;
        if (!j["heap_capacity_mb"].is_null()) {
            EXPECT_LE(j["heap_after_mb"].get<int>(), j["heap_capacity_mb"].get<int>()) << l;
        }
    }
    EXPECT_EQ(lines, s["gc_events_count"].get<int>());
}

}  // namespace

TEST(LiveJvmLogs, G1) { run_collector({"G1", {"-XX:+UseG1GC"}, "G1"}); }
TEST(LiveJvmLogs, Parallel) { run_collector({"Parallel", {"-XX:+UseParallelGC"}, "Parallel"}); }
TEST(LiveJvmLogs, Serial) { run_collector({"Serial", {"-XX:+UseSerialGC"}, "Serial"}); }
TEST(LiveJvmLogs, TeskelRunOverZgc) { run_concurrent_collector({"ZGC", {"-XX:+UseZGC"}, "ZGC"}); }
TEST(LiveJvmLogs, TeskelRunOverShenandoah) {
    run_concurrent_collector({"Shenandoah", {"-XX:+UseShenandoahGC"}, "Shenandoah"});
}
// The flag is the same as for JDK 17; on JDK 25 it selects the generational collector, so only the
// expected type and the java binary differ.
TEST(LiveJvmLogs, TeskelRunOverGenerationalZgcOnJdk25) {
    run_concurrent_collector({"GenerationalZGC", {"-XX:+UseZGC"}, "GenerationalZGC", true});
}
