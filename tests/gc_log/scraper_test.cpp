#include "teskel/gc_log/scraper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/store_dir.h"
#include "testing/support/test_support.h"

using namespace gc_log;
using common::NamedFile;
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::read_file;
using testsupport::write_file;

namespace {

std::string iso(int64_t epoch_s, int ms) {
    time_t t = static_cast<time_t>(epoch_s);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+0000", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
    return buf;
}

// One G1 young collection in unified form: a start line, `filler` detail lines and the pause line.
// The JVM pads the tags decoration; the cut's event-start test only knows unpadded tags.
std::string unified_gc(int64_t epoch_s, int id, int filler = 3, bool date = true, bool padded = true) {
    std::string d = date ? "[" + iso(epoch_s, 0) + "]" : "[" + std::to_string(epoch_s) + ".000s]";
    std::string start = padded ? "[gc,start    ]" : "[gc,start]", phases = padded ? "[gc,phases   ]" : "[gc,phases]",
                gc = padded ? "[gc          ]" : "[gc]";
    std::string out = d + "[info]" + start + " GC(" + std::to_string(id) + ") Pause Young (Normal) (G1 Evacuation Pause)\n";
    for (int i = 0; i < filler; ++i)
        out += d + "[info]" + phases + " GC(" + std::to_string(id) + ")   Evacuate Collection Set: 1.83ms\n";
    out += d + "[info]" + gc + " GC(" + std::to_string(id) + ") Pause Young (Normal) (G1 Evacuation Pause) 21M->1M(160M) 2.500ms\n";
    return out;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

const int64_t T0 = 1705314600;  // 2024-01-15T10:30:00Z

// Runs fn in a child process and gives its exit code; absent when it did not end in time (it is killed).
template <typename Fn>
std::optional<int> run_in_child(Fn fn, std::chrono::seconds limit) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(fn());
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
}

}  // namespace

TEST(ReadLogFile, TailOfALargeFileDropsThePartialFirstLine) {
    TempDir dir("gclog-read");
    const std::string path = dir / "big.log";
    const int64_t size = 200LL << 20;
    const int64_t tail_start = size - TAIL_READ_BYTES;
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, size), 0);  // sparse: reads as NUL bytes
        const std::string around = "partial line cut by the tail read\nFIRST WHOLE LINE\n";
        ASSERT_EQ(::pwrite(fd, around.data(), around.size(), tail_start - 10), static_cast<ssize_t>(around.size()));
        const std::string last = "\nLAST LINE\n";
        ASSERT_EQ(::pwrite(fd, last.data(), last.size(), size - last.size()), static_cast<ssize_t>(last.size()));
        ::close(fd);
    }
    ReadResult r = _read_log_file(NamedFile::direct(path));
    EXPECT_EQ(r.size, size);
    ASSERT_EQ(r.text.substr(0, 17), "FIRST WHOLE LINE\n");
    const size_t dropped = std::string("partial line cut by the tail read\n").size() - 10;
    EXPECT_EQ(r.text.size(), static_cast<size_t>(TAIL_READ_BYTES) - dropped);
    EXPECT_EQ(r.text.substr(r.text.size() - 10), "LAST LINE\n");

    // the scrape record reports the whole size
    auto s = scrape(0, path, 0, nullptr, dir / "store");
    EXPECT_EQ(s.size_bytes, size);
}

TEST(ReadLogFile, SmallAndMidSizedFilesAreReadWhole) {
    TempDir dir("gclog-read");
    std::string text = "first line\n" + std::string((20 << 20) - 22, 'x') + "\nlast line\n";
    write_file(dir / "mid.log", text);
    ReadResult r = _read_log_file(NamedFile::direct(dir / "mid.log"));
    EXPECT_EQ(r.text.size(), text.size());
    EXPECT_EQ(r.text.substr(0, 11), "first line\n");

    // undecodable bytes are dropped, valid multi-byte characters kept
    write_file(dir / "bytes.log", "a\xff\xfe" "b\xC3\xA9" "c\xE2\x82" "d\xED\xA0\x80" "e\xF0\x9F\x98\x80");
    r = _read_log_file(NamedFile::direct(dir / "bytes.log"));
    EXPECT_EQ(r.text, "ab\xC3\xA9" "cde\xF0\x9F\x98\x80");

    write_file(dir / "empty.log", "");
    EXPECT_TRUE(_read_log_file(NamedFile::direct(dir / "empty.log")).text.empty());
    EXPECT_TRUE(_read_log_file(NamedFile::direct(dir / "missing.log")).text.empty());
}

