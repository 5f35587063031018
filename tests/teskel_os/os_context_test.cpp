// Cgroup context over fixture trees: each case is a host root of its own, with the target's
// /proc/<pid>/cgroup and the cgroup files the host would show.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "teskel/probe/os_context.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using namespace teskel;

namespace {

constexpr int PID = 4242;
const char* const V2_SCOPE = "kubepods.slice/kubepods-burstable.slice/cri-containerd-abc.scope";

// A path ending in "/" is a directory, anything else a file with that text.
using Files = std::vector<std::pair<std::string, std::string>>;

void build(const std::string& root, const Files& files) {
    for (const auto& [path, text] : files) {
        if (path.ends_with("/"))
            fs::create_directories(root + "/" + path);
        else
            testsupport::write_file(root + "/" + path, text);
    }
}

struct Expected {
    std::string version;
    std::optional<std::string> v2_path, v1_cpu_path, v1_mem_path;  // relative to the root
    bool is_container;
    double quota;
    int64_t mem_limit;
    double throttle_ms;
    double psi;
    int64_t mem_used;
};

struct Case {
    const char* name;
    Files files;
    Expected want;
};

std::optional<std::string> under(const std::string& root, const std::optional<std::string>& rel) {
    if (!rel) return std::nullopt;
    return rel->empty() ? root : root + "/" + *rel;
}

}  // namespace

