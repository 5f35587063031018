// cgroup v1/v2 memory files of a pod or container, and the host's free memory for profiling.

#include <gtest/gtest.h>

#include "testing/support/test_support.h"
#include "vorlan/cgroup_memory.h"
#include "vorlan/vorlan_app.h"

using namespace vorlan;
using testsupport::TempDir;
using testsupport::write_file;

namespace {

// Real layouts, shortened: v1 lists its own keys before the hierarchical total_* ones.
const char* const V1_STAT =
    "cache 1000\nrss 2000\nrss_huge 0\nshmem 0\nmapped_file 10\ninactive_anon 1\n"
    "total_cache 73728000\ntotal_rss 52428800\ntotal_rss_huge 2097152\ntotal_shmem 4096\n"
    "total_mapped_file 8192\ntotal_inactive_anon 8192\ntotal_active_anon 52420608\n"
    "total_inactive_file 40960000\ntotal_active_file 32768000\ntotal_unevictable 0\n";
// The v2 names differ from the reported ones: anon becomes rss, file becomes cache, anon_thp
// becomes rss_huge and unevictable becomes mlocked. The last line has no value and must be passed
// over without failing.
const char* const V2_STAT =
    "anon 52428800\nfile 73728000\nkernel_stack 65536\nshmem 4096\nanon_thp 2097152\n"
    "inactive_anon 8192\nactive_anon 52420608\ninactive_file 40960000\nactive_file 32768000\n"
    "unevictable 0\nlonely_key\n";

// Returns the names in stored order, which lets a test check the order as well as the set.
std::vector<std::string> keys(const CgroupMemory& m) {
    std::vector<std::string> k;
    for (const auto& [name, v] : m.stat) k.push_back(name);
    return k;
}

}  // namespace

TEST(CgroupMemory, V1FilesUseTheHierarchicalTotals) {
    TempDir dir;
    write_file(dir / "memory.usage_in_bytes", "134217728\n");
    // This is 2^63 - 4096, the figure v1 shows when no limit is set. It is kept as a plain number
    // and not turned into CGROUP_NO_LIMIT.
    write_file(dir / "memory.limit_in_bytes", "9223372036854771712\n");
    write_file(dir / "memory.stat", V1_STAT);
    CgroupMemory m = get_cgroup_mem(dir.path(), true);
    EXPECT_EQ(m.usage, 134217728);
    EXPECT_EQ(m.limit, 9223372036854771712LL);
    EXPECT_EQ(m.get("rss"), 52428800);  // total_rss, not the cgroup's own rss line
    EXPECT_EQ(m.get("cache"), 73728000);
    EXPECT_EQ(m.get("mlocked"), 0);
    // Usage and limit come first, then the stat keys in file order. total_mapped_file is not among
    // the reported keys and is left out.
    EXPECT_EQ(m.to_json().dump(),
              R"({"usage":134217728,"limit":9223372036854771712,"cache":73728000,"rss":52428800,)"
              R"("rss_huge":2097152,"shmem":4096,"inactive_anon":8192,"active_anon":52420608,)"
              R"("inactive_file":40960000,"active_file":32768000,"mlocked":0})");
    MemorySummary s = summarize_cgroup_memory("con", m);
    EXPECT_EQ(s.rss, 52428800);
    // The working set is usage less the inactive file cache, which the kernel can reclaim:
    // 134217728 - 40960000 = 93257728.
    EXPECT_EQ(s.working_set, 134217728 - 40960000);
    EXPECT_EQ(s.to_json().dump(),
              R"({"name":"con","rss":52428800,"working_set":93257728,"limit":9223372036854771712})");
}

TEST(CgroupMemory, V2KeysFollowTheFileOrderAndMaxIsNoLimit) {
    TempDir dir;
    write_file(dir / "memory.current", "134217728\n");
    write_file(dir / "memory.max", "max\n");
    write_file(dir / "memory.stat", V2_STAT);
    CgroupMemory m = get_cgroup_mem(dir.path(), false);
    EXPECT_EQ(m.limit, CGROUP_NO_LIMIT);
    EXPECT_EQ(m.limit, 9223372036854775807LL);
    // shmem stands before rss_huge because the v2 file lists it first, the reverse of v1.
    // kernel_stack and lonely_key do not appear.
    EXPECT_EQ(keys(m), (std::vector<std::string>{"rss", "cache", "shmem", "rss_huge", "inactive_anon", "active_anon",
                                                 "inactive_file", "active_file", "mlocked"}));
    EXPECT_EQ(m.get("rss_huge"), 2097152);

    write_file(dir / "memory.max", "536870912\n");
    EXPECT_EQ(get_cgroup_mem(dir.path(), false).limit, 536870912);
}

TEST(CgroupMemory, UnreadableOrBadFilesFailWithThePath) {
    TempDir dir;
    // Usage and limit are valid here, so the failure below can come from the stat file alone.
    write_file(dir / "memory.current", "100\n");
    write_file(dir / "memory.max", "max\n");
    // memory.stat missing
    try {
        get_cgroup_mem(dir.path(), false);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(dir / "memory.stat"), std::string::npos) << e.what();
    }
    // The key is a known one, so a value that is not a number fails the whole call and is not read
    // as 0.
    write_file(dir / "memory.stat", "anon lots\n");
    EXPECT_THROW(get_cgroup_mem(dir.path(), false), std::runtime_error);
    write_file(dir / "memory.stat", "anon 1\nsome_unknown_key many\n");  // unknown keys are not parsed
    EXPECT_EQ(get_cgroup_mem(dir.path(), false).get("rss"), 1);
    // "max" only means no limit in v2's limit file.
    write_file(dir / "memory.current", "max\n");
    EXPECT_THROW(get_cgroup_mem(dir.path(), false), std::runtime_error);
    write_file(dir / "memory.usage_in_bytes", "1\n");
    write_file(dir / "memory.limit_in_bytes", "max\n");
    EXPECT_THROW(get_cgroup_mem(dir.path(), true), std::runtime_error);
}

// The budget is inclusive: 307200 kB is exactly 300 MiB and passes, one kB less does not. A
// missing MemAvailable line counts as enough, while a line that is present but has no number
// counts as not enough.
TEST(HostMemory, MemAvailableAgainstTheBudget) {
    TempDir dir;
    struct Case {
        const char* text;
        bool enough;
    };
    const Case cases[] = {
        {"MemTotal: 16000000 kB\nMemFree: 100 kB\nMemAvailable:    307200 kB\n", true},  // exactly 300 MiB
        {"MemTotal: 16000000 kB\nMemAvailable:    307199 kB\n", false},
        {"MemTotal: 16000000 kB\nMemFree: 1 kB\n", true},  // an old kernel without the line
        {"MemAvailable: lots kB\n", false},
        {"MemAvailable:\n", false},
    };
    for (const auto& c : cases) {
        write_file(dir / "meminfo", c.text);
        EXPECT_EQ(host_memory_available(dir / "meminfo", ZEV_MEMORY_USED), c.enough) << c.text;
    }
    // An unreadable file is treated as too little memory, unlike a readable one that lacks the
    // line.
    EXPECT_FALSE(host_memory_available(dir / "missing", ZEV_MEMORY_USED));
}
