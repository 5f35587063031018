#include "teskel/gc_log/log_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "common/pattern.h"

using namespace gc_log;

namespace {

std::vector<GcEvent> events_of(std::string_view text, std::optional<std::string_view> format = std::nullopt,
                               std::optional<std::string_view> gc_type = std::nullopt) {
    std::vector<GcEvent> out;
    iter_events(text, format, gc_type, [&](const GcEvent& e) { out.push_back(e); });
    return out;
}

}  // namespace

TEST(Conversions, Timestamps) {
    struct Case {
        const char* text;
        int64_t ms;
    };
    for (auto c : std::vector<Case>{
             {"2024-01-15T10:30:00.123+0800", 1705285800123},
             {" 2024-01-15T10:30:00.123+0800 ", 1705285800123},
             {"2024-01-15T10:30:00+0000", 1705314600000},
             {"2024-01-15T10:30:00.1234567+0000", 1705314600123},  // fraction cut to microseconds
             {"2024-01-15T10:30:00.000+0530", 1705294800000},      // 5 h 30 east
             {"2024-01-15T10:30:00.000-0330", 1705327200000},      // 3 h 30 west
             {"2024-01-15T10:30:00.123", 0},                       // no offset
             {"2024-13-15T10:30:00.123+0000", 0},
             {"2024-02-30T10:30:00.123+0000", 0},
             {"2024-01-15T25:30:00.123+0000", 0},
             {"1.234s", 1234},
             {"1.234", 1234},
             {"1.001s", 1000},  // seconds x 1000 in binary floating point, truncated
             {"99999999999999999999999.5s", 0},  // past any uptime
             {"12s", 0},
             {"", 0},
         })
        EXPECT_EQ(_parse_timestamp_ms(c.text), c.ms) << c.text;
}

TEST(Conversions, HeapSizes) {
    for (auto [text, mb] : std::vector<std::pair<const char*, std::optional<int64_t>>>{
             {"512K", 0}, {"1.5G", 1536}, {"104857600B", 100}, {"2048", 2}, {"24M", 24}, {"2T", 2097152},
             {"1023k", 0}, {" 8m ", 8}, {"", std::nullopt}, {"M", std::nullopt},
             // far past any heap (found by fuzzing: the conversion was undefined)
             {"505556000000000000000000000000000000000000000000000000000000000000000000000000000000000G", std::nullopt}})
        EXPECT_EQ(_parse_heap_size_mb(text), mb) << text;
}

TEST(Conversions, UnifiedDescriptions) {
    struct Case {
        const char* desc;
        const char* type;
        const char* cause;
    };
    for (auto c : std::vector<Case>{
             {"Pause Young (Normal) (G1 Evacuation Pause)", "young_gc", "G1 Evacuation Pause"},
             {"Pause Young (Concurrent Start) (G1 Humongous Allocation)", "humongous_gc", "G1 Humongous Allocation"},
             {"Pause Young (Mixed) (G1 Evacuation Pause)", "mixed_gc", "G1 Evacuation Pause"},
             {"Pause Remark", "remark_gc", "G1 Remark"},
             {"Pause Cleanup", "cleanup_gc", "G1 Cleanup"},
             {"Pause Full (System.gc())", "full_gc", "System.gc()"},
             {"Pause Degenerated GC (Mark)", "full_gc", "Mark"},
             {"Pause Init Mark (unload classes)", "concurrent_stw", "Pause Init Mark (unload classes)"},
             {"Pause Mark Start ", "concurrent_stw", "Pause Mark Start"},
             {"Garbage Collection (Allocation Stall)", "full_gc", "Allocation Stall"},
             {"Garbage Collection (Warmup)", "young_gc", "Warmup"},
             {"Concurrent Cycle", "unknown", "Concurrent Cycle"},
             {"Something (odd) (cause)", "unknown", "cause"},
         }) {
        auto [type, cause] = _classify_unified_desc(c.desc);
        EXPECT_EQ(type, c.type) << c.desc;
        EXPECT_EQ(cause, c.cause) << c.desc;
    }
}

