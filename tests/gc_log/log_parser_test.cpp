/*
 * Checks the GC log parser from the bottom up: single conversions first, then the unified and
 * classic readers, the guessing of format and collector, the summary, and the JSON line of an
 * event. The reader tests pass text through events_of, which collects what iter_events hands to
 * its callback, while the summary is taken from parse_events. Expected values stand beside their
 * input, so a change of rule shows up as one failing row. The last tests guard the scan itself,
 * one by comparing it with a plain pattern search over random text and one by limiting the time
 * spent on text full of brackets. No state passes from one test to another.
 */
#include "teskel/gc_log/log_parser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "common/pattern.h"

using namespace gc_log;

namespace {

// Leaving out the format or the collector makes the parser work it out from the text, so a test
// names them when it wants one particular reader. Events are kept in the order in which they are
// delivered.
std::vector<GcEvent> events_of(std::string_view text, std::optional<std::string_view> format = std::nullopt,
                               std::optional<std::string_view> gc_type = std::nullopt) {
    std::vector<GcEvent> out;
    iter_events(text, format, gc_type, [&](const GcEvent& e) { out.push_back(e); });
    return out;
}

}  // namespace

// Dates are brought to UTC by taking off the offset: 10:30 at +0800 is 02:30 UTC, eight hours less
// than the +0000 row. An uptime is turned into milliseconds since the start, with or without its
// "s". Everything unreadable gives 0, including impossible dates, a date without an offset, and an
// uptime without a decimal point.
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

// A number without a unit is taken as kilobytes, so "2048" is 2 MB. Results are cut to whole
// megabytes, which makes 512K and 1023K a valid 0. Text without a usable number gives no value,
// and callers can tell that apart from 0.
TEST(Conversions, HeapSizes) {
    for (auto [text, mb] : std::vector<std::pair<const char*, std::optional<int64_t>>>{
             {"512K", 0}, {"1.5G", 1536}, {"104857600B", 100}, {"2048", 2}, {"24M", 24}, {"2T", 2097152},
             {"1023k", 0}, {" 8m ", 8}, {"", std::nullopt}, {"M", std::nullopt},
             // far past any heap (found by fuzzing: the conversion was undefined)
             {"505556000000000000000000000000000000000000000000000000000000000000000000000000000000000G", std::nullopt}})
        EXPECT_EQ(_parse_heap_size_mb(text), mb) << text;
}