TEST(ReadLogFile, AFifoAtTheLogPathIsUnreadableAndNeverWaitedOn) {
    TempDir dir("gclog-read");
    const std::string fifo = dir / "gc.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    auto code = run_in_child(
        [&] {
            int bad = 0;
            if (!_read_log_file(NamedFile::direct(fifo)).text.empty()) bad |= 1;
            // the test process is its own target
            if (!_read_log_file(NamedFile::in_target(static_cast<int>(::getpid()), fifo)).text.empty()) bad |= 2;
            auto r = scrape(0, fifo, 5, nullptr, dir / "store");
            if (r.log_quality.issues != std::vector<std::string>{"GC log file is empty"}) bad |= 4;
            return bad;
        },
        std::chrono::seconds(20));
    ASSERT_TRUE(code) << "reading a FIFO hung";
    EXPECT_EQ(*code, 0);
}

TEST(Timestamps, LineAndIsoForms) {
    auto t = _parse_line_timestamp("[2024-01-15T10:30:00.123+0800][1.0s][info][gc] x\n", "unified");
    ASSERT_TRUE(t && !t->is_uptime && t->aware);
    EXPECT_EQ(t->micros, 1705285800123000);
    EXPECT_FALSE(_parse_line_timestamp("[1.234s][info][gc] x\n", "unified"));
    t = _parse_line_timestamp("2024-01-15T10:30:00.123+0800: 1.234: [GC (x)\n", "classic");
    ASSERT_TRUE(t && !t->is_uptime);
    t = _parse_line_timestamp("240.5: [GC (x)\n", "classic");
    ASSERT_TRUE(t && t->is_uptime);
    EXPECT_DOUBLE_EQ(t->uptime_s, 240.5);
    EXPECT_TRUE(_parse_line_timestamp("240.5: [GC (x)\n", "unknown"));
    EXPECT_FALSE(_parse_line_timestamp("Heap\n", "unknown"));

    for (auto [text, ok, aware] : std::vector<std::tuple<const char*, bool, bool>>{
             {"2024-01-15T10:30:00.123456+0000", true, true},
             {"2024-01-15T10:30:00.1", true, false},
             {"2024-01-15T10:30:00+0100", true, true},
             {"2024-01-15T10:30:00", true, false},
             {"2024-01-15T10:30:00.5+08:00", true, false},  // "+" form the strict forms do not take: cut off
             {"2024-01-15T10:30:00.5Z", true, false},
             {"2024-01-15T10:30:00.5-08:00", false, false},
             {"2024-02-30T10:30:00", false, false},
             {"1.5s", false, false}}) {
        auto r = _parse_iso_timestamp(text);
        EXPECT_EQ(r.has_value(), ok) << text;
        if (r) {
            EXPECT_EQ(r->aware, aware) << text;
        }
    }
}

