// A JVM in a real cgroup whose name marks a container, with a one-core quota and a memory limit,
// burning two threads' worth of CPU: the OS context sees the quota and limit, and the streamed
// series shows the throttling grow.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/text.h"
#include "teskel/probe/os_context.h"
#include "teskel/window/os_timeseries.h"
#include "tests/teskel_os/test_cgroup.h"
#include "testing/support/test_support.h"

using namespace teskel;

namespace {
// 1 GiB, a whole number of memory pages, so the kernel hands the limit back unrounded and it can
// be compared exactly.
constexpr int64_t MEMORY_LIMIT = 1073741824;
}

TEST(LiveCgroup, ContextAndSeriesOfAThrottledJvm) {
    if (auto why = testcgroup::KubepodsCgroup::unavailable()) GTEST_SKIP() << *why;
    // A quota of 100000 is expected back as 1.0 core. The cgroup is declared before the JVM and so
    // destroyed after it; a cgroup that still holds processes cannot be removed.
    testcgroup::KubepodsCgroup cgroup(100000, MEMORY_LIMIT);
    auto jvm = cgroup.spawn_inside({testsupport::java_bin(), "-Xmx128m", "-cp", testsupport::sample_classes_dir(),
                                    "Sample", "--burn", "2", "--exit-after", "120"});
    ASSERT_TRUE(jvm.wait_for_line("READY")) << jvm.output();

    const OsContext ctx = collect(jvm.pid());
    EXPECT_TRUE(ctx.is_container);
    EXPECT_EQ(ctx.cgroup_v, cgroup.version());
    EXPECT_DOUBLE_EQ(ctx.cgroup_cpu_quota, 1.0);
    EXPECT_EQ(ctx.cgroup_mem_limit, MEMORY_LIMIT);
    EXPECT_GE(ctx.host_cpu_count, 1);
    EXPECT_GT(ctx.host_mem_total_kb, 0);

    testsupport::TempDir store("teskel-live-series");
    const std::string out = store / "os_metrics.jsonl";
    std::vector<std::string> errors;
    // Four seconds at an interval of one: samples start at 0, 1, 2 and 3, none at 4, hence the
    // four lines below.
    collect_os_timeseries_streaming(
        jvm.pid(), out, 4, 1,
        [&](const std::string& s, const std::string& m, const std::optional<std::string>& f) {
            errors.push_back(s + ": " + m + ": " + f.value_or(""));
        });
    // The message is built only when the check fails, so front() is never called on an empty
    // vector.
    EXPECT_TRUE(errors.empty()) << errors.front();

    const std::string text = testsupport::read_file(out);
    SCOPED_TRACE(text);
    std::vector<nlohmann::json> lines;
    for (auto line : common::split_lines(text))
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 1; i < lines.size(); ++i) {
        EXPECT_NEAR(lines[i]["t"].get<double>() - lines[i - 1]["t"].get<double>(), 1.0, 0.3);
        EXPECT_GT(lines[i]["cgroup_mem_used_bytes"].get<int64_t>(), 0);
    }
    // Two busy threads under a one-core quota keep being throttled, so the running total must have
    // grown between first and last sample.
    EXPECT_GT(lines.back()["cpu_throttle_ms"].get<double>(), lines.front()["cpu_throttle_ms"].get<double>());
    // The pressure files belong to cgroup v2; under v1 the figure stays at -1.
    if (cgroup.version() == "v1") {
        EXPECT_EQ(lines.front()["psi_memory_some"].get<double>(), -1.0);
    }
}