// With two bracketed groups the first is the mode and the second the cause. A humongous cause
// outranks the mode, so "Concurrent Start" with it becomes humongous_gc. Remark and Cleanup have
// no cause in the log and receive a fixed one, while other pauses without a type of their own use
// the trimmed description as cause. For "Garbage Collection" the cause alone decides between full
// and young. An unknown description still yields its last group as cause.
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
             // JDK 21+ G1: the failure follows the cause, both kept for the analysis
             {"Pause Young (Normal) (G1 Evacuation Pause) (Evacuation Failure: Allocation)", "young_gc",
              "G1 Evacuation Pause (Evacuation Failure: Allocation)"},
             {"Pause Young (Concurrent Start) (G1 Humongous Allocation) (Evacuation Failure: Pinned)", "humongous_gc",
              "G1 Humongous Allocation (Evacuation Failure: Pinned)"},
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
        "[1.800s][info][gc,start] GC(11) Pause Young (Normal) (G1 Evacuation Pause)\n"
        "[1.900s][info][gc             ] GC(013) Pause Young (Normal) (G1 Evacuation Pause) "
        "(Evacuation Failure: Allocation) 43M->41M(48M) 0.784ms\n",
        "unified");
    // Seven lines give five events: GC(10) is dropped for its trace level, and GC(11) because its
    // tag is "gc,start" and it has no duration.
    ASSERT_EQ(ev.size(), 5u);
    // Compares the whole line, so the order of the keys, the number format and the closing newline
    // are all fixed here.
    EXPECT_EQ(ev[0].to_jsonl(),
              R"({"timestamp_ms":1705285800123,"pause_ms":3.456,"gc_type":"young_gc","gc_cause":"G1 Evacuation Pause",)"
              R"("heap_before_mb":24,"heap_after_mb":4,"heap_capacity_mb":256})"
              "\n");
    // This line has only an uptime, so the stamp counts from the start of the JVM and not from
    // 1970.
    EXPECT_EQ(ev[1].timestamp_ms, 1234);
    EXPECT_EQ(ev[1].gc_type, "full_gc");
    EXPECT_EQ(ev[1].gc_cause, "System.gc()");
    EXPECT_EQ(ev[2].gc_type, "remark_gc");  // padded brackets match too
    EXPECT_EQ(ev[3].gc_type, "cleanup_gc");
    // three cause pieces: JDK 21+ G1 with an evacuation failure
    EXPECT_EQ(ev[4].gc_type, "young_gc");
    EXPECT_EQ(ev[4].gc_cause, "G1 Evacuation Pause (Evacuation Failure: Allocation)");
    EXPECT_DOUBLE_EQ(ev[4].pause_ms, 0.784);
    EXPECT_EQ(ev[4].heap_after_mb, 41);
    // The ids are read as decimal numbers: "GC(013)" is 13, where octal reading would give 11.
    std::vector<std::optional<int64_t>> ids;
    for (const auto& e : ev) ids.push_back(e.gc_id);
    EXPECT_EQ(ids, (std::vector<std::optional<int64_t>>{3, 7, 8, 9, 13}));
    EXPECT_EQ(ev[4].to_jsonl().find("gc_id"), std::string::npos);  // the events file has no place for it
}

TEST(UnifiedReader, FallsBackToStartLinesWithPausesById) {
    // No line here is a complete pause line, since "took" separates the description of GC(2) from
    // its time. Only then does the reader turn to the "gc,start" lines, make one event from each,
    // and look up the pause through the GC id.
    auto ev = events_of(
        "[0.100s][info][gc,start    ] GC(0) Pause Young (Normal) (G1 Evacuation Pause)\n"
        "[0.101s][info][gc,phases   ] GC(0)   Pre Evacuate Collection Set: 0.1ms\n"
        "[0.102s][info][gc,phases   ] GC(0)   Other: 0.38ms\n"
        "[0.200s][info][gc,start    ] GC(1) Pause Full (System.gc())\n"
        "[0.300s][info][gc,start    ] GC(2) Pause Young (Normal) (G1 Evacuation Pause)\n"
        "[0.301s][info][gc          ] GC(2) Pause Young took 7.5ms and more\n",
        "unified");
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[2].gc_id, 2);
    EXPECT_DOUBLE_EQ(ev[0].pause_ms, 0.38);  // the last line of that id that carries "<n>ms"
    EXPECT_EQ(ev[0].timestamp_ms, 100);
    // GC(1) has no other line with a time, so its event is kept with a pause of 0 instead of being
    // dropped.
    EXPECT_DOUBLE_EQ(ev[1].pause_ms, 0.0);
    EXPECT_EQ(ev[1].gc_type, "full_gc");
    // The time may come from a plain "gc" line as well as from a phase line, and it need not stand
    // at the end of the line.
    EXPECT_DOUBLE_EQ(ev[2].pause_ms, 7.5);
    EXPECT_FALSE(ev[2].heap_before_mb.has_value());
}