TEST(TruncateByTime, DateStampedHourWithFiveMinuteWindow) {
    // one collection every 30 s over an hour; the last line is at T0 + 3600
    std::string text;
    for (int i = 0; i <= 120; ++i) text += unified_gc(T0 + i * 30, i);
    std::string_view cut = _truncate_by_time(text, 5, "unified");
    // lines older than T0+3300 are cut; the first kept event starts exactly at the cutoff
    EXPECT_EQ(cut.substr(0, cut.find('\n')),
              "[" + iso(T0 + 3300, 0) + "][info][gc,start    ] GC(110) Pause Young (Normal) (G1 Evacuation Pause)");
    EXPECT_TRUE(text.ends_with(cut));

    // a cut inside an event moves back to its start line: GC(1) begins before the cutoff and ends after it
    std::string mid = unified_gc(T0, 0, 3, true, false) + unified_gc(T0 + 50, 1, 3, true, false) +
                      unified_gc(T0 + 400, 2, 3, true, false);
    auto ls = lines_of(mid);
    std::string restamped;
    for (size_t i = 0; i < ls.size(); ++i) {
        std::string l = ls[i];
        if (i >= 7 && i <= 9) l.replace(1, 28, iso(T0 + 200, 0));
        restamped += l + "\n";
    }
    cut = _truncate_by_time(restamped, 5, "unified");  // reference T0+400, cutoff T0+100: line 6 is the last older one
    EXPECT_EQ(cut.substr(0, cut.find('\n')), ls[5]);  // GC(1)'s start line
    // the JVM's padded tags are not recognised as event starts: the cut stays at the line after the older one
    std::string padded_src = unified_gc(T0, 0) + unified_gc(T0 + 50, 1) + unified_gc(T0 + 400, 2);
    auto pl = lines_of(padded_src);
    std::string padded;
    for (size_t i = 0; i < pl.size(); ++i) {
        std::string l = pl[i];
        if (i >= 7 && i <= 9) l.replace(1, 28, iso(T0 + 200, 0));
        padded += l + "\n";
    }
    cut = _truncate_by_time(padded, 5, "unified");
    EXPECT_EQ(cut.substr(0, cut.find('\n')), lines_of(padded)[7]);

    // without a start line within 50 lines the cut stays at the line after the older one
    std::string no_start = "[" + iso(T0, 0) + "][info][gc,heap] old\n";
    for (int i = 0; i < 60; ++i) no_start += "[" + iso(T0 + 600, 0) + "][info][gc,heap] new " + std::to_string(i) + "\n";
    cut = _truncate_by_time(no_start, 5, "unified");
    EXPECT_EQ(cut.substr(0, cut.find('\n')), "[" + iso(T0 + 600, 0) + "][info][gc,heap] new 0");
}

// Lines of one second are read from the last parse of their decoration; an offset of its own
// makes a line another instant although its date and time read the same.
TEST(TruncateByTime, LinesOfOneSecondWithTheirOwnMillisecondsAndOffsets) {
    const std::string text = "[2026-01-01T10:00:00.100+0000][info][gc,start] GC(1) Pause Young (Normal)\n"
                             "[2026-01-01T10:00:00.400+0100][info][gc,start] GC(2) Pause Young (Normal)\n"
                             "[2026-01-01T10:00:00.500+0000][info][gc,start] GC(3) Pause Young (Normal)\n"
                             "[2026-01-01T10:00:00.360+0000][info][gc,phases] GC(3) Other 1.0ms\n"
                             "[2026-01-01T11:00:00.350+0000][info][gc,start] GC(4) Pause Young (Normal)\n";
    // the cutoff is 10:00:00.350 UTC: GC(2), 09:00:00.400 UTC, is the last older line
    std::string_view cut = _truncate_by_time(text, 60, "unified");
    EXPECT_EQ(cut.substr(0, cut.find('\n')), "[2026-01-01T10:00:00.500+0000][info][gc,start] GC(3) Pause Young (Normal)");
}

TEST(TruncateByTime, KeepsEverythingWhenNothingIsOlder) {
    std::string uptime_log;
    for (int i = 1; i <= 10; ++i)
        uptime_log += std::to_string(i * 24) + ".050: [GC (Allocation Failure) 1K->0K(2K), 0.01 secs]\n";
    uptime_log += "240.5: [GC (Allocation Failure) 1K->0K(2K), 0.01 secs]\n";
    EXPECT_EQ(_truncate_by_time(uptime_log, 5, "classic"), uptime_log);  // cutoff below zero

    std::string uptime_unified;
    for (int i = 0; i < 100; ++i) uptime_unified += unified_gc(i * 600, i, 1, false);
    EXPECT_EQ(_truncate_by_time(uptime_unified, 5, "unified"), uptime_unified);  // no line has a date-time

    EXPECT_EQ(_truncate_by_time("x\n", 0, "unified"), "x\n");
    // uptime logs are cut by uptime
    std::string long_uptime;
    for (int i = 0; i < 100; ++i) long_uptime += std::to_string(i * 60) + ".0: [GC (x) 1K->0K(2K), 0.01 secs]\n";
    std::string_view cut = _truncate_by_time(long_uptime, 5, "classic");
    EXPECT_EQ(cut.substr(0, cut.find('\n')), "5640.0: [GC (x) 1K->0K(2K), 0.01 secs]");
}