TEST(UnifiedReader, PauseLines) {
    auto ev = events_of(
        "[2024-01-15T10:30:00.123+0800][info][gc] GC(3) Pause Young (Normal) (G1 Evacuation Pause) 24M->4M(256M) 3.456ms\n"
        "[1.234s][info][gc] GC(7) Pause Full (System.gc()) 120M->30M(256M) 45.6ms\n"
        "[1.500s][info ][gc          ] GC(8) Pause Remark 50M->50M(256M) 1.2ms\n"
        "[1.600s][debug][gc] GC(9) Pause Cleanup 50M->50M(256M) 0.1ms\n"
        "[1.700s][trace][gc] GC(10) Pause Young (Normal) (G1 Evacuation Pause) 1M->1M(2M) 9.9ms\n"
        "[1.800s][info][gc,start] GC(11) Pause Young (Normal) (G1 Evacuation Pause)\n",
        "unified");
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].to_jsonl(),
              R"({"timestamp_ms":1705285800123,"pause_ms":3.456,"gc_type":"young_gc","gc_cause":"G1 Evacuation Pause",)"
              R"("heap_before_mb":24,"heap_after_mb":4,"heap_capacity_mb":256})"
              "\n");
    EXPECT_EQ(ev[1].timestamp_ms, 1234);
    EXPECT_EQ(ev[1].gc_type, "full_gc");
    EXPECT_EQ(ev[1].gc_cause, "System.gc()");
    EXPECT_EQ(ev[2].gc_type, "remark_gc");  // padded brackets match too
    EXPECT_EQ(ev[3].gc_type, "cleanup_gc");
}

TEST(UnifiedReader, FallsBackToStartLinesWithPausesById) {
    auto ev = events_of(
        "[0.100s][info][gc,start    ] GC(0) Pause Young (Normal) (G1 Evacuation Pause)\n"
        "[0.101s][info][gc,phases   ] GC(0)   Pre Evacuate Collection Set: 0.1ms\n"
        "[0.102s][info][gc,phases   ] GC(0)   Other: 0.38ms\n"
        "[0.200s][info][gc,start    ] GC(1) Pause Full (System.gc())\n"
        "[0.300s][info][gc,start    ] GC(2) Pause Young (Normal) (G1 Evacuation Pause)\n"
        "[0.301s][info][gc          ] GC(2) Pause Young took 7.5ms and more\n",
        "unified");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_DOUBLE_EQ(ev[0].pause_ms, 0.38);  // the last line of that id that carries "<n>ms"
    EXPECT_EQ(ev[0].timestamp_ms, 100);
    EXPECT_DOUBLE_EQ(ev[1].pause_ms, 0.0);
    EXPECT_EQ(ev[1].gc_type, "full_gc");
    EXPECT_DOUBLE_EQ(ev[2].pause_ms, 7.5);
    EXPECT_FALSE(ev[2].heap_before_mb.has_value());
}

TEST(ClassicReader, WholeHeapFiguresAndPauses) {
    auto ev = events_of(
        "2024-01-15T10:30:00.123+0800: 1.234: [GC (Allocation Failure) [PSYoungGen: 1024K->512K(2048K)] "
        "4096K->2048K(8192K), 0.0123456 secs] [Times: user=0.01 sys=0.00, real=0.01 secs]\n"
        "1.234: [Full GC (Ergonomics) [PSYoungGen: 512K->0K(2048K)] [ParOldGen: 4000K->3000K(6144K)] "
        "4512K->3000K(8192K), [Metaspace: 3000K->3000K(1056768K)], 0.0456 secs]\n",
        "classic", "Parallel");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].gc_type, "young_gc");
    EXPECT_EQ(ev[0].gc_cause, "Allocation Failure");
    EXPECT_DOUBLE_EQ(ev[0].pause_ms, 12.346);
    EXPECT_EQ(ev[0].timestamp_ms, 1705285800123);
    EXPECT_EQ(ev[0].heap_before_mb, 4);
    EXPECT_EQ(ev[0].heap_after_mb, 2);
    EXPECT_EQ(ev[0].heap_capacity_mb, 8);
    EXPECT_EQ(ev[1].gc_type, "full_gc");
    EXPECT_EQ(ev[1].timestamp_ms, 1234);
    EXPECT_DOUBLE_EQ(ev[1].pause_ms, 45.6);
    EXPECT_EQ(ev[1].heap_before_mb, 4);
    EXPECT_EQ(ev[1].heap_capacity_mb, 8);
}