// ZGC and Shenandoah: one event per collection, its pause the sum of its pauses, read the same
// whether the collector is named or guessed from the text.
TEST(UnifiedReader, ConcurrentCollectorsOneEventPerCollection) {
    // Each text is read twice and must give the same events. In the first, GC(3) has five pauses
    // in its young and old phases, 0.020 + 0.010 + 0.005 + 0.030 + 0.002 = 0.067 ms; the 9 ms of
    // concurrent marking are not added. Its capacity is the 96M of "Max Capacity", not the 64M of
    // "Soft Max Capacity".
    struct Case {
        const char* name;
        std::string text;
        const char* collector;
        // Events come in the order in which collections close. GC(4) runs inside GC(3) and ends
        // first, at 1035 against 1050, so it is listed first although its id is higher.
        std::vector<std::string> events;
        // An allocation stall belongs to no collection, so it has no id. Its 3.221 ms are not
        // reported as a pause either, because only the stalled thread waited.
        std::vector<std::optional<int64_t>> ids;
    };
    // The heap part of events without figures, such as a stall or a cycle that was cut off. The
    // raw strings use the delimiter j because a cause like "System.gc()" contains the two
    // characters that would end a plain raw string.
    const char* NO_HEAP = R"j("heap_before_mb":null,"heap_after_mb":null,"heap_capacity_mb":null)j";
    auto ev = [](std::string head, const char* heap) { return "{" + head + "," + heap + "}\n"; };
    // In the Shenandoah text the cause comes from the last trigger line, with its figures and
    // bracketed parts removed, unless the pause names its own, as "(Mark)" does. GC(0) takes 40M
    // from its first cleanup, 12M and the time 2031 from its last, and 0.05 + 0.15 + 0.02 + 0.08 =
    // 0.3 ms of pauses. GC(1) was cancelled, so it has the time of its only pause and no heap.
    // GC(9) began before the text and gives no event.
    const std::vector<Case> cases = {
        {"generational ZGC, a minor collection inside a major one",
         "[1.000s][info][gc          ] GC(3) Major Collection (System.gc())\n"
         "[1.001s][info][gc,phases   ] GC(3) Y: Young Generation\n"
         "[1.001s][info][gc,phases   ] GC(3) Y: Pause Mark Start (Major) 0.020ms\n"
         "[1.010s][info][gc          ] Allocation Stall (main) 3.221ms\n"
         "[1.020s][info][gc,phases   ] GC(3) Y: Concurrent Mark 9.000ms\n"
         "[1.020s][info][gc,phases   ] GC(3) Y: Pause Mark End 0.010ms\n"
         "[1.030s][info][gc,phases   ] GC(3) Y: Pause Relocate Start 0.005ms\n"
         "[1.031s][info][gc          ] GC(4) Minor Collection (Allocation Rate)\n"
         "[1.032s][info][gc,phases   ] GC(4) y: Pause Mark Start 0.007ms\n"
         "[1.033s][info][gc,phases   ] GC(3) O: Pause Mark End 0.030ms\n"
         "[1.034s][info][gc,heap     ] GC(4) y: Soft Max Capacity: 64M(100%)\n"
         "[1.034s][info][gc,heap     ] GC(4) y: Max Capacity: 96M(100%)\n"
         "[1.035s][info][gc          ] GC(4) Minor Collection (Allocation Rate) 60M(62%)->40M(42%) 0.004s\n"
         "[1.040s][info][gc,phases   ] GC(3) O: Pause Relocate Start 0.002ms\n"
         "[1.041s][info][gc,heap     ] GC(3) O: Max Capacity: 96M(100%)\n"
         "[1.050s][info][gc          ] GC(3) Major Collection (System.gc()) 80M(83%)->30M(31%) 0.050s\n",
         "GenerationalZGC",
         {ev(R"j("timestamp_ms":1010,"pause_ms":0.0,"gc_type":"unknown","gc_cause":"Allocation Stall")j", NO_HEAP),
          ev(R"j("timestamp_ms":1035,"pause_ms":0.007,"gc_type":"young_gc","gc_cause":"Allocation Rate")j",
             R"j("heap_before_mb":60,"heap_after_mb":40,"heap_capacity_mb":96)j"),
          ev(R"j("timestamp_ms":1050,"pause_ms":0.067,"gc_type":"cms_cycle","gc_cause":"System.gc()")j",
             R"j("heap_before_mb":80,"heap_after_mb":30,"heap_capacity_mb":96)j")},
         {std::nullopt, 4, 3}},
        {"JDK 17 ZGC, the cause decides as in other logs",
         "[5.000s][info][gc,start    ] GC(7) Garbage Collection (System.gc())\n"
         "[5.001s][info][gc,phases   ] GC(7) Pause Mark Start 0.011ms\n"
         "[5.020s][info][gc,phases   ] GC(7) Concurrent Mark 18.000ms\n"
         "[5.021s][info][gc,phases   ] GC(7) Pause Mark End 0.012ms\n"
         "[5.030s][info][gc,phases   ] GC(7) Pause Relocate Start 0.013ms\n"
         "[5.040s][info][gc,heap     ] GC(7) Max Capacity: 64M(100%)\n"
         "[5.041s][info][gc          ] GC(7) Garbage Collection (System.gc()) 30M(47%)->10M(16%)\n"
         "[6.000s][info][gc          ] GC(8) Garbage Collection (Proactive) 20M(31%)->12M(19%)\n",
         "ZGC",
         {ev(R"j("timestamp_ms":5041,"pause_ms":0.036,"gc_type":"full_gc","gc_cause":"System.gc()")j",
             R"j("heap_before_mb":30,"heap_after_mb":10,"heap_capacity_mb":64)j"),
          ev(R"j("timestamp_ms":6000,"pause_ms":0.0,"gc_type":"young_gc","gc_cause":"Proactive")j",
             R"j("heap_before_mb":20,"heap_after_mb":12,"heap_capacity_mb":null)j")},
         {7, 8}},
        {"Shenandoah cycles, a degenerated and a full collection",
         "[0.003s][info][gc          ] Using Shenandoah\n"
         "[1.000s][info][gc          ] GC(9) Pause Final Update Refs 0.080ms\n"  // a cycle begun before the text
         "[1.001s][info][gc          ] GC(9) Concurrent cleanup 32M->12M(64M) 0.020ms\n"
         "[2.000s][info][gc          ] Trigger: Explicit GC request (System.gc())\n"
         "[2.001s][info][gc          ] GC(0) Concurrent reset 0.100ms\n"
         "[2.002s][info][gc          ] GC(0) Pause Init Mark (unload classes) 0.050ms\n"
         "[2.010s][info][gc          ] GC(0) Concurrent marking (unload classes) 8.000ms\n"
         "[2.011s][info][gc          ] GC(0) Pause Final Mark (unload classes) 0.150ms\n"
         "[2.012s][info][gc          ] GC(0) Concurrent cleanup 40M->30M(64M) 0.010ms\n"
         "[2.020s][info][gc          ] GC(0) Pause Init Update Refs 0.020ms\n"
         "[2.030s][info][gc          ] GC(0) Pause Final Update Refs 0.080ms\n"
         "[2.031s][info][gc          ] GC(0) Concurrent cleanup 32M->12M(64M) 0.020ms\n"
         "[3.000s][info][gc          ] Trigger: Average GC time (1.00 ms) is above the time for average allocation "
         "rate (30000 KB/s) to deplete free headroom (5M) (margin of error = 1.80)\n"
         "[3.001s][info][gc          ] GC(1) Concurrent reset 0.100ms\n"
         "[3.002s][info][gc          ] GC(1) Pause Init Mark (unload classes) 0.040ms\n"
         "[3.003s][info][gc          ] Cancelling GC: Allocation Failure\n"
         "[3.004s][info][gc          ] Trigger: Handle Allocation Failure\n"
         "[3.010s][info][gc          ] GC(2) Pause Degenerated GC (Mark) 60M->50M(64M) 6.500ms\n"
         "[3.020s][info][gc          ] Trigger: Handle Allocation Failure\n"
         "[3.050s][info][gc          ] GC(3) Pause Full 63M->20M(64M) 25.000ms\n",
         "Shenandoah",
         {ev(R"j("timestamp_ms":2031,"pause_ms":0.3,"gc_type":"cms_cycle","gc_cause":"System.gc()")j",
             R"j("heap_before_mb":40,"heap_after_mb":12,"heap_capacity_mb":64)j"),
          ev(R"j("timestamp_ms":3002,"pause_ms":0.04,"gc_type":"cms_cycle",)j"
             R"j("gc_cause":"Average GC time is above the time for average allocation rate to deplete free headroom")j",
             NO_HEAP),
          ev(R"j("timestamp_ms":3010,"pause_ms":6.5,"gc_type":"full_gc","gc_cause":"Mark")j",
             R"j("heap_before_mb":60,"heap_after_mb":50,"heap_capacity_mb":64)j"),
          ev(R"j("timestamp_ms":3050,"pause_ms":25.0,"gc_type":"full_gc","gc_cause":"Handle Allocation Failure")j",
             R"j("heap_before_mb":63,"heap_after_mb":20,"heap_capacity_mb":64)j")},
         {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_gc_type_from_log(c.text, "unified"), c.collector) << c.name;
        // The second pass gives no collector, so the reader has to reach the same result through
        // its own guess.
        for (std::optional<std::string_view> hint : {std::optional<std::string_view>(c.collector),
                                                     std::optional<std::string_view>()}) {
            std::vector<std::string> got;
            std::vector<std::optional<int64_t>> ids;
            for (const auto& e : events_of(c.text, "unified", hint)) {
                got.push_back(e.to_jsonl());
                ids.push_back(e.gc_id);
            }
            EXPECT_EQ(got, c.events) << c.name << (hint ? " named" : " guessed");
            EXPECT_EQ(ids, c.ids) << c.name;
        }
    }
    // counted as the rules count them: majors and cycles are no full GCs, degenerated and full are
    const GcEventSummary s = parse_events(cases[2].text, "unified");
    // The table entry used here is the Shenandoah one, picked by position, so reordering the table
    // would break these counts. GC(0) and GC(1) are the two cycles; GC(2), degenerated, and GC(3)
    // are the two full ones.
    EXPECT_EQ(s.cms_cycle_count, 2);
    EXPECT_EQ(s.full_gc_count, 2);
    EXPECT_EQ(s.young_gc_count, 0);
}

TEST(ClassicReader, WholeHeapFiguresAndPauses) {
    // A classic line shows one triple for each generation as well as one for the whole heap, and
    // only the last kind may be used. In the second line the Metaspace triple even follows the
    // heap triple, so taking simply the last one would be wrong.
    auto ev = events_of(
        "2024-01-15T10:30:00.123+0800: 1.234: [GC (Allocation Failure) [PSYoungGen: 1024K->512K(2048K)] "
        "4096K->2048K(8192K), 0.0123456 secs] [Times: user=0.01 sys=0.00, real=0.01 secs]\n"
        "1.234: [Full GC (Ergonomics) [PSYoungGen: 512K->0K(2048K)] [ParOldGen: 4000K->3000K(6144K)] "
        "4512K->3000K(8192K), [Metaspace: 3000K->3000K(1056768K)], 0.0456 secs]\n",
        "classic", "Parallel");
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].gc_type, "young_gc");
    EXPECT_EQ(ev[0].gc_cause, "Allocation Failure");
    // 0.0123456 seconds are 12.3456 ms, rounded to three decimals.
    EXPECT_DOUBLE_EQ(ev[0].pause_ms, 12.346);
    // The date wins when a line has both a date and an uptime; the second event has only the
    // uptime and gets 1234.
    EXPECT_EQ(ev[0].timestamp_ms, 1705285800123);
    EXPECT_EQ(ev[0].heap_before_mb, 4);
    EXPECT_EQ(ev[0].heap_after_mb, 2);
    EXPECT_EQ(ev[0].heap_capacity_mb, 8);
    EXPECT_EQ(ev[1].gc_type, "full_gc");
    EXPECT_EQ(ev[1].timestamp_ms, 1234);
    EXPECT_DOUBLE_EQ(ev[1].pause_ms, 45.6);
    // 4512K is 4.4 MB, cut to 4. Had the Metaspace triple been read, the capacity below would be
    // 1032.
    EXPECT_EQ(ev[1].heap_before_mb, 4);
    EXPECT_EQ(ev[1].heap_capacity_mb, 8);
}