TEST(TruncateBySize, KeepsTheLastFiftyMegabytesFromAnEventStart) {
    std::string text;
    text.reserve(60 << 20);
    for (int i = 0; text.size() < (60u << 20); ++i) text += unified_gc(T0 + i, i, 20, true, false);
    std::string_view cut = _truncate_by_size(text);
    EXPECT_TRUE(text.ends_with(cut));
    EXPECT_GT(cut.size(), static_cast<size_t>(MAX_FILE_SIZE) - 4096);
    EXPECT_LT(cut.size(), static_cast<size_t>(MAX_FILE_SIZE) + 22 * 200);  // moved back by at most one event
    std::string_view first = cut.substr(0, cut.find('\n'));
    EXPECT_TRUE(first.find("[gc,start]") != std::string_view::npos || first.find("[gc] GC(") != std::string_view::npos)
        << first;

    EXPECT_EQ(_truncate_by_size("short\n"), "short\n");
    // not even the last line fits: the last line stays
    EXPECT_EQ(_truncate_by_size("aaaa\nbbbbbbbbbb\n", 8), "bbbbbbbbbb\n");
}

// JDK 9+ rotates the old gc.log away when the JVM starts: gc.log.0 may hold an earlier run's
// events from days ago. The window ends at the active file's last date-time for it too.
TEST(Rotation, ArchivesOfAnEarlierRunAreCutAtTheActiveFilesWindow) {
    TempDir dir("gclog-old-run");
    const std::string log = dir / "gc.log";
    const int64_t now = T0 + 2 * 86400;
    std::string active, archive, uptime_archive;
    for (int i = 0; i < 3; ++i) active += unified_gc(now - 240 + 60 * i, i);  // the last 5 minutes
    for (int i = 0; i < 4; ++i) archive += unified_gc(T0 + 60 * i, 100 + i);  // ended two days earlier
    for (int i = 0; i < 2; ++i) uptime_archive += unified_gc(7200 + 60 * i, 200 + i, 3, false);
    write_file(log, active);
    write_file(log + ".0", archive);

    auto r = scrape(0, log, 60, nullptr, dir / "store");
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.log_rotation.rotating_paths, std::vector<std::string>{log + ".0"});
    EXPECT_EQ(r.local_parsed->gc_events_count, 3);
    EXPECT_EQ(lines_of(read_file(*r.gc_events_file_path)).size(), 3u);

    // An archive partly inside the window keeps its part.
    std::string recent;
    for (int i = 0; i < 4; ++i) recent += unified_gc(now - 90 * 60 + 20 * 60 * i, 300 + i);  // -90, -70, -50, -30 min
    write_file(log + ".0", recent);
    EXPECT_EQ(scrape(0, log, 60, nullptr, dir / "store").local_parsed->gc_events_count, 3 + 2);

    // Uptime stamps in the archive give no date-time to compare: cut from its own last stamp.
    write_file(log + ".0", uptime_archive);
    EXPECT_EQ(scrape(0, log, 60, nullptr, dir / "store").local_parsed->gc_events_count, 3 + 2);
    // A window of 0 cuts nothing.
    write_file(log + ".0", archive);
    EXPECT_EQ(scrape(0, log, 0, nullptr, dir / "store").local_parsed->gc_events_count, 3 + 4);

    EXPECT_EQ(_truncate_by_time(archive, 60, "unified", (T0 + 86400) * int64_t{1000000}), "");
    EXPECT_EQ(_datetime_reference(archive, "unified"), (T0 + 180) * int64_t{1000000});
    EXPECT_EQ(_datetime_reference(uptime_archive, "unified"), std::nullopt);
}

TEST(FindEventStart, ClampsAndSearchesBackFiftyLines) {
    std::string text = "[0.1s][info][gc,start] GC(0) Pause Young\n";
    for (int i = 0; i < 49; ++i) text += "detail\n";
    EXPECT_EQ(_find_event_start(text, text.size(), "unified"), 0u);  // the last line is 49 lines after the start
    std::string more = text + "detail\n";
    size_t last = more.size() - 7;
    EXPECT_EQ(_find_event_start(more, more.size(), "unified"), last);  // 50 lines back is too far
    EXPECT_EQ(_find_event_start("1.0: [GC (x)\nrest\n", 13, "classic"), 0u);
    EXPECT_EQ(_find_event_start("1.0: [GC (x)\nrest\n", 13, "unified"), 13u);
}