TEST(ClassicReader, G1CmsAndSerialBlocksFollowTheHint) {
    const std::string g1 =
        "2024-01-15T10:30:00.000+0000: 5.000: [GC pause (G1 Evacuation Pause) (mixed), 0.0100000 secs]\n"
        "   [Eden: 10M(10M)->0B(10M) Survivors: 1M->1M Heap: 100M(200M)->50M(200M)]\n";
    auto ev = events_of(g1, "classic", "G1");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].gc_type, "mixed_gc");
    EXPECT_DOUBLE_EQ(ev[0].pause_ms, 10.0);
    EXPECT_EQ(ev[0].heap_before_mb, 100);
    EXPECT_EQ(ev[0].heap_after_mb, 50);
    EXPECT_EQ(ev[0].heap_capacity_mb, 200);  // the capacity before the arrow
    EXPECT_TRUE(events_of(g1, "classic", "Parallel").empty());

    const std::string cms = "1.0: [GC (CMS Initial Mark) [CMS-initial-mark: 0K(1M)] 0.01 secs]\n"
                            "1.1: [CMS-concurrent-mark: 0.1/0.1 secs]\n";
    ev = events_of(cms, "classic", "CMS");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].gc_type, "cms_cycle");
    EXPECT_EQ(ev[0].gc_cause, "CMS-initial-mark");
    EXPECT_TRUE(events_of(cms, "classic", "Parallel").empty());

    const std::string serial = "0.265: [GC (Allocation Failure) 0.265: [DefNew\n"
                               ": 8704K->1088K(9792K), 0.0039 secs] 8704K->1634K(31680K), 0.0041 secs]\n"
                               "1.0: [Full GC (System.gc()) 1.0: [Tenured\n: 1K->2K(3K)]]\n"
                               "2.0: [GC (x) [DefNew: 2048K->1024K(4096K)]]\n";
    ev = events_of(serial, "classic", "Serial");
    ASSERT_EQ(ev.size(), 1u);  // only complete DefNew groups; the multi-line Full GC has no "[Tenured:"
    EXPECT_EQ(ev[0].heap_before_mb, 2);
    EXPECT_EQ(ev[0].heap_capacity_mb, 4);
}

TEST(Detection, Formats) {
    EXPECT_EQ(detect_format(""), "unknown");
    EXPECT_EQ(detect_format("[0.1s][info][gc] Using G1\n"), "unified");
    EXPECT_EQ(detect_format("[0.1s][info ][gc,start    ] GC(0) Pause\n"), "unified");
    EXPECT_EQ(detect_format("1.0: [GC (Allocation Failure) ...\n"), "classic");
    EXPECT_EQ(detect_format("nothing here"), "unknown");
    JvmInfo j;
    j.version_major = 17;
    EXPECT_EQ(detect_format("nothing here", &j), "unified");
    j.version_major = 8;
    EXPECT_EQ(detect_format("nothing here", &j), "classic");
    // only the first 10000 characters count
    EXPECT_EQ(detect_format(std::string(10000, 'x') + "[info][gc"), "unknown");
}

