// The shared cgroup reader: the table of host layouts, and the control-file parsers where the
// tools' old copies differed.

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "common/cgroup.h"
#include "tests/common/cgroup_layouts.h"
#include "testing/support/test_support.h"

using namespace common;
using namespace cgroup_layouts;

TEST(CgroupReader, FixtureHosts) {
    for (const auto& c : layouts()) {
        SCOPED_TRACE(c.name);
        // A fresh directory per row: a cgroup.controllers file left by an earlier row would turn a
        // later v1 host into v2.
        testsupport::TempDir dir("cgroup-reader");
        const std::string root = dir.path();
        build(root, c.files);

        const ProcessCgroups found = find_process_cgroups(PID, root);
        EXPECT_EQ(to_string(found.version), c.version);
        EXPECT_EQ(found.unified, under(root, c.unified));
        EXPECT_EQ(found.v1_cpu, under(root, c.v1_cpu));
        EXPECT_EQ(found.v1_memory, under(root, c.v1_memory));

        if (c.cpu_limit_fails) {
            EXPECT_THROW(read_cpu_limit(found), std::runtime_error);
            // There is no limit to compare after the throw, but the remaining rows must still run.
            continue;
        }
        const auto limit = read_cpu_limit(found);
        // This has to be fatal, because the lines below dereference the expected limit whenever
        // one was read.
        ASSERT_EQ(limit.has_value(), c.cpu_limit.has_value());
        if (limit) {
            EXPECT_EQ(limit->quota_us, c.cpu_limit->first);
            EXPECT_EQ(limit->period_us, c.cpu_limit->second);
        }
    }
}

// A quota or period of zero or less means no limit, whereas text that is not a number is an error.
TEST(CgroupReader, CpuLimitFiles) {
    struct Case {
        const char* text;
        std::optional<std::pair<int64_t, int64_t>> limit;
    } cases[] = {
        {"max 100000\n", std::nullopt},
        {"max", std::nullopt},
        {"150000 100000\n", {{150000, 100000}}},
        {"50000", {{50000, 100000}}},  // the kernel's default period
        {"0 100000", std::nullopt},
        {"-1 100000", std::nullopt},
        {"100000 0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto limit = parse_cpu_max(c.text);
        ASSERT_EQ(limit.has_value(), c.limit.has_value()) << c.text;
        if (limit) EXPECT_EQ(std::make_pair(limit->quota_us, limit->period_us), *c.limit) << c.text;
    }
    // Empty text is an error too, not "no limit", and a bad period throws even behind a good
    // quota.
    for (const char* bad : {"", "  \n", "lots 100000", "100000 often", "1.5 100000"})
        EXPECT_THROW(parse_cpu_max(bad), std::runtime_error) << bad;

    EXPECT_FALSE(parse_cfs_quota("-1\n", "100000\n"));
    EXPECT_DOUBLE_EQ(parse_cfs_quota("250000\n", "100000\n")->cores(), 2.5);
    // A zero period gives no limit, so cores() never has to divide by it.
    EXPECT_FALSE(parse_cfs_quota("250000", "0"));
    EXPECT_THROW(parse_cfs_quota("x", "100000"), std::runtime_error);
}

TEST(CgroupReader, KeyedFilesMatchWholeKeys) {
    // The longer key stands before the wanted one, so a prefix match would return "1" instead of
    // "2500".
    const char* stat = "usage_usec 9000\nthrottled_usec_total 1\nthrottled_usec 2500\nlonely\n\nnr 1 2\n";
    EXPECT_EQ(keyed_value(stat, "throttled_usec"), "2500");
    EXPECT_EQ(keyed_value(stat, "lonely"), "");
    // The value is the first word after the key; the 2 is dropped.
    EXPECT_EQ(keyed_value(stat, "nr"), "1");
    EXPECT_FALSE(keyed_value(stat, "throttled"));
    // Six lines, of which the blank one is not counted.
    EXPECT_EQ(parse_keyed_lines(stat).size(), 5u);
}

TEST(CgroupReader, MemoryFilesAndPressure) {
    testsupport::TempDir dir("cgroup-reader");
    testsupport::write_file(dir / "memory.max", "max\n");
    testsupport::write_file(dir / "memory.limit_in_bytes", "max\n");
    // The flag picks the file: false reads v2's memory.max, true v1's memory.limit_in_bytes.
    EXPECT_EQ(read_memory_limit(dir.path(), false), std::nullopt);
    // "max" is v2's word only.
    EXPECT_THROW(read_memory_limit(dir.path(), true), std::runtime_error);
    try {
        read_memory_usage(dir.path(), false);  // no memory.current
        FAIL();
    } catch (const std::runtime_error& e) {
        // The message must name the full path of the file that could not be read.
        EXPECT_NE(std::string(e.what()).find(dir / "memory.current"), std::string::npos) << e.what();
    }

    EXPECT_EQ(parse_pressure_some_avg10("full avg10=3.00\nsome avg10=0.25 avg60=1.00\n"), 0.25);
    // A "some" line without avg10 does not end the search; the next one supplies 7.5.
    EXPECT_EQ(parse_pressure_some_avg10("some total=5\nsome avg10=7.5\n"), 7.5);
    EXPECT_EQ(parse_pressure_some_avg10("full avg10=3.00\n"), std::nullopt);
    EXPECT_THROW(parse_pressure_some_avg10("some avg10=1.2.3\n"), std::runtime_error);
    // No memory.pressure file was written: unlike missing usage, missing pressure is no error.
    EXPECT_EQ(read_memory_pressure_some_avg10(dir.path()), std::nullopt);
}

// Paths that come from elsewhere (the pod library's) follow the same hybrid rule.
TEST(CgroupReader, ControllerMountsByHostLayout) {
    testsupport::TempDir dir("cgroup-reader");
    const std::string root = dir.path() + "/";  // a trailing slash changes nothing
    EXPECT_EQ(cgroup_mount(root, "memory"), dir / "sys/fs/cgroup/memory");
    testsupport::write_file(dir / "sys/fs/cgroup/unified/cgroup.controllers", "");
    // A cgroup.controllers file below unified/ leaves the controller's own v1 mount in use.
    EXPECT_EQ(cgroup_mount(root, "memory"), dir / "sys/fs/cgroup/memory");  // hybrid
    testsupport::write_file(dir / "sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
    // With the file at the top as well, v2 wins over the one under unified/, and the controller
    // name drops out of the path.
    EXPECT_EQ(cgroup_mount(root, "memory"), dir / "sys/fs/cgroup");
}

// Both tools find a pod's Java process from cgroup.procs: a line that is not a pid is passed
// over (the listing goes on), and a file that cannot be read is an error the caller logs.
TEST(CgroupReader, ProcessListing) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "cgroup.procs", "12\n\nnot-a-pid\n0\n 34 \n-5\n56");
    // Blank lines, 0 and -5 are passed over too, spaces around 34 are trimmed, and 56 counts
    // without a final newline.
    EXPECT_EQ(read_cgroup_procs(dir.path()), (std::vector<int>{12, 34, 56}));
    EXPECT_THROW(read_cgroup_procs(dir / "missing"), std::runtime_error);
}