TEST(Rotation, NumberedFilesAndJdk8ActiveFile) {
    TempDir dir("gclog-rot");
    const std::string log = dir / "gc.log";
    // the configured file is missing; JDK 8 writes gc.log.<N>.current
    write_file(log + ".3.current", "[0.1s][info][gc] GC(0) Pause Young (Normal) (G1 Evacuation Pause) 2M->1M(4M) 1.0ms\n");
    write_file(log + ".5.current", "[0.1s][info][gc] GC(0) Pause Young (Normal) (G1 Evacuation Pause) 2M->1M(4M) 5.0ms\n");
    for (int n = 0; n <= 4; ++n) {
        // gc.log.2 holds no events; the others one each
        write_file(log + "." + std::to_string(n),
                   n == 2 ? "[0.1s][info][gc] Using G1\n"
                          : "[0.2s][info][gc] GC(1) Pause Full (System.gc()) 9M->1M(9M) " + std::to_string(10 + n) + ".0ms\n");
    }
    auto resolved = _resolve_readable_path(0, log);
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->path, log + ".5.current");

    auto r = scrape(0, log, 1440, nullptr, dir / "store");
    EXPECT_EQ(r.path, log);
    EXPECT_TRUE(r.log_rotation.detected);
    EXPECT_EQ(r.log_rotation.rotation_type, "jdk_numbered");
    EXPECT_EQ(r.log_rotation.rotating_paths,
              (std::vector<std::string>{log + ".0", log + ".1", log + ".2", log + ".3", log + ".4"}));
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 5);  // the active file and four rotated ones
    EXPECT_EQ(r.local_parsed->young_gc_count, 1);
    EXPECT_EQ(r.local_parsed->full_gc_count, 4);
    EXPECT_DOUBLE_EQ(r.local_parsed->total_pause_ms, 5.0 + 10 + 11 + 13 + 14);
    EXPECT_DOUBLE_EQ(r.local_parsed->max_pause_ms, 14.0);
    EXPECT_DOUBLE_EQ(r.local_parsed->avg_pause_ms, 10.6);
    EXPECT_EQ(lines_of(read_file(*r.gc_events_file_path)).size(), 5u);

    // a gap ends the numbered list
    TempDir gap("gclog-rot");
    write_file(gap / "gc.log", "x\n");
    write_file(gap / "gc.log.0", "x\n");
    write_file(gap / "gc.log.2", "x\n");
    auto rot = detect_log_rotation(gap / "gc.log", "/container/logs/gc.log");
    EXPECT_EQ(rot.rotating_paths, std::vector<std::string>{"/container/logs/gc.log.0"});
    EXPECT_FALSE(detect_log_rotation(gap / "other.log", "other.log").detected);
    EXPECT_FALSE(detect_log_rotation("gc.log", "gc.log").detected);  // no directory part
}

TEST(Scrape, MissingEmptyAndUnsupportedLogs) {
    TempDir dir("gclog-scrape");
    auto r = scrape(0, dir / "nope.log", 5, nullptr, dir / "store");
    EXPECT_FALSE(r.log_quality.sufficient);
    EXPECT_EQ(r.log_quality.issues, std::vector<std::string>{"GC log file not found"});
    EXPECT_EQ(r.to_json()["local_parsed"].dump(), "{}");
    EXPECT_FALSE(r.gc_events_file_path);

    write_file(dir / "empty.log", "");
    r = scrape(0, dir / "empty.log", 5, nullptr, dir / "store");
    EXPECT_EQ(r.log_quality.issues, std::vector<std::string>{"GC log file is empty"});
    EXPECT_EQ(r.size_bytes, 0);

    write_file(dir / "eps.log", "[0.01s][info][gc] Using Epsilon\n[0.02s][info][gc,init] Heap: 64M\n");
    r = scrape(0, dir / "eps.log", 5, nullptr, dir / "store");
    EXPECT_EQ(r.gc_type_hint, "Epsilon");
    EXPECT_EQ(r.support_warning, "Epsilon GC is not supported by ZEV analyzer");
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->parsing_quality, "no_events");
    EXPECT_EQ(read_file(dir / "store/gc_events.jsonl"), "");

    // an events file that cannot be created ends the streaming as "failed"; the record stays whole
    write_file(dir / "g1.log", unified_gc(T0, 0));
    ASSERT_EQ(::mkdir((dir / "blocked").c_str(), 0755), 0);
    write_file(dir / "blocked/gc_events.jsonl/inside", "x");
    r = scrape(0, dir / "g1.log", 5, nullptr, dir / "blocked");
    EXPECT_EQ(r.local_parsed->parsing_quality, "failed");
    EXPECT_EQ(r.gc_type_hint, "G1");
    EXPECT_TRUE(r.log_quality.sufficient);

    auto doc = r.to_json(false);
    EXPECT_FALSE(doc.contains("local_file_path"));
    EXPECT_FALSE(doc.contains("gc_events_file_path"));
    r.dynamic_enabled = true;
    r.enabled_at_ms = 1700000000000;
    EXPECT_EQ(r.to_json().back(), 1700000000000);
}