TEST(Detection, CollectorGuess) {
    struct Case {
        const char* name;
        std::string text;
        const char* format;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"classic parallel", "[PSYoungGen: 1K->0K(2K)]", "classic", "Parallel"},
        {"classic cms", "[ParNew: 1K->0K(2K)]", "classic", "CMS"},
        {"classic g1", "[GC pause (G1 Evacuation Pause) (young)", "classic", "G1"},
        {"classic serial", "[DefNew: 1K->0K(2K)]", "classic", "Serial"},
        // the start-up line names the collector
        {"unified serial", "[0.01s][info][gc] Using Serial\n[1s][info][gc] GC(0) Pause Young (Allocation Failure) 1M->0M(2M) 1ms\n",
         "unified", "Serial"},
        {"unified parallel", "[0.01s][info][gc] Using Parallel\n", "unified", "Parallel"},
        {"unified cms", "[0.01s][info][gc] Using Concurrent Mark Sweep\n[1s][info][gc] GC(1) Concurrent Mark 2ms\n",
         "unified", "CMS"},
        {"unified epsilon", "[0.01s][info][gc] Using Epsilon\n", "unified", "Epsilon"},
        {"unified zgc", "[0.01s][info][gc] Using The Z Garbage Collector\n[1s][info][gc,phases] GC(0) Pause Mark Start 0.01ms\n",
         "unified", "ZGC"},
        {"unified generational zgc", "[0.01s][info][gc] Using The Z Garbage Collector\n[1s][info][gc,phases] GC(0) Y: Pause Mark Start 0.01ms\n",
         "unified", "GenerationalZGC"},
        // without a start-up line the phase rules decide
        {"zgc phases", "[1s][info][gc,phases] GC(0) Pause Mark Start 0.01ms\n", "unified", "ZGC"},
        {"generational minor", "[1s][info][gc,phases] GC(3) y: Pause Mark Start 0.01ms\n", "unified", "GenerationalZGC"},
        {"zgenerational flag", "ZGenerational\n[1s][info][gc,phases] GC(3) Pause Mark Start 0.01ms\n", "unified",
         "GenerationalZGC"},
        {"shenandoah", "[1s][info][gc] GC(0) Pause Init Mark 0.1ms\nConcurrent Mark\n", "unified", "Shenandoah"},
        {"g1 pauses", "GC(0) Pause Young (Normal) (G1 Evacuation Pause)", "unified", "G1"},
        {"parallel by cause", "GC(0) Pause Young (Allocation Failure)", "unified", "Parallel"},
        {"fallback", "something about Epsilon", "unknown", "Epsilon"},
        {"empty", "", "unified", "unknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_gc_type_from_log(c.text, c.format), c.expected) << c.name;
}

TEST(Aggregation, SummaryRoundsAndCounts) {
    auto s = parse_events(
        "[1.000s][info][gc] GC(0) Pause Young (Normal) (G1 Evacuation Pause) 24M->4M(256M) 1.0004ms\n"
        "[2.000s][info][gc] GC(1) Pause Young (Mixed) (G1 Evacuation Pause) 24M->4M(256M) 2ms\n"
        "[3.000s][info][gc] GC(2) Pause Remark 0.5ms\n",
        "unified");
    EXPECT_EQ(s.gc_events_count, 3);
    EXPECT_EQ(s.young_gc_count, 1);
    EXPECT_EQ(s.mixed_gc_count, 1);
    EXPECT_DOUBLE_EQ(s.max_pause_ms, 2.0);
    EXPECT_EQ(s.remark_gc_count, 1);
    EXPECT_DOUBLE_EQ(s.total_pause_ms, 3.5);
    EXPECT_DOUBLE_EQ(s.avg_pause_ms, 1.167);
    EXPECT_EQ(s.last_event_timestamp, 3000);
    EXPECT_EQ(s.parsing_quality, "full");
    EXPECT_EQ(parse_events("no gc here").parsing_quality, "failed");
    EXPECT_EQ(parse_events("").parsing_quality, "failed");
}

TEST(EventLines, ArePythonStyleJson) {
    GcEvent e;
    e.gc_cause = "caus\xC3\xA9 \"q\"";
    e.pause_ms = 0.0;
    EXPECT_EQ(e.to_jsonl(),
              R"({"timestamp_ms":0,"pause_ms":0.0,"gc_type":"unknown","gc_cause":"caus\u00e9 \"q\"",)"
              R"("heap_before_mb":null,"heap_after_mb":null,"heap_capacity_mb":null})"
              "\n");
    for (auto [v, s] : std::vector<std::pair<double, std::string>>{
             {12.346, "12.346"}, {1000000.0, "1000000.0"}, {0.00001, "1e-05"}, {1e16, "1e+16"}, {3.0, "3.0"}}) {
        e.pause_ms = v;
        EXPECT_NE(e.to_jsonl().find("\"pause_ms\":" + s + ","), std::string::npos) << s;
    }
}

