// Pure pieces of the run-time GC log and the flight recording: the event lists, the settings
// file, the event counter, and the two waits over a fake file and clock.

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/proc_utils.h"
#include "teskel/window/dynamic_gclog.h"
#include "teskel/window/jfr_recording.h"
#include "teskel/window/target_store.h"

using namespace teskel;

namespace {

// A clock that only moves when the code under test sleeps, and a file whose size and event
// count change at given seconds.
struct FakeFile {
    // Virtual seconds, starting at 0. Only sleep() moves this, so a wait that polled without
    // sleeping would never reach its limit.
    int64_t now = 0;
    // An empty optional stands for a file that does not exist, which is also the answer before the
    // first key.
    std::map<int64_t, std::optional<int64_t>> size_from;  // second -> size from then on
    std::map<int64_t, int64_t> events_from;                // second -> events from then on
    int count_calls = 0;
    std::vector<int64_t> sleeps;

    // The map is walked in ascending seconds and the last entry not later than now wins. With {{7,
    // 100}, {9, 200}}, second 6 gives no file, 8 gives 100 and 9 gives 200.
    std::optional<int64_t> size() const {
        std::optional<int64_t> s;
        for (auto& [t, v] : size_from)
            if (t <= now) s = v;
        return s;
    }
    // Not const, because each call is tallied: the tests pin how often the log is counted as well
    // as the result.
    int64_t events() {
        ++count_calls;
        int64_t e = 0;
        for (auto& [t, v] : events_from)
            if (t <= now) e = v;
        return e;
    }
    void sleep(int64_t s) {
        sleeps.push_back(s);
        now += s;
    }
    // The lambdas hold a pointer to this object, so it must outlive the watch and stay where it
    // is.
    GcEventWatch gc_watch() {
        return {[this] { return size(); }, [this] { return events(); }, [this](int64_t s) { sleep(s); }};
    }
    // The recording wait has no event counter and judges by size alone.
    FileWatch jfr_watch() {
        return {[this] { return size(); }, [this](int64_t s) { sleep(s); }};
    }
};

}  // namespace