TEST(ClassicReader, G1CmsAndSerialBlocksFollowTheHint) {
    // The heap figures stand on the line after the pause, so the reader has to look past the line
    // end to complete the event.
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
    // The hint chooses which classic patterns are tried, so a wrong hint finds nothing here
    // instead of falling back to another collector's patterns.
    EXPECT_TRUE(events_of(g1, "classic", "Parallel").empty());

    const std::string cms = "1.0: [GC (CMS Initial Mark) [CMS-initial-mark: 0K(1M)] 0.01 secs]\n"
                            "1.1: [CMS-concurrent-mark: 0.1/0.1 secs]\n";
    ev = events_of(cms, "classic", "CMS");
    // Of the two lines only the initial mark becomes an event; the concurrent mark adds none.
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
    // The sizes come from the DefNew group itself: 2048K gives 2 and 4096K gives 4.
    EXPECT_EQ(ev[0].heap_before_mb, 2);
    EXPECT_EQ(ev[0].heap_capacity_mb, 4);
}

TEST(Detection, Formats) {
    // The text is asked first. The JVM version matters only when the text shows neither format:
    // version 17 then means unified and 8 means classic, and without a version the answer stays
    // "unknown".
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
    // The rows fix an order of rules. "Pause Young (Allocation Failure)" alone means Parallel, yet
    // with "Using Serial" above it the answer is Serial. The start-up line of ZGC is the same for
    // both kinds, so a "Y:" or "y:" before the phase, or the word ZGenerational, is what makes it
    // generational.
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
    // The pauses add up to 3.5004 ms, reported as 3.5, and their average of 1.1668 as 1.167. The
    // mixed pause has its own counter and leaves the young count at 1.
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
    // Text without any event is reported as "failed", the same as empty text, and not as a log
    // with zero collections.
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
    // Numbers follow Python's way of writing floats: whole values keep ".0", small ones use an
    // exponent of at least two digits, and 1e16 switches to exponent form while a million does
    // not.
    for (auto [v, s] : std::vector<std::pair<double, std::string>>{
             {12.346, "12.346"}, {1000000.0, "1000000.0"}, {0.00001, "1e-05"}, {1e16, "1e+16"}, {3.0, "3.0"}}) {
        e.pause_ms = v;
        // The comma belongs to the searched text, so a number printed with extra digits does not
        // pass.
        EXPECT_NE(e.to_jsonl().find("\"pause_ms\":" + s + ","), std::string::npos) << s;
    }
}