TEST(Scrape, EventsFileIsJsonLinesAndTheCutCopyIsKept) {
    TempDir dir("gclog-scrape");
    std::string text;
    for (int i = 0; i <= 120; ++i) text += unified_gc(T0 + i * 30, i);
    write_file(dir / "gc.log", text);
    auto r = scrape(0, dir / "gc.log", 5, nullptr, dir / "store", true);
    EXPECT_EQ(r.format_hint, "unified");
    EXPECT_TRUE(r.truncated);
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 11);  // GC(110) .. GC(120)
    EXPECT_EQ(r.local_parsed->last_event_timestamp, (T0 + 3600) * 1000);
    auto lines = lines_of(read_file(dir / "store/gc_events.jsonl"));
    ASSERT_EQ(lines.size(), 11u);
    for (const auto& l : lines) {
        auto j = nlohmann::ordered_json::parse(l);
        EXPECT_EQ(j.begin().key(), "timestamp_ms");
        EXPECT_EQ(j["pause_ms"], 2.5);
    }
    ASSERT_TRUE(r.local_file_path);
    EXPECT_EQ(*r.local_file_path, dir / "store/gc_log_truncated.log");
    EXPECT_TRUE(text.ends_with(read_file(*r.local_file_path)));
}

TEST(StoreDirectory, NeverFollowsLinksOfOthers) {
    TempDir dir("gclog-store");
    write_file(dir / "victim", "keep me");
    write_file(dir / "gc.log", unified_gc(T0, 0));
    ASSERT_EQ(::mkdir((dir / "store").c_str(), 0755), 0);
    // a planted link in place of the events file is replaced, not written through
    ASSERT_EQ(::symlink((dir / "victim").c_str(), (dir / "store/gc_events.jsonl").c_str()), 0);
    auto r = scrape(0, dir / "gc.log", 5, nullptr, dir / "store");
    EXPECT_EQ(read_file(dir / "victim"), "keep me");
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "store/gc_events.jsonl").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(r.local_parsed->gc_events_count, 1);

    // a directory link that belongs to another user is refused
    ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "planted").c_str()), 0);
    ASSERT_EQ(::lchown((dir / "planted").c_str(), 65534, 65534), 0);
    EXPECT_THROW(scrape(0, dir / "gc.log", 5, nullptr, dir / "planted/teskel/1"), std::runtime_error);
    EXPECT_FALSE(std::ifstream(dir / "elsewhere/teskel/1/gc_events.jsonl").good());
    // our own link is fine
    ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "mine").c_str()), 0);
    EXPECT_NO_THROW(common::open_store_dir(dir / "mine/teskel/2"));
    // a world-writable directory without the sticky bit is refused
    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0777), 0);
    EXPECT_THROW(common::open_store_dir(dir / "open"), std::runtime_error);

    // the same holds for every directory on the way, before anything is made inside it
    struct stat made {};
    ASSERT_EQ(::mkdir((dir / "theirs").c_str(), 0755), 0);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_THROW(common::open_store_dir(dir / "theirs/teskel/1"), std::runtime_error);
    EXPECT_NE(::lstat((dir / "theirs/teskel").c_str(), &made), 0);
    ASSERT_EQ(::mkdir((dir / "shared").c_str(), 0775), 0);
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 0775), 0);
    EXPECT_THROW(common::open_store_dir(dir / "shared/teskel"), std::runtime_error);
    EXPECT_NE(::lstat((dir / "shared/teskel").c_str(), &made), 0);
}