// The tail depends on the JDK: 16 and later give the single allocation sample event, 15 and
// earlier the two TLAB events. The core events come first, and only when there is no GC log to
// supply that information.
TEST(JfrEvents, ListsFollowGcLogAndJdk) {
    const std::vector<std::string> sample = {"jdk.ObjectAllocationSample", "jdk.MetaspaceAllocationFailure"};
    const std::vector<std::string> tlab = {"jdk.ObjectAllocationInNewTLAB", "jdk.ObjectAllocationOutsideTLAB",
                                           "jdk.MetaspaceAllocationFailure"};
    // Puts the eight core events in front of the tail. The vectors are compared element by
    // element, so the order of the list is part of what is checked.
    auto with_core = [](std::vector<std::string> tail) {
        std::vector<std::string> v = {"jdk.GCPhasePause",      "jdk.GCPhasePauseLevel1",    "jdk.GCPhasePauseLevel2",
                                      "jdk.GCHeapSummary",     "jdk.MetaspaceSummary",      "jdk.YoungGarbageCollection",
                                      "jdk.OldGarbageCollection", "jdk.G1GarbageCollection"};
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    struct Case {
        bool has_gc_log;
        int jdk;
        std::vector<std::string> expected;
    } cases[] = {
        {true, 17, sample},
        {true, 15, tlab},
        {false, 11, with_core(tlab)},
        {false, 16, with_core(sample)},
        {false, 25, with_core(sample)},
    };
    for (const auto& c : cases) {
        // Both values of the allocation flag share one expected list, so the flag must make no
        // difference.
        for (bool allocation : {false, true}) {
            EXPECT_EQ(build_events_list(allocation, c.has_gc_log, c.jdk), c.expected)
                << "gc log " << c.has_gc_log << " jdk " << c.jdk << " allocation " << allocation;
        }
    }
    // Eight core events plus a tail of three for JDK 11; the next line has eight plus two for JDK
    // 17.
    EXPECT_EQ(build_events_list(false, false, 11).size(), 11u);
    EXPECT_EQ(build_events_list(false, false, 17).size(), 10u);
}

TEST(JfrSettings, FileIsGeneratedLineByLine) {
    // The whole text is compared, so indentation, attribute order and the missing newline after
    // the closing tag all count.
    EXPECT_EQ(generate_jfc({"jdk.GCHeapSummary"}),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<configuration version=\"2.0\" name=\"quenlo_teskel\" label=\"QuenLo Teskel Diagnostic\" "
              "description=\"Minimal GC-focused JFR configuration\">\n"
              "  <event name=\"jdk.GCHeapSummary\">\n"
              "    <setting name=\"enabled\" control=\"enabled\">true</setting>\n"
              "  </event>\n"
              "</configuration>");

    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<configuration version=\"2.0\" name=\"quenlo_teskel\" label=\"QuenLo Teskel Diagnostic\" "
        "description=\"Minimal GC-focused JFR configuration\">\n";
    // Stack traces are switched on for the allocation event but not for the metaspace failure,
    // which gets the enabled setting alone.
    EXPECT_EQ(generate_jfc(build_events_list(false, true, 17)),
              head +
                  "  <event name=\"jdk.ObjectAllocationSample\">\n"
                  "    <setting name=\"enabled\" control=\"enabled\">true</setting>\n"
                  "    <setting name=\"stackTrace\" control=\"stackTrace\">true</setting>\n"
                  "  </event>\n"
                  "  <event name=\"jdk.MetaspaceAllocationFailure\">\n"
                  "    <setting name=\"enabled\" control=\"enabled\">true</setting>\n"
                  "  </event>\n"
                  "</configuration>");

    const std::string tlab = generate_jfc(build_events_list(false, false, 11));
    // The events outside a TLAB carry a stack trace and a threshold, in this order after the
    // enabled setting.
    EXPECT_NE(tlab.find("  <event name=\"jdk.ObjectAllocationOutsideTLAB\">\n"
                        "    <setting name=\"enabled\" control=\"enabled\">true</setting>\n"
                        "    <setting name=\"stackTrace\" control=\"stackTrace\">true</setting>\n"
                        "    <setting name=\"threshold\" control=\"threshold\">256 kB</setting>\n"
                        "  </event>\n"),
              std::string::npos);
    // Two header lines, three lines for each of the 11 events, two extra settings for each of the
    // two TLAB events and one closing line: 2 + 33 + 4 + 1 = 40. The 1 added on the left stands
    // for the last line, which has no newline.
    EXPECT_EQ(std::count(tlab.begin(), tlab.end(), '\n') + 1, 2 + 11 * 3 + 2 * 2 + 1);
}

TEST(JfrPaths, RecordingAndSettingsInTheTargetDirectory) {
    // The second number goes into the file name, so two recordings of one pid with different
    // numbers do not collide. The settings path takes the pid alone and is the same for each of
    // its recordings.
    EXPECT_EQ(jfr_recording_path(42, 1700000000), "/tmp/quenlo/teskel/42/teskel_42_1700000000.jfr");
    EXPECT_EQ(jfr_settings_path(42), "/tmp/quenlo/teskel/42/quenlo_teskel_42.jfc");
    EXPECT_EQ(target_store_dir(42), "/tmp/quenlo/teskel/42");

    // A path as the target sees it is turned into the host's view through /proc/42/root, then
    // parsed back into pid, directory and name. The two directions must agree.
    auto f = TargetFile::in(42, "/tmp/quenlo/teskel/42/x.jfr");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->host_path(), common::host_path("/proc/42/root/tmp/quenlo/teskel/42/x.jfr"));
    auto back = parse_host_view(f->host_path());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pid, 42);
    EXPECT_EQ(back->directory, "/tmp/quenlo/teskel/42");
    EXPECT_EQ(back->name, "x.jfr");
    // Refused in turn: no /proc prefix, a link other than root, a pid that is not a number, a file
    // directly under the target's root, and an empty file name.
    for (const char* bad : {"/tmp/x.jfr", "/proc/42/cwd/x", "/proc/abc/root/tmp/x", "/proc/42/root/x", "/proc/42/root/tmp/"})
        EXPECT_FALSE(parse_host_view(common::host_path(bad))) << bad;
    // Only an absolute path makes sense inside the target's root, so a relative one yields
    // nothing.
    EXPECT_FALSE(TargetFile::in(42, "relative/x.log"));
}

