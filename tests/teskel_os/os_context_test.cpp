// Cgroup context over fixture trees: each case is a host root of its own, with the target's
// /proc/<pid>/cgroup and the cgroup files the host would show (tests/common/cgroup_layouts.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "teskel/probe/os_context.h"
#include "tests/common/cgroup_layouts.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using namespace teskel;

using namespace cgroup_layouts;

// teskel's figures over the shared table of layouts: cores to two decimals, "no limit" as 0.
TEST(CgroupContext, FixtureHosts) {
    for (const auto& c : layouts()) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("teskel-cgroup");
        const std::string root = dir.path();
        build(root, c.files);

        const CgroupEnv env = cgroup_env(PID, root);
        EXPECT_EQ(env.version, c.version);
        EXPECT_EQ(env.v2_path, under(root, c.unified));
        EXPECT_EQ(env.v1_cpu_path, under(root, c.v1_cpu));
        EXPECT_EQ(env.v1_mem_path, under(root, c.v1_memory));
        EXPECT_EQ(get_cgroup_version(PID, root), c.version);

        const OsContext ctx = collect(PID, root);
        EXPECT_EQ(ctx.is_container, c.is_container);
        EXPECT_EQ(ctx.cgroup_v, c.version);
        EXPECT_DOUBLE_EQ(ctx.cgroup_cpu_quota, c.quota);
        EXPECT_EQ(ctx.cgroup_mem_limit, c.mem_limit);
        EXPECT_GE(ctx.host_cpu_count, 1);

        const CgroupSample s = sample_cgroup_metrics(PID, root);
        EXPECT_DOUBLE_EQ(s.cpu_throttle_ms, c.throttle_ms);
        EXPECT_DOUBLE_EQ(s.psi_memory_some, c.psi);
        EXPECT_EQ(s.cgroup_mem_used_bytes, c.mem_used);
        EXPECT_GT(s.t, 1.7e9);
    }
}

namespace {
// The machine's online CPUs as the kernel lists them ("0-3,6"), not as the code under test asks.
std::string online_cpus() {
    std::istringstream ranges(testsupport::read_file("/sys/devices/system/cpu/online"));
    int count = 0;
    for (std::string range; std::getline(ranges, range, ',');) {
        const auto dash = range.find('-');
        count += dash == std::string::npos ? 1 : std::stoi(range.substr(dash + 1)) - std::stoi(range.substr(0, dash)) + 1;
    }
    return std::to_string(count);
}
}  // namespace

TEST(CgroupContext, OsProbeBlock) {
    testsupport::TempDir dir("teskel-cgroup");
    build(dir.path(), {{"proc/4242/cgroup", "0::/kubepods/a\n"},
                       {"proc/meminfo", "MemTotal:       16318412 kB\n"},
                       {"sys/fs/cgroup/cgroup.controllers", ""},
                       {"sys/fs/cgroup/kubepods/a/cpu.max", "33333 100000\n"},
                       {"sys/fs/cgroup/kubepods/a/memory.max", "536870912\n"}});
    // The CPU count is the machine's own, whatever the root.
    const std::string cpus = online_cpus();
    nlohmann::ordered_json j = collect(PID, dir.path()).to_json();
    EXPECT_EQ(j.dump(),
              R"({"is_container":true,"cgroup_v":"v2","host_cpu_count":)" + cpus + R"(,"host_mem_total_kb":16318412,)"
              R"("cgroup_cpu_quota":0.33,"cgroup_mem_limit":536870912})");

    // Nothing readable: every key read from the root at its initial value.
    testsupport::TempDir empty("teskel-cgroup");
    j = collect(PID, empty.path()).to_json();
    EXPECT_EQ(j.dump(), R"({"is_container":false,"cgroup_v":"unknown","host_cpu_count":)" + cpus +
                            R"(,"host_mem_total_kb":0,)"
                            R"("cgroup_cpu_quota":0.0,"cgroup_mem_limit":0})");
}

// The first lookups of a pid may come from several threads at once; they all see one record, and
// later changes on disk do not change it.
TEST(CgroupContext, CacheFilledOnceFromManyThreads) {
    testsupport::TempDir dir("teskel-cgroup");
    build(dir.path(), {{"proc/4242/cgroup", "4:cpu:/docker/x\n"}, {"sys/fs/cgroup/cpu/docker/x/", ""}});
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = cgroup_env(PID, dir.path()).v1_cpu_path.value_or("none"); });
    for (auto& t : threads) t.join();
    for (const auto& s : seen) EXPECT_EQ(s, dir / "sys/fs/cgroup/cpu/docker/x");

    testsupport::write_file(dir / "proc/4242/cgroup", "0::/elsewhere\n");
    EXPECT_EQ(get_cgroup_version(PID, dir.path()), "v1");
}
