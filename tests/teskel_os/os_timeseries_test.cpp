// The OS metrics series: the sampling loop's timing and failures, and the streamed file over
// fixture cgroup trees.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "teskel/window/os_timeseries.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using namespace teskel;

namespace {

// The fixture paths spell this number out as proc/4343, so the two must change together.
constexpr int PID = 4343;

// Paths are relative to root, which keeps the fixtures away from the machine's real /proc and
// /sys.
void build(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [path, text] : files) testsupport::write_file(root + "/" + path, text);
}

// A clock that moves only when the loop waits or a sample says it took time; a wait ends at
// once, without moving it, when a stop was requested.
struct FakeClock {
    // Starts at the clock's epoch, so seconds() reads 0 at the beginning of each test.
    LoopClock::TimePoint now{};
    std::vector<double> waits;  // the time each wait was until

    static double to_seconds(LoopClock::TimePoint t) {
        return std::chrono::duration<double>(t.time_since_epoch()).count();
    }
    double seconds() const { return to_seconds(now); }
    // The cast truncates to the clock's own tick, so sums of steps such as 0.3 may be off by a
    // tiny amount; the end time is therefore compared with a tolerance where such steps add up.
    void advance(double s) {
        now += std::chrono::duration_cast<LoopClock::TimePoint::duration>(std::chrono::duration<double>(s));
    }
    // Both lambdas point back to this object, which must outlive the returned clock. The wait
    // answers true when it was cut short by a stop and false when it ran to its end.
    LoopClock clock() {
        return {[this] { return now; },
                [this](LoopClock::TimePoint until, const common::StopRequests* stop) {
                    // Checked before the wait is recorded, so waits holds only those that ran to
                    // the end.
                    if (stop && stop->requested()) return true;
                    waits.push_back(to_seconds(until));
                    // A deadline already in the past must not turn the clock back.
                    now = std::max(now, until);
                    return false;
                }};
    }
};

// Keeps each error report as stage, message and detail. A missing detail becomes "(none)", which
// tells it apart from an empty one. The callback refers to this object and must not outlive it.
struct Recorded {
    std::vector<std::tuple<std::string, std::string, std::string>> calls;
    teskel::ErrorCallback callback() {
        return [this](const std::string& s, const std::string& m, const std::optional<std::string>& f) {
            calls.emplace_back(s, m, f.value_or("(none)"));
        };
    }
};

}  // namespace

// Key order and number form are fixed: whole doubles keep their ".0", the byte count has no
// decimal point, and -1.0 is written like an ordinary value.
TEST(OsTimeseries, LineForm) {
    CgroupSample s{1734300000.5, 0.0, -1.0, 42};
    EXPECT_EQ(os_metrics_line(s),
              R"({"t":1734300000.5,"cpu_throttle_ms":0.0,"psi_memory_some":-1.0,"cgroup_mem_used_bytes":42})");
    s = {1734300000.25, 2.5, 1.25, 1073741824};
    EXPECT_EQ(os_metrics_line(s),
              R"({"t":1734300000.25,"cpu_throttle_ms":2.5,"psi_memory_some":1.25,"cgroup_mem_used_bytes":1073741824})");
}

TEST(OsTimeseries, SamplesStartEveryIntervalAndNeverAfterTheEnd) {
    FakeClock fake;
    std::vector<double> starts;
    // A window of 1.0 s at an interval of 0.25 s. Both are exact in binary, so the start times can
    // be compared without a tolerance.
    auto samples = collect_os_timeseries(
        1.0, 0.25,
        [&] {
            starts.push_back(fake.seconds());
            return CgroupSample{};
        },
        nullptr, fake.clock());
    EXPECT_EQ(samples.size(), 4u);
    EXPECT_EQ(starts, (std::vector<double>{0, 0.25, 0.5, 0.75}));
    // The last wait ends at the window's end, not an interval after it.
    EXPECT_EQ(fake.waits.back(), 1.0);
    EXPECT_EQ(fake.seconds(), 1.0);
}