// The readers try the patterns only around anchors; they must find exactly what a plain scan of
// the whole text finds, also for texts where brackets and stamps run across lines.
TEST(ScanEquivalence, AnchoredScanFindsWhatAPlainScanFinds) {
    const common::Pattern unified(
        R"(\[([^\]]+)\](?:\[[^\]]*\])*?\[(?:info|debug)\s*\]\[gc\s*\]\s+GC\(\d+\)\s+(Pause\s+\S+(?:\s+\([^()]*(?:\([^)]*\)[^()]*)*\))?(?:\s+\([^()]*(?:\([^)]*\)[^()]*)*\))?)(?:\s+(\d+[BKMGT]?)->(\d+[BKMGT]?)\((\d+[BKMGT]?)\))?\s+(\d+\.?\d*)ms)");
    const common::Pattern classic(
        R"((?:(\d{4}-\d{2}-\d{2}T[^:]+:[^:]+:[^:]+):\s+)?(\d+\.\d+):\s+\[(GC|Full GC)\s+\(([^()]*(?:\([^)]*\)[^()]*)*)\).*(?<!\d)(\d+[kKmMgG]?)->(\d+[kKmMgG]?)\((\d+[kKmMgG]?)\)(?:,\s*\[[^\]]*\])*,\s+(\d+\.\d+)\s+secs\])");
    const std::vector<std::string> unified_pieces = {
        "[2024-01-15T10:30:00.123+0800]", "[1.5s]", "[info]", "[debug]", "[info ]", "[gc]", "[gc   ]", "[gc,start]",
        " GC(3) Pause Young (Normal) (G1 Evacuation Pause) 24M->4M(256M) 3.456ms", " GC(4) Pause Remark 1.2ms",
        "\n", "[", "]", "[x\ny]", " ", "(", ")", "GC(5) Pause Full (System.gc()) 1ms"};
    const std::vector<std::string> classic_pieces = {
        "2024-01-15T10:30:00.123+0800: ", "1.234: ", "[GC (Allocation Failure) ", "[Full GC (Ergonomics) ",
        "[PSYoungGen: 1024K->512K(2048K)] ", "4096K->2048K(8192K)", ", 0.0123 secs]", ", [Metaspace: 1K->1K(2K)]",
        "\n", ":", " ", "12", "3.4", "T10:", "2024-01-01", "[GC", "secs]"};
    std::mt19937 rng(7);
    auto random_text = [&](const std::vector<std::string>& pieces) {
        std::string t;
        int n = std::uniform_int_distribution<int>(1, 60)(rng);
        for (int i = 0; i < n; ++i) t += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(rng)];
        return t;
    };
    for (int round = 0; round < 3000; ++round) {
        std::string u = random_text(unified_pieces);
        std::vector<std::string> want, got;
        unified.for_each(u, [&](const common::Match& m) { want.push_back(m.str(1) + "|" + m.str(2) + "|" + m.str(6)); });
        // the classification and conversions are checked elsewhere: compare what the scan saw
        std::vector<GcEvent> ev = events_of(u, "unified");
        if (want.empty()) continue;  // the start-line fallback takes over; not this scan's business
        ASSERT_EQ(ev.size(), want.size()) << u;
        size_t i = 0;
        unified.for_each(u, [&](const common::Match& m) {
            EXPECT_EQ(ev[i].timestamp_ms, _parse_timestamp_ms(m.str(1))) << u;
            EXPECT_EQ(ev[i].gc_type, _classify_unified_desc(m.str(2)).first) << u;
            ++i;
        });
    }
    for (int round = 0; round < 3000; ++round) {
        std::string c = random_text(classic_pieces);
        std::vector<common::Match> want = classic.find_all(c);
        std::vector<GcEvent> ev = events_of(c, "classic", "Parallel");
        ASSERT_EQ(ev.size(), want.size()) << c;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(ev[i].gc_cause, want[i].str(4)) << c;
            EXPECT_EQ(ev[i].heap_before_mb, _parse_heap_size_mb(want[i].str(5))) << c;
        }
    }
}

// Crafted text in which every '[' could start an event: a long run of '[' and long chains of
// bracketed decorations before a "[gc]" tag. Each run and chain costs one pattern search; one
// search per bracket would take hours at these sizes.
TEST(HostileText, BracketRunsAndChainsCostOneSearchEach) {
    const std::string event = "[1.0s][info][gc] GC(1) Pause Young (Normal) (G1 Evacuation Pause) 2M->1M(4M) 1.5ms\n";
    auto repeat = [](const std::string& piece, size_t n) {
        std::string out;
        out.reserve(piece.size() * n);
        for (size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        size_t events;
    };
    // One search walks a chain of any practical length (its stack grows); many chains make the size.
    const std::string chain = repeat("[x]", 256);
    const std::vector<Case> cases = {
        {"run of '['", std::string(2 << 20, '[') + event, 1},
        {"run of '[' then a false tag", std::string(2 << 20, '[') + "[info][gc]x\n" + event, 1},
        {"chains of decorations", repeat(repeat("[x]", 64) + event, 64), 64},
        {"chains of decorations, no event", repeat(chain + "[gc] nothing\n", 2048) + event, 1},
        {"chains of empty decorations", repeat(repeat("[]", 256) + "[gc] nothing\n", 2048) + event, 1},
        {"twenty thousand decorations in an event", "[1.0s]" + repeat("[x]", 20000) + event.substr(6), 1},
        {"chains of twenty thousand decorations", repeat(repeat("[x]", 20000) + "[gc] nothing\n", 16) + event, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        std::vector<GcEvent> events;
        try {
            events = events_of(c.text, "unified", "G1");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        ASSERT_EQ(events.size(), c.events);
        if (c.events) EXPECT_DOUBLE_EQ(events.back().pause_ms, 1.5);
    }
    // The shortcut leaves ordinary logs alone: events after chains and runs are all found.
    const std::string mixed = event + "[[" + event + "[]" + event + "[x][y]" + event;
    EXPECT_EQ(events_of(mixed, "unified", "G1").size(), 4u);
}