// The readers try the patterns only around anchors; they must find exactly what a plain scan of
// the whole text finds, also for texts where brackets and stamps run across lines.
TEST(ScanEquivalence, AnchoredScanFindsWhatAPlainScanFinds) {
    // The reference for the unified scan. Group 1 is the first decoration, which carries the time,
    // group 2 the description, groups 3 to 5 the heap triple if there is one, and group 6 the
    // pause.
    const common::Pattern unified(
        R"(\[([^\]]+)\](?:\[[^\]]*\])*?\[(?:info|debug)\s*\]\[gc\s*\]\s+GC\(\d+\)\s+(Pause\s+\S+(?:\s+\([^()]*(?:\([^)]*\)[^()]*)*\))?(?:\s+\([^()]*(?:\([^)]*\)[^()]*)*\))?)(?:\s+(\d+[BKMGT]?)->(\d+[BKMGT]?)\((\d+[BKMGT]?)\))?\s+(\d+\.?\d*)ms)");
    // The reference for the classic scan: group 4 is the cause and groups 5 to 7 the heap triple.
    // The greedy ".*" leads to the last triple that fits before "secs". The check for no digit in
    // front keeps it from swallowing part of a number, which would turn 4096K into 6K.
    const common::Pattern classic(
        R"((?:(\d{4}-\d{2}-\d{2}T[^:]+:[^:]+:[^:]+):\s+)?(\d+\.\d+):\s+\[(GC|Full GC)\s+\(([^()]*(?:\([^)]*\)[^()]*)*)\).*(?<!\d)(\d+[kKmMgG]?)->(\d+[kKmMgG]?)\((\d+[kKmMgG]?)\)(?:,\s*\[[^\]]*\])*,\s+(\d+\.\d+)\s+secs\])");
    // Whole valid parts are mixed with stray brackets, and "[x\ny]" is a decoration that runs over
    // a line end, so matches can start in odd places and span lines.
    const std::vector<std::string> unified_pieces = {
        "[2024-01-15T10:30:00.123+0800]", "[1.5s]", "[info]", "[debug]", "[info ]", "[gc]", "[gc   ]", "[gc,start]",
        " GC(3) Pause Young (Normal) (G1 Evacuation Pause) 24M->4M(256M) 3.456ms", " GC(4) Pause Remark 1.2ms",
        "\n", "[", "]", "[x\ny]", " ", "(", ")", "GC(5) Pause Full (System.gc()) 1ms"};
    const std::vector<std::string> classic_pieces = {
        "2024-01-15T10:30:00.123+0800: ", "1.234: ", "[GC (Allocation Failure) ", "[Full GC (Ergonomics) ",
        "[PSYoungGen: 1024K->512K(2048K)] ", "4096K->2048K(8192K)", ", 0.0123 secs]", ", [Metaspace: 1K->1K(2K)]",
        "\n", ":", " ", "12", "3.4", "T10:", "2024-01-01", "[GC", "secs]",
        // pieces of the whole-heap triple, which the reader finds from the line's last arrow
        "5->6(7)", "1g->2m(3k)", "->", "-", ">", "K", "(", ")", "[PSPermGen: 9K->9K(21K)]",
        " [Times: user=0.01 sys=0.00, real=0.01 secs]"};
    // The fixed seed gives the same texts on each run with the same library, and a failing text is
    // printed with the message, so a failure can be repeated.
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
        // The sizes must agree before going on, because the second scan below uses its match
        // number as an index into the events.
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
        // There is no fallback to allow for here, so texts in which the plain scan finds nothing
        // are compared as well: the reader must find nothing either.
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
    // A valid event that ends each crafted text, so every case also proves that the scan gets past
    // the brackets and still reads what follows.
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
    // The runs hold 2,097,152 brackets. The chains hold 256 decorations on each of 2048 lines, or
    // 20,000 on each of 16. In the case with decorations inside an event, substr(6) cuts off
    // "[1.0s]", so that they stand between the time and the level.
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
        // An exception becomes a failure with its message under the name of the case. The list
        // then stays empty, so the size check below ends the test.
        try {
            events = events_of(c.text, "unified", "G1");
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
        // The limit is wide enough for slow machines; it is there to catch a cost that grows with
        // the square of the input, not small slowdowns.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
        ASSERT_EQ(events.size(), c.events);
        if (c.events) {
            EXPECT_DOUBLE_EQ(events.back().pause_ms, 1.5);
        }
    }
    // The shortcut leaves ordinary logs alone: events after chains and runs are all found.
    const std::string mixed = event + "[[" + event + "[]" + event + "[x][y]" + event;
    // The four events stand at the start, after two stray brackets, after an empty decoration, and
    // after two filled ones.
    EXPECT_EQ(events_of(mixed, "unified", "G1").size(), 4u);
}