TEST(OsTimeseries, SlowSampleIsFollowedAtOnceAndAFailedOneIsLeftOut) {
    FakeClock fake;
    std::vector<double> starts;
    int calls = 0;
    auto samples = collect_os_timeseries(
        1.0, 0.2,
        [&] {
            starts.push_back(fake.seconds());
            // The loop swallows the exception and goes on. The clock has not moved in this call,
            // so the next start still lies a full interval after this one.
            if (++calls == 2) throw std::runtime_error("cgroup gone");
            fake.advance(0.3);
            return CgroupSample{};
        },
        nullptr, fake.clock());
    // 0.0 (slow), 0.3 (fails at once, waits to 0.5), 0.5 (slow), 0.8 (slow), ends at 1.1: no wait
    // after a sample longer than the interval, and a sample under way is not cut off.
    EXPECT_EQ(starts, (std::vector<double>{0, 0.3, 0.5, 0.8}));
    // Four starts but three samples: the failed call leaves no placeholder behind.
    EXPECT_EQ(samples.size(), 3u);
    EXPECT_NEAR(fake.seconds(), 1.1, 1e-9);

    // An empty function is refused at once. The inner handler checks the text and throws again,
    // since EXPECT_THROW has to see the exception itself.
    EXPECT_THROW(
        try { collect_os_timeseries(1.0, 0.2, {}); } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "sample_func is required (pass a closure with pid)");
            throw;
        },
        std::invalid_argument);
}

TEST(OsTimeseries, StopRequestEndsTheSeries) {
    // The sample during which the stop arrives is still kept. A stop in sample 1 gives one sample
    // at time 0; in sample 2, one full wait to 5 s and two samples. A stop before the window gives
    // none.
    for (int stop_in_sample : {0, 1, 2}) {  // 0: requested before the window
        SCOPED_TRACE(stop_in_sample);
        FakeClock fake;
        common::StopRequests stop;
        if (stop_in_sample == 0) stop.add(SIGTERM);
        int calls = 0;
        auto samples = collect_os_timeseries(
            60, 5,
            [&] {
                // With stop_in_sample 0 this never matches, because calls is at least 1 here.
                if (++calls == stop_in_sample) stop.add(SIGINT);
                return CgroupSample{};
            },
            &stop, fake.clock());
        EXPECT_EQ(samples.size(), static_cast<size_t>(stop_in_sample));
        EXPECT_EQ(fake.seconds(), stop_in_sample == 2 ? 5.0 : 0.0);
    }
}

TEST(OsTimeseries, StreamsOneLinePerSample) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        // The expected numbers as JSON text. The 2500 microseconds of throttled_usec become 2.5
        // ms; the v1 tree has no pressure file and shows -1.0.
        std::string throttle, psi, used;
    } cases[] = {
        {"v2",
         {{"proc/4343/cgroup", "0::/kubepods/pod1/c1\n"},
          {"sys/fs/cgroup/cgroup.controllers", ""},
          {"sys/fs/cgroup/kubepods/pod1/c1/cpu.stat", "throttled_usec 2500\n"},
          {"sys/fs/cgroup/kubepods/pod1/c1/memory.current", "777\n"},
          {"sys/fs/cgroup/kubepods/pod1/c1/memory.pressure", "some avg10=0.50 avg60=0.00 avg300=0.00 total=1\n"}},
         "2.5", "0.5", "777"},
        {"v1",
         {{"proc/4343/cgroup", "4:memory:/docker/a\n3:cpu,cpuacct:/docker/a\n"},
          {"sys/fs/cgroup/cpu/docker/a/cpu.stat", "throttled_time 0\n"},
          {"sys/fs/cgroup/memory/docker/a/memory.usage_in_bytes", "888\n"}},
         "0.0", "-1.0", "888"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("teskel-series");
        build(dir / "host", c.files);
        const std::string out = dir / "store/4343/os_metrics.jsonl";
        // Old content must be gone afterwards: a run replaces the file instead of appending to it.
        testsupport::write_file(out, "an earlier run\n");
        Recorded errors;
        FakeClock fake;
        // 0.6 s at 0.2 s gives samples at 0, 0.2 and 0.4. The fake clock drives only the loop; the
        // "t" in each line still comes from the real wall clock.
        collect_os_timeseries_streaming(PID, out, 0.6, 0.2, errors.callback(), dir / "host", nullptr, fake.clock());
        EXPECT_TRUE(errors.calls.empty());

        const std::string text = testsupport::read_file(out);
        auto lines = common::split_lines(text);
        ASSERT_EQ(lines.size(), 4u) << text;  // three lines and the empty piece after the last newline
        EXPECT_EQ(lines.back(), "");
        double last_t = 0;
        for (size_t i = 0; i < 3; ++i) {
            const std::string line(lines[i]);
            // Everything after "t" is compared literally, since the time is the only part that
            // differs from run to run.
            const std::string want_tail = ",\"cpu_throttle_ms\":" + c.throttle + ",\"psi_memory_some\":" + c.psi +
                                          ",\"cgroup_mem_used_bytes\":" + c.used + "}";
            EXPECT_TRUE(line.starts_with("{\"t\":")) << line;
            EXPECT_TRUE(line.ends_with(want_tail)) << line;
            const double t = nlohmann::json::parse(line)["t"].get<double>();
            // Equal times are allowed, because without real waiting the samples follow each other
            // almost at once.
            EXPECT_GE(t, last_t);
            EXPECT_GT(t, 1.7e9);  // seconds of the wall clock
            last_t = t;
        }
    }
}