TEST(TargetFiles, HostViewOfTheTargetRoot) {
    // the test process is its own target: its root is the host root
    TempDir dir("gclog-target");
    write_file(dir / "gc.log", unified_gc(T0, 0));
    const int pid = static_cast<int>(::getpid());
    NamedFile f = NamedFile::in_target(pid, dir / "gc.log");
    EXPECT_EQ(f.path, "/proc/" + std::to_string(pid) + "/root" + (dir / "gc.log"));
    EXPECT_GT(f.size(), 0);
    EXPECT_EQ(_read_log_file(f).text, unified_gc(T0, 0));
    EXPECT_FALSE(NamedFile::in_target(pid, "relative.log").exists());
    auto r = scrape(pid, dir / "gc.log", 5, nullptr, dir / "store");
    EXPECT_EQ(r.local_parsed->gc_events_count, 1);
}

// A host JVM of uid 65534 logs to <dir>/u/gc.log; its user plants archives beside it that lead to
// root's private file, whose lines look like GC log lines. Every file the target names or that its
// log's rotation implies goes through the one open the active file gets (no link followed, a
// regular file of the target's user), so nothing of root's file is merged; the user's own real
// archive is.
TEST(TargetNamedFiles, RotatedArchivesGetTheActiveFilesOpen) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is missing";
    constexpr uid_t USER = 65534;
    auto jvm = testsupport::ChildProcess::spawn(
        {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sh", "-c", "echo READY; exec sleep 60"});
    ASSERT_TRUE(jvm.wait_for_line("READY"));
    const int pid = jvm.pid();
    const std::string secret_line = "[0.1s][info][gc] GC(7) Pause Full (System.gc()) 9M->1M(9M) 77.7ms\n";
    const std::string own_line = "[0.2s][info][gc] GC(8) Pause Full (System.gc()) 9M->1M(9M) 12.5ms\n";
    const std::string active = "[0.5s][info][gc] GC(9) Pause Full (System.gc()) 9M->1M(9M) 10.0ms\n";
    auto own = [&](const std::string& p) { ASSERT_EQ(::lchown(p.c_str(), USER, USER), 0); };
    struct Case {
        const char* name;
        std::function<void(const std::string& u, const std::string& secret)> plant;
        int events;  // 0: the active file itself is refused
        bool rotation;
    };
    const std::vector<Case> cases = {
        {"archive a link to root's file",
         [&](const std::string& u, const std::string& s) {
             fs::create_symlink(s, u + "/gc.log.0");
             own(u + "/gc.log.0");
         },
         1, false},
        {"archive a hard link of root's file",
         [&](const std::string& u, const std::string& s) { ASSERT_EQ(::link(s.c_str(), (u + "/gc.log.0").c_str()), 0); },
         1, false},
        {"archive a FIFO of the user",
         [&](const std::string& u, const std::string&) {
             ASSERT_EQ(::mkfifo((u + "/gc.log.0").c_str(), 0644), 0);
             own(u + "/gc.log.0");
         },
         1, false},
        {"second archive a link after a real one",
         [&](const std::string& u, const std::string& s) {
             write_file(u + "/gc.log.0", own_line);
             own(u + "/gc.log.0");
             fs::create_symlink(s, u + "/gc.log.1");
             own(u + "/gc.log.1");
         },
         2, true},
        {"active file a link to root's file",
         [&](const std::string& u, const std::string& s) {
             fs::remove(u + "/gc.log");
             fs::create_symlink(s, u + "/gc.log");
             own(u + "/gc.log");
         },
         0, false},
        {"the user's own archive", [&](const std::string& u, const std::string&) {
             write_file(u + "/gc.log.0", own_line);
             own(u + "/gc.log.0");
         },
         2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("gclog-host-user");
        const std::string u = dir / "u", secret = dir / "secret.log";
        write_file(secret, secret_line + secret_line + secret_line);
        ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
        write_file(u + "/gc.log", active);
        own(u);
        own(u + "/gc.log");
        c.plant(u, secret);
        auto r = scrape(pid, u + "/gc.log", 5, nullptr, dir / "store");
        if (c.events == 0) {
            EXPECT_EQ(r.log_quality.issues, std::vector<std::string>{"GC log file does not belong to the target's user"});
            EXPECT_FALSE(fs::exists(dir / "store"));
            continue;
        }
        ASSERT_TRUE(r.local_parsed);
        EXPECT_EQ(r.local_parsed->gc_events_count, c.events);
        EXPECT_EQ(r.log_rotation.detected, c.rotation);
        for (const auto& p : r.log_rotation.rotating_paths) EXPECT_EQ(p, u + "/gc.log.0");
        EXPECT_EQ(read_file(dir / "store/gc_events.jsonl").find("77.7"), std::string::npos);
    }
}