TEST(GcEventCount, OnlyUnpaddedGcTagsWithAnId) {
    // A line counts when its tag is exactly [gc] or [gc,start] and a number stands in GC(...).
    // Padding inside the tag, a further tag such as heap, or a missing number makes it 0.
    struct Case {
        const char* line;
        int64_t count;
    } cases[] = {
        {"[2026-01-01T00:00:00.000+0000][info][gc,start] GC(3) Pause Young (Normal)", 1},
        {"[2026-01-01T00:00:00.000+0000][info][gc] GC(3) Pause Young (Normal) 20M->4M(256M) 3.1ms", 1},
        {"[2026-01-01T00:00:00.000+0000][info][gc,start    ] GC(4) Pause Young (Normal)", 0},
        {"[2026-01-01T00:00:00.000+0000][info][gc          ] GC(4) Pause Young 20M->4M(256M) 3.1ms", 0},
        {"[2026-01-01T00:00:00.000+0000][info][gc,heap] GC(3) Eden regions: 5->0(5)", 0},
        {"[2026-01-01T00:00:00.000+0000][info][gc] Using G1", 0},
        {"[gc] GC() nothing numbered", 0},
    };
    std::string all;
    int64_t total = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(count_gc_events(c.line), c.count) << c.line;
        all += std::string(c.line) + "\n";
        total += c.count;
    }
    // Lines are counted, not distinct ids: the start and end lines of GC(3) give 2 for the joined
    // text, the same as the sum over the single lines.
    EXPECT_EQ(count_gc_events(all), total);
    EXPECT_EQ(count_gc_events(""), 0);
}

TEST(GcEventWait, EndsFiveSecondsAfterTheFirstEvent) {
    // The log is polled every two seconds and events are counted only when the size has grown. One
    // more count after the loop gives the result, which is why even a wait without a file has
    // count_calls 1.
    struct Case {
        const char* name;
        int64_t timeout;
        std::map<int64_t, std::optional<int64_t>> sizes;
        std::map<int64_t, int64_t> events;
        // The virtual second at which the wait returns. It is even in each case because of the
        // two-second step, so a time-out of 5 ends at 6.
        int64_t ends_at;
        int64_t result;
        int count_calls;  // counts at each growth, plus the final one
    } cases[] = {
        // First event seen at 8: the time-out drops to 13, so the steps 10, 12 and 14 follow.
        {"first event at 8", 60, {{7, 100}, {9, 200}, {11, 300}}, {{7, 1}, {11, 3}}, 14, 3, 4},
        {"no file at all", 10, {}, {}, 10, 0, 1},
        // Grows once, then stays: counted once during the wait.
        {"file never grows", 12, {{1, 500}}, {}, 12, 0, 2},
        {"odd time-out rounds up", 5, {}, {}, 6, 0, 1},
        {"event right at the time-out", 8, {{8, 50}}, {{8, 2}}, 8, 2, 2},
        {"empty file is not growth", 6, {{1, 0}}, {{1, 1}}, 6, 1, 1},
    };
    for (const auto& c : cases) {
        FakeFile f;
        f.size_from = c.sizes;
        f.events_from = c.events;
        EXPECT_EQ(wait_for_gc_events(f.gc_watch(), c.timeout), c.result) << c.name;
        EXPECT_EQ(f.now, c.ends_at) << c.name;
        EXPECT_EQ(f.count_calls, c.count_calls) << c.name;
        // No sleep is shortened to fit the time-out; the overshoot seen in ends_at comes from
        // this.
        for (auto s : f.sleeps) EXPECT_EQ(s, 2) << c.name;
    }
}