TEST(CgroupContext, FixtureHosts) {
    const std::string v2 = std::string("sys/fs/cgroup/") + V2_SCOPE;
    const Case cases[] = {
        {"pure v2 under kubepods",
         {{"proc/4242/cgroup", std::string("0::/") + V2_SCOPE + "\n"},
          {"proc/meminfo", "MemTotal:       16318412 kB\nMemFree:         1000 kB\n"},
          {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
          {v2 + "/cpu.max", "150000 100000\n"},
          {v2 + "/cpu.stat", "usage_usec 9000\nnr_throttled 3\nthrottled_usec 2500\n"},
          {v2 + "/memory.current", "123456789\n"},
          {v2 + "/memory.max", "1073741824\n"},
          {v2 + "/memory.pressure", "some avg10=1.25 avg60=0.50 avg300=0.10 total=12345\n"
                                    "full avg10=0.75 avg60=0.00 avg300=0.00 total=100\n"}},
         {"v2", v2, std::nullopt, std::nullopt, true, 1.5, 1073741824, 2.5, 1.25, 123456789}},
        {"pure v2 without limits or pressure",
         {{"proc/4242/cgroup", "0::/kubepods/pod1/c1\n"},
          {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
          {"sys/fs/cgroup/kubepods/pod1/c1/cpu.max", "max 100000\n"},
          {"sys/fs/cgroup/kubepods/pod1/c1/cpu.stat", "usage_usec 9000\n"},
          {"sys/fs/cgroup/kubepods/pod1/c1/memory.current", "4096\n"},
          {"sys/fs/cgroup/kubepods/pod1/c1/memory.max", "max\n"}},
         {"v2", "sys/fs/cgroup/kubepods/pod1/c1", std::nullopt, std::nullopt, true, 0.0, 0, 0.0, -1.0, 4096}},
        {"v2 with numbers that do not parse",
         {{"proc/4242/cgroup", "0::/docker/abc\n"},
          {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
          {"sys/fs/cgroup/docker/abc/cpu.max", "lots 100000\n"},
          {"sys/fs/cgroup/docker/abc/cpu.stat", "throttled_usec many\n"},
          {"sys/fs/cgroup/docker/abc/memory.current", "n/a\n"},
          {"sys/fs/cgroup/docker/abc/memory.pressure", "some avg10=1.2.3 avg60=0.00\n"}},
         {"v2", "sys/fs/cgroup/docker/abc", std::nullopt, std::nullopt, true, 0.0, 0, 0.0, -1.0, 0}},
        {"pure v1 with a quota of two cores",
         {{"proc/4242/cgroup", "11:memory:/docker/abc\n4:cpu,cpuacct:/docker/abc\n1:name=systemd:/docker/abc\n"},
          {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_quota_us", "200000\n"},
          {"sys/fs/cgroup/cpu/docker/abc/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu/docker/abc/cpu.stat", "nr_periods 10\nnr_throttled 2\nthrottled_time 2500000\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.usage_in_bytes", "52428800\n"},
          {"sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "4611686018427383808\n"},
          // v1 never reads pressure, even where a file of that name exists
          {"sys/fs/cgroup/memory/docker/abc/memory.pressure", "some avg10=9.99 avg60=0.00\n"}},
         {"v1", std::nullopt, "sys/fs/cgroup/cpu/docker/abc", "sys/fs/cgroup/memory/docker/abc", true, 2.0,
          4611686018427383808, 2.5, -1.0, 52428800}},
        {"pure v1 without quota, limit at the no-limit mark",
         {{"proc/4242/cgroup", "11:memory:/kubepods/pod1\n4:cpu,cpuacct:/kubepods/pod1\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/kubepods/pod1/memory.usage_in_bytes", "1000\n"},
          {"sys/fs/cgroup/memory/kubepods/pod1/memory.limit_in_bytes", "4611686018427387904\n"}},
         {"v1", std::nullopt, "sys/fs/cgroup/cpu/kubepods/pod1", "sys/fs/cgroup/memory/kubepods/pod1", true, 0.0, 0,
          0.0, -1.0, 1000}},
        {"v1 cgroup namespace: own cgroup is the mount root",
         {{"proc/4242/cgroup", "11:memory:/\n4:cpu,cpuacct:/kubepods/gone\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "50000\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/memory/memory.usage_in_bytes", "2000\n"},
          {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"}},
         {"v1", std::nullopt, "sys/fs/cgroup/cpu", "sys/fs/cgroup/memory", true, 0.5, 0, 0.0, -1.0, 2000}},
        {"v2 cgroup namespace: path missing below the mount",
         {{"proc/4242/cgroup", "0::/kubepods/pod1/gone\n"},
          {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
          {"sys/fs/cgroup/cpu.max", "200000 100000\n"},
          {"sys/fs/cgroup/memory.current", "3000\n"}},
         {"v2", "sys/fs/cgroup", std::nullopt, std::nullopt, true, 2.0, 0, 0.0, -1.0, 3000}},
        {"hybrid host: v1 controllers are read, not the unified tree",
         {{"proc/4242/cgroup",
           "9:name=systemd:/\n4:memory:/kubepods/pod1\n2:cpuacct:/\n1:cpu:/kubepods/pod1\n0::/\n"},
          {"sys/fs/cgroup/unified/cgroup.controllers", ""},
          {"sys/fs/cgroup/unified/cpu.stat", "usage_usec 1\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us", "100000\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.stat", "nr_throttled 7\nthrottled_time 667000000\n"},
          {"sys/fs/cgroup/memory/kubepods/pod1/memory.usage_in_bytes", "7000\n"},
          {"sys/fs/cgroup/memory/kubepods/pod1/memory.limit_in_bytes", "1073741824\n"}},
         {"v1", std::nullopt, "sys/fs/cgroup/cpu/kubepods/pod1", "sys/fs/cgroup/memory/kubepods/pod1", true, 1.0,
          1073741824, 667.0, -1.0, 7000}},
        {"cpu and cpuacct mounted apart, cpu line first",
         {{"proc/4242/cgroup", "3:cpu:/kubepods/pod1\n2:cpuacct:/\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us", "300000\n"},
          {"sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_period_us", "100000\n"}},
         {"v1", std::nullopt, "sys/fs/cgroup/cpu/kubepods/pod1", std::nullopt, true, 3.0, 0, 0.0, -1.0, 0}},
        {"cgroup name holding a colon",
         {{"proc/4242/cgroup", "5:memory:/kubepods/pod1:c1\n"},
          {"sys/fs/cgroup/memory/kubepods/pod1:c1/memory.limit_in_bytes", "2097152\n"}},
         {"v1", std::nullopt, std::nullopt, "sys/fs/cgroup/memory/kubepods/pod1:c1", true, 0.0, 2097152, 0.0, -1.0, 0}},
        {"host process: no container keyword",
         {{"proc/4242/cgroup", "0::/user.slice/user-1000.slice/session-1.scope\n"},
          {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
          {"sys/fs/cgroup/user.slice/user-1000.slice/session-1.scope/memory.current", "5000\n"}},
         {"v2", "sys/fs/cgroup/user.slice/user-1000.slice/session-1.scope", std::nullopt, std::nullopt, false, 0.0, 0,
          0.0, -1.0, 5000}},
        {"process gone", {}, {"unknown", std::nullopt, std::nullopt, std::nullopt, false, 0.0, 0, 0.0, -1.0, 0}},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir("teskel-cgroup");
        const std::string root = dir.path();
        build(root, c.files);

        const CgroupEnv env = cgroup_env(PID, root);
        EXPECT_EQ(env.version, c.want.version);
        EXPECT_EQ(env.v2_path, under(root, c.want.v2_path));
        EXPECT_EQ(env.v1_cpu_path, under(root, c.want.v1_cpu_path));
        EXPECT_EQ(env.v1_mem_path, under(root, c.want.v1_mem_path));
        EXPECT_EQ(get_cgroup_version(PID, root), c.want.version);

        const OsContext ctx = collect(PID, root);
        EXPECT_EQ(ctx.is_container, c.want.is_container);
        EXPECT_EQ(ctx.cgroup_v, c.want.version);
        EXPECT_DOUBLE_EQ(ctx.cgroup_cpu_quota, c.want.quota);
        EXPECT_EQ(ctx.cgroup_mem_limit, c.want.mem_limit);
        EXPECT_GE(ctx.host_cpu_count, 1);

        const CgroupSample s = sample_cgroup_metrics(PID, root);
        EXPECT_DOUBLE_EQ(s.cpu_throttle_ms, c.want.throttle_ms);
        EXPECT_DOUBLE_EQ(s.psi_memory_some, c.want.psi);
        EXPECT_EQ(s.cgroup_mem_used_bytes, c.want.mem_used);
        EXPECT_GT(s.t, 1.7e9);
    }
}

TEST(CgroupContext, OsProbeBlock) {
    testsupport::TempDir dir("teskel-cgroup");
    build(dir.path(), {{"proc/4242/cgroup", "0::/kubepods/a\n"},
                       {"proc/meminfo", "MemTotal:       16318412 kB\n"},
                       {"sys/fs/cgroup/cgroup.controllers", ""},
                       {"sys/fs/cgroup/kubepods/a/cpu.max", "33333 100000\n"},
                       {"sys/fs/cgroup/kubepods/a/memory.max", "536870912\n"}});
    nlohmann::ordered_json j = collect(PID, dir.path()).to_json();
    j["host_cpu_count"] = 2;  // the machine's own
    EXPECT_EQ(j.dump(),
              R"({"is_container":true,"cgroup_v":"v2","host_cpu_count":2,"host_mem_total_kb":16318412,)"
              R"("cgroup_cpu_quota":0.33,"cgroup_mem_limit":536870912})");

    // Nothing readable: every key at its initial value.
    testsupport::TempDir empty("teskel-cgroup");
    j = collect(PID, empty.path()).to_json();
    j["host_cpu_count"] = 0;
    EXPECT_EQ(j.dump(), R"({"is_container":false,"cgroup_v":"unknown","host_cpu_count":0,"host_mem_total_kb":0,)"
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