// In both cases the call returns before its first wait, creates not even the directory and reports
// no error: having nothing to measure is not a failure.
TEST(OsTimeseries, NothingWrittenOutsideAContainerOrWithoutCgroup) {
    const char* const cgroup_files[] = {
        "0::/user.slice/session-2.scope\n",  // a host process
        "1:name=systemd:/docker/abc\n",      // a container whose cgroup cannot be read
    };
    for (const char* cgroup : cgroup_files) {
        SCOPED_TRACE(cgroup);
        testsupport::TempDir dir("teskel-series");
        build(dir / "host", {{"proc/4343/cgroup", cgroup}, {"sys/fs/cgroup/cgroup.controllers", ""}});
        Recorded errors;
        FakeClock fake;
        collect_os_timeseries_streaming(PID, dir / "store/os_metrics.jsonl", 5, 1, errors.callback(), dir / "host",
                                        nullptr, fake.clock());
        EXPECT_EQ(fake.waits, std::vector<double>{}) << "waited out the window";
        EXPECT_FALSE(fs::exists(dir / "store"));
        EXPECT_TRUE(errors.calls.empty());
    }
}

TEST(OsTimeseries, FileTroubleIsReportedThroughTheCallback) {
    testsupport::TempDir dir("teskel-series");
    build(dir / "host", {{"proc/4343/cgroup", "3:cpu:/docker/a\n"}});
    // A regular file stands where the output's directory would have to be, so the file cannot be
    // opened.
    testsupport::write_file(dir / "store/not-a-dir", "x");
    Recorded errors;
    FakeClock fake;
    collect_os_timeseries_streaming(PID, dir / "store/not-a-dir/os_metrics.jsonl", 0.2, 0.1, errors.callback(),
                                    dir / "host", nullptr, fake.clock());
    // One report for the whole series, although the window had room for two samples.
    ASSERT_EQ(errors.calls.size(), 1u);
    EXPECT_EQ(std::get<0>(errors.calls[0]), "os_timeseries");
    EXPECT_EQ(std::get<1>(errors.calls[0]), "streaming failed");
    EXPECT_NE(std::get<2>(errors.calls[0]).find("not-a-dir"), std::string::npos);

    // A link planted where the file goes is replaced, not followed.
    fs::create_directories(dir / "store2");
    // Its content shows afterwards whether anything was written through the link.
    testsupport::write_file(dir / "victim", "keep me\n");
    fs::create_symlink(dir / "victim", dir / "store2/os_metrics.jsonl");
    collect_os_timeseries_streaming(PID, dir / "store2/os_metrics.jsonl", 0.1, 0.1, errors.callback(), dir / "host",
                                    nullptr, fake.clock());
    // The recorder is shared with the failing run above, so a count still at 1 means that this run
    // reported nothing.
    EXPECT_EQ(errors.calls.size(), 1u);
    EXPECT_EQ(testsupport::read_file(dir / "victim"), "keep me\n");
    EXPECT_FALSE(fs::is_symlink(dir / "store2/os_metrics.jsonl"));
    // A window as long as the interval holds one sample: one line, plus the empty piece after its
    // newline.
    EXPECT_EQ(common::split_lines(testsupport::read_file(dir / "store2/os_metrics.jsonl")).size(), 2u);
}