TEST(JfrWait, LimitsAndSettling) {
    // The limit is duration plus buffer, but at least 5 s. While the file is missing or empty it
    // is polled every 5 s; once it has content, every second until two sizes in a row are equal.
    // Filled at 12, it is seen at 15 and settled at 16. The settling second may pass the limit: a
    // file first seen at 10 of 10 is accepted at 11.
    struct Case {
        const char* name;
        int64_t duration, buffer;
        std::map<int64_t, std::optional<int64_t>> sizes;
        bool found;
        int64_t ends_at;
    } cases[] = {
        {"already complete costs one settle second", 60, 30, {{0, 1000}}, true, 1},
        {"budget 0 still waits 5 s", 0, 0, {}, false, 5},
        {"negative buffer counts as 0", 2, -10, {}, false, 5},
        {"duration plus buffer", 300, 30, {}, false, 330},
        {"odd limit ends at the next step", 7, 0, {}, false, 10},
        {"created empty at the start, filled later", 20, 0, {{0, 0}, {12, 4096}}, true, 16},
        // Seen growing at 10 and 11, steady at 12.
        {"still being written", 20, 0, {{0, 0}, {9, 100}, {11, 200}}, true, 12},
        {"appears just at the limit", 10, 0, {{10, 64}}, true, 11},
        {"never stops growing", 5, 0, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}, false, 5},
    };
    for (const auto& c : cases) {
        FakeFile f;
        f.size_from = c.sizes;
        // The result tells whether a settled file was found. A file still growing when the limit
        // is reached gives false, although it has content.
        EXPECT_EQ(wait_for_jfr(f.jfr_watch(), c.duration, c.buffer), c.found) << c.name;
        EXPECT_EQ(f.now, c.ends_at) << c.name;
    }
}

TEST(JfrWait, EndsWhenTheJvmClosesTheRecording) {
    using std::nullopt;
    // The recording is asked for every 100 ms, so three answers of true before a false cost 300
    // ms. An empty answer means that the check itself failed, which ends this wait at once with
    // Unknown.
    struct Case {
        const char* name;
        std::vector<std::optional<bool>> answers;  // one per JFR.check; the last one repeats
        // In whole seconds, unlike waited_ms: a budget of 1 lets 1000 ms pass.
        int64_t budget;
        RecordingEnd end;
        int64_t waited_ms;
    } cases[] = {
        {"closed before the first look costs nothing", {false}, 40, RecordingEnd::Closed, 0},
        {"closed while being written", {true, true, true, false}, 40, RecordingEnd::Closed, 300},
        {"JFR.check failing hands over to the file watch", {true, nullopt}, 40, RecordingEnd::Unknown, 100},
        {"still listed when the budget ends", {true}, 1, RecordingEnd::StillOpen, 1000},
        {"budget 0 still looks once", {true}, 0, RecordingEnd::StillOpen, 0},
    };
    for (const auto& c : cases) {
        size_t asked = 0;
        std::chrono::milliseconds waited{0};
        // The index is clamped to the last answer, so a single true can stand for a recording that
        // never closes. The list must not be empty, or size() - 1 would wrap around. Nothing
        // really sleeps; the requested delays are only added up.
        const RecordingWatch watch{[&] { return c.answers[std::min(asked++, c.answers.size() - 1)]; },
                                   [&](std::chrono::milliseconds d) { waited += d; }};
        EXPECT_EQ(wait_until_closed(watch, c.budget), c.end) << c.name;
        EXPECT_EQ(waited.count(), c.waited_ms) << c.name;
    }
}

// The name must follow "name=" and end there, at a space or at the end of the text. A longer name
// with the same beginning does not match, nor does a message that merely mentions the name.
TEST(JfrWait, CheckAnswerNamesTheRecordingExactly) {
    const std::string listed = "Recording 1: name=quenlo_teskel duration=10s (running)\n";
    const std::string other = "Recording 3: name=quenlo_teskel_old maxsize=64.0MB (stopped)\n";
    const std::string none = "No available recordings.\n\nUse jcmd 42 JFR.start to start a recording.\n";
    EXPECT_TRUE(JcmdCollector::lists_recording(listed, "quenlo_teskel"));
    EXPECT_TRUE(JcmdCollector::lists_recording(other + listed, "quenlo_teskel"));
    EXPECT_TRUE(JcmdCollector::lists_recording("Recording 2: name=quenlo_teskel", "quenlo_teskel"));
    EXPECT_FALSE(JcmdCollector::lists_recording(other, "quenlo_teskel"));
    EXPECT_FALSE(JcmdCollector::lists_recording(none, "quenlo_teskel"));
    EXPECT_FALSE(JcmdCollector::lists_recording("Could not find quenlo_teskel.", "quenlo_teskel"));
}
