/*
 * Checks how a target process's memory and its description are read: maps and smaps text, pagemap
 * entries, raw bytes, files seen through the target's root, and CPU counts. Most tests build a
 * small tree under a FakeRoot, which lives for the scope it is declared in, and then call the
 * library with a pid whose proc files exist there. Parser tests pass text straight in. The
 * large-read test instead forks a real child, because its parts must come from live memory.
 * Expected failures come in two forms, a thrown ReadError or an empty result, and the tests pin
 * which one a call gives.
 */
#include "tramsel/process_memory.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/tramsel/fake_root.h"
#include "tramsel/cpu_info.h"
#include "tramsel/errors.h"

using namespace tramsel;
using tramsel_test::FakeRoot;

// The path is the whole rest of the line after the inode column, so inner spaces and the "
// (deleted)" suffix stay in it. The line ending in a blank after inode 0 gives an empty path, and
// the garbage line is dropped without ending the parse: five lines, four entries.
TEST(Maps, ParsesPathsAsTheyStand) {
    auto maps = parse_maps_text(
        "55d0c0a00000-55d0c0a21000 r--p 00000000 fd:01 1234   /opt/my app/bin/java\n"
        "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
        "7f1000000000-7f1000001000 r-xp 00001000 fd:01 99     /tmp/lib x.so (deleted)\n"
        "garbage line\n"
        "7ffc00000000-7ffc00021000 rw-p 00000000 00:00 0      [stack]\n");
    // This has to stop the test on a mismatch, since the checks below index up to maps[3].
    ASSERT_EQ(maps.size(), 4u);
    EXPECT_EQ(maps[0].start, 0x55d0c0a00000u);
    EXPECT_EQ(maps[0].end, 0x55d0c0a21000u);
    EXPECT_EQ(maps[0].perms, "r--p");
    EXPECT_EQ(maps[0].path, "/opt/my app/bin/java");
    EXPECT_EQ(maps[1].path, "");
    EXPECT_EQ(maps[2].offset, 0x1000u);
    EXPECT_EQ(maps[2].path, "/tmp/lib x.so (deleted)");
    EXPECT_EQ(maps[3].path, "[stack]");
}

TEST(Maps, MissingProcessFails) {
    FakeRoot root;
    try {
        read_maps(42);
        // Without this a call that returns normally would pass, as the catch block would never
        // run.
        FAIL() << "no maps file";
    } catch (const ReadError& e) {
        // The message names the path under the fake root, which also shows that the lookup was
        // redirected there and did not touch the real proc.
        EXPECT_EQ(std::string(e.what()), "No such process or no permission: " + root.path("proc/42/maps"));
    }
}

// The file name alone decides, so a directory called libc.so.6 does not count, a bare name without
// a slash does, and names that merely begin with "libc" do not.
TEST(Maps, LibcMappingAndHeap) {
    struct Case {
        const char* path;
        bool libc;
    } cases[] = {{"/lib64/libc.so.6", true},          {"/lib/libc-2.17.so", true},
                 {"/lib64/libcrypto.so.10", false},   {"/usr/lib/libc_helper.so", false},
                 {"/x/libc.so.6/other", false},       {"libc-2.28.so", true}};
    for (const auto& c : cases) EXPECT_EQ(is_libc_path(c.path), c.libc) << c.path;

    // The lines are deliberately out of address order, with two libraries matching and two heap
    // lines, so that taking the first libc line would give a wrong answer.
    MapsList maps = parse_maps_text(
        "1000-2000 rw-p 0 00:00 0 [heap]\n"
        "7f0000200000-7f0000300000 r--p 0 fd:01 1 /lib64/libcrypto.so.10\n"
        "7f0000500000-7f0000600000 r-xp 0 fd:01 2 /lib64/libc.so.6\n"
        "7f0000400000-7f0000500000 r--p 0 fd:01 2 /lib64/libc.so.6\n"
        "7f0000100000-7f0000110000 r--p 0 fd:01 3 /other/libc-2.17.so\n"
        "5000-6000 rw-p 0 00:00 0 [heap]\n");
    // The match with the lowest start wins: 0x7f0000100000 is listed after the 0x7f0000500000 and
    // 0x7f0000400000 lines and is still the one returned.
    auto libc = get_libc_mapping(maps);
    ASSERT_TRUE(libc);
    EXPECT_EQ(libc->start, 0x7f0000100000u);
    EXPECT_EQ(libc->path, "/other/libc-2.17.so");
    // The two heap lines are not joined; a merged range would end at 0x6000.
    EXPECT_EQ(get_heap_range(maps), (AddressRange{0x1000, 0x2000}));
    EXPECT_FALSE(get_libc_mapping(parse_maps_text("1000-2000 rw-p 0 00:00 0 [heap]\n")));
    EXPECT_FALSE(get_heap_range({}));
}

// An address line opens a new entry, and the lines under it belong to that entry until the next
// address line. VmFlags carries no number and must not upset the parse.
TEST(Smaps, EntriesAndIndex) {
    auto entries = parse_smaps_text(
        "7f0000000000-7f0000100000 rw-p 00000000 00:00 0 \n"
        "Size:               1024 kB\n"
        "Rss:                 200 kB\n"
        "7f0000100000-7f0000200000 ---p 00000000 00:00 0\n"
        "Rss:                   0 kB\n"
        "VmFlags: rd wr mr mw me ac\n"
        "7f0000100000-7f0000180000 rw-p 00000000 00:00 0 [anon:x]\n"
        "Rss:                   8 kB\n");
    ASSERT_EQ(entries.size(), 3u);
    // The file gives kB and the entry holds bytes: 200 kB becomes 204800.
    EXPECT_EQ(entries[0].rss, 200u * 1024);
    EXPECT_EQ(entries[2].path, "[anon:x]");
    auto index = build_smaps_index(entries);
    // Two entries share this start, with 0 kB and 8 kB. The index is keyed by start, and the empty
    // one must not hide the other.
    EXPECT_EQ(index.at(0x7f0000100000), 8u * 1024);
    // A heap split into an accessible and an inaccessible part: both starts fall in the range.
    EXPECT_EQ(smaps_rss_in_range(index, 0x7f0000000000, 0x7f0004000000), 208u * 1024);
    // Entries are chosen by their start in a half-open range. The first start lies one byte below
    // the lower bound and the second equals the excluded end, so the sum is 0.
    EXPECT_EQ(smaps_rss_in_range(index, 0x7f0000000001, 0x7f0000100000), 0u);
}

TEST(MemoryBufferTest, ReadsInsideAndFailsOutside) {
    // Eight bytes from 0x1000 give the range [0x1000, 0x1008).
    MemoryBuffer buf(0x1000, std::string("abcdefgh"));
    EXPECT_TRUE(buf.is_readable(0x1000, 8));
    // 0x1001 + 8 is 0x1009, one byte past the end, though the first seven bytes are there.
    EXPECT_FALSE(buf.is_readable(0x1001, 8));
    EXPECT_FALSE(buf.is_readable(0xfff, 1));
    EXPECT_EQ(buf.read_memory(0x1002, 3), "cde");
    try {
        // 0x1006 + 4 is 0x100a. Two bytes could be served, but a buffer read is all or nothing,
        // unlike a ProcessMemory read at the end of its data.
        buf.read_memory(0x1006, 4);
        FAIL();
    } catch (const ReadError& e) {
        EXPECT_STREQ(e.what(), "MemoryBuffer: read at 0x1006 size 4 out of range [0x1000, 0x1008)");
    }
    // An address below the base has to be refused by comparison: 0xff0 - 0x1000 taken as an
    // unsigned offset would wrap to a huge number.
    EXPECT_THROW(buf.read_memory(0xff0, 1), ReadError);
}

TEST(ProcessMemoryTest, ReadabilityFollowsOneMapping) {
    FakeRoot root;
    root.write("proc/7/maps",
               "1000-2000 r--p 0 00:00 0\n"
               "2000-3000 rw-p 0 00:00 0\n"
               "3000-4000 ---p 0 00:00 0\n");
    // A regular file stands in for the memory file: its offsets are the addresses.
    std::string mem(0x4000, '\0');
    // 16 of the 19 bytes lie below 0x2000 and "XYZ" lies above it, so reading them all crosses a
    // mapping boundary.
    std::memcpy(&mem[0x1ff0], "0123456789abcdefXYZ", 19);
    root.write("proc/7/mem", mem);
    ProcessMemory pm(7);
    // The end of a mapping is exclusive, so a request for exactly its full length still fits.
    EXPECT_TRUE(pm.is_readable(0x1000, 0x1000));
    EXPECT_FALSE(pm.is_readable(0x1ff0, 0x20));  // crosses into the next mapping
    // The address is mapped, but the permissions lack "r".
    EXPECT_FALSE(pm.is_readable(0x3000, 1));
    EXPECT_FALSE(pm.is_readable(0x4000, 1));
    // read_memory does not apply the one-mapping rule of is_readable: this read crosses 0x2000 and
    // still returns all 19 bytes.
    EXPECT_EQ(pm.read_memory(0x1ff0, 19), "0123456789abcdefXYZ");
    EXPECT_EQ(pm.read_memory(0x3ffe, 8).size(), 2u);  // end of data: the shorter string
    pm.close();
    EXPECT_EQ(pm.read_memory(0x1ff0, 4), "0123");  // reopened after close

    // Constructing for a pid without proc files must not throw, since this line is outside the try
    // block. The failure surfaces at the first read.
    ProcessMemory gone(8);
    try {
        gone.read_memory(0x1000, 1);
        FAIL();
    } catch (const ReadError& e) {
        // A substring search is used because the system's reason follows the colon.
        EXPECT_NE(std::string(e.what()).find("Cannot open " + root.path("proc/8/mem") +
                                             " (run as same user as target or root): "),
                  std::string::npos);
    }
}

TEST(ProcPath, ResolvesThroughTargetRoot) {
    ::unsetenv("ROOT_DIR");
    // An absolute path is placed under the target's root directory in proc, so a process in a
    // container gets its own library. Relative and empty paths come back unchanged.
    EXPECT_EQ(resolve_proc_path(42, "/usr/lib64/libc.so.6"), "/proc/42/root/usr/lib64/libc.so.6");
    EXPECT_EQ(resolve_proc_path(42, "libc.so.6"), "libc.so.6");
    EXPECT_EQ(resolve_proc_path(42, ""), "");
}

TEST(ProcPath, TargetFileStaysInsideItsRoot) {
    FakeRoot root;
    root.write("proc/5/root/lib/libc.so.6", "inside");
    root.write("secret", "outside");
    // An absolute link inside the target resolves against the target's root, not the host's.
    std::string link = root.path("proc/5/root/lib/evil.so");
    // The link's text is the full host path of a file that exists. Followed from the host it would
    // open; looked up below proc/5/root there is no such file, so the open fails.
    ASSERT_EQ(::symlink((root.path("secret")).c_str(), link.c_str()), 0);
    EXPECT_TRUE(open_target_file(5, "/lib/libc.so.6"));
    EXPECT_FALSE(open_target_file(5, "/lib/evil.so"));
    EXPECT_FALSE(open_target_file(5, "/lib"));  // not a regular file
}

// A device node where the link map names the C library, inside the target or (without a pid)
// on the host: refused as not a regular file before any driver is opened.
TEST(ProcPath, DeviceNodeIsNeverOpened) {
    FakeRoot root;
    // The helper returns a reason when the node could not be made, for instance for lack of
    // privilege, and the test is then skipped.
    if (auto why = testsupport::make_driverless_node(root.path("proc/5/root/lib/libc.so.6"))) GTEST_SKIP() << *why;
    const std::vector<std::pair<int, std::string>> opens = {{5, "/lib/libc.so.6"},
                                                           {-1, root.path("proc/5/root/lib/libc.so.6")}};
    for (const auto& [pid, path] : opens) {
        SCOPED_TRACE(path);
        // Cleared in each round so that an EINVAL left by the previous one cannot satisfy the
        // check below.
        errno = 0;
        EXPECT_FALSE(open_target_file(pid, path));
        EXPECT_EQ(errno, EINVAL);
    }
}

TEST(ProcPath, RelativeTargetPathNeverOpensAHostFile) {
    FakeRoot root;
    root.write("proc/5/root/lib/libc.so.6", "inside");
    // A file of the same relative name in the tool's working directory, as a hostile link map
    // could name it.
    testsupport::TempDir cwd("tramsel-cwd");
    // This name exists in the working directory alone, while lib/libc.so.6 exists in both places
    // with different text, so the content read tells which file was opened.
    testsupport::write_file(cwd / "host-only.so", "host");
    testsupport::write_file(cwd / "lib/libc.so.6", "host");
    char old[4096];
    // The old directory must be known before the change, because the working directory belongs to
    // the whole process and later tests would inherit the temporary one.
    ASSERT_NE(::getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
    // Turns an open result into text that can be compared, with a marker for a failed open or read
    // so that it differs from an empty file.
    auto content = [](const common::Fd& fd) {
        char buf[16] = {};
        ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf) : -1;
        return n < 0 ? std::string("<none>") : std::string(buf, static_cast<size_t>(n));
    };
    // All three opens run while the temporary directory is current. The checks wait until the old
    // directory is back.
    std::string missing = content(open_target_file(5, "host-only.so"));
    std::string inside = content(open_target_file(5, "lib/libc.so.6"));
    std::string host = content(open_target_file(-1, "host-only.so"));  // no pid: a host path as it stands
    ASSERT_EQ(::chdir(old), 0);
    EXPECT_EQ(missing, "<none>");
    EXPECT_EQ(inside, "inside");
    EXPECT_EQ(host, "host");
}

namespace {
// Builds pagemap content with one 8-byte entry per page, in the machine's byte order. Bit 63 marks
// a page as present; the low bits are the same nonzero value in both cases, so a count of nonzero
// entries would be wrong.
std::string pagemap_entries(const std::vector<bool>& present) {
    std::string out;
    for (bool p : present) {
        uint64_t e = p ? (1ull << 63) | 0x1234 : 0x1234;
        out.append(reinterpret_cast<const char*>(&e), 8);
    }
    return out;
}
}  // namespace

// A kernel with 64 KiB pages: pagemap holds one entry per 64 KiB page, and smaps says so.
TEST(Pagemap, PagesOfTheSystemsSize) {
    FakeRoot root;
    root.write("proc/9/smaps",
               "00400000-00410000 r-xp 00000000 08:01 7 /bin/target\nSize:                 64 kB\n"
               "KernelPageSize:       64 kB\nMMUPageSize:          64 kB\n"
               "7f0000000000-7f0000200000 rw-p 00000000 00:00 0\nKernelPageSize:     2048 kB\n");
    root.write("proc/9/pagemap", pagemap_entries({false, true, true, false, false, true, true, false}));
    // The 2048 kB of the later huge-page mapping must not replace the 64 kB of the first: pagemap
    // is indexed by the base page.
    EXPECT_EQ(system_page_size(9), 65536u);
    // 0x10000 to 0x30000 covers pages 1 and 2, both present: 2 * 0x10000 = 0x20000.
    EXPECT_EQ(query_pagemap_resident(9, {{0x10000, 0x30000}}), 0x20000u);
    EXPECT_EQ(query_pagemap_resident(9, {{0x0, 0x80000}}), 0x40000u);
    // The range lies in page 1, which is present, but a page counts when the range covers it
    // whole.
    EXPECT_EQ(query_pagemap_resident(9, {{0x11000, 0x1f000}}), 0u);  // inside one page
    // No smaps to ask: this system's own page size.
    EXPECT_EQ(system_page_size(10), static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)));
}

// In the call with three ranges, pages 5 and 6 give 0x2000 and page 1 gives 0x1000. The middle
// range runs past the eight entries, so even its present page 6 adds nothing, and the sum is
// 0x3000.
TEST(Pagemap, CountsPresentPages) {
    FakeRoot root;
    // Pages 0..7: present 1, 2, 5, 6.
    root.write("proc/9/pagemap", pagemap_entries({false, true, true, false, false, true, true, false}));
    // No ranges is a valid question with the answer 0, unlike a pagemap that cannot be opened,
    // which gives no value.
    EXPECT_EQ(query_pagemap_resident(9, {}), 0u);
    EXPECT_EQ(query_pagemap_resident(9, {{0x1000, 0x3000}}), 0x2000u);
    EXPECT_EQ(query_pagemap_resident(9, {{0x1100, 0x1f00}}), 0u);  // inside one page
    // A range past the end of the entries contributes nothing; the others still count.
    EXPECT_EQ(query_pagemap_resident(9, {{0x5000, 0x7000}, {0x6000, 0x20000}, {0x1000, 0x2000}}), 0x3000u);
    auto fd = open_pagemap(9);
    ASSERT_TRUE(fd);
    // With the descriptor passed in, eight pages with four present give 4 * 0x1000.
    EXPECT_EQ(query_pagemap_resident(9, {{0x0, 0x8000}}, PAGE_SIZE, &*fd), 0x4000u);
    EXPECT_TRUE(*fd);  // a caller's pagemap stays open
    EXPECT_FALSE(query_pagemap_resident(10, {{0x0, 0x1000}}));
}

TEST(Cpu, OnlineCpus) {
    FakeRoot root;
    // Nothing has been written yet, so there is no proc/stat and the result is empty rather than
    // 0.
    EXPECT_FALSE(get_online_cpus());
    std::string stat = "cpu  1 2 3\n";
    for (int i = 0; i < 8; ++i) stat += "cpu" + std::to_string(i) + " 1 2 3\n";
    // Only "cpu" followed by a number counts: the summary line "cpu " and "cpufreq" would
    // otherwise make it nine or ten.
    root.write("proc/stat", stat + "intr 5\ncpufreq 1\n");
    EXPECT_EQ(get_online_cpus(), 8);
}

TEST(Cpu, CgroupQuota) {
    // The quota is divided by the period and rounded up to whole CPUs: 150000 / 100000 gives 2 and
    // 250000 / 100000 gives 3. A lone 50000 without a period gives 1.
    struct Case {
        const char* name;
        const char* cgroup;
        std::vector<std::pair<std::string, std::string>> files;
        // Empty means no limit, whether it is written as "max" in v2 or as -1 in v1.
        std::optional<int> expected;
    } cases[] = {
        {"v2 unlimited", "0::/kubepods/pod1\n",
         {{"sys/fs/cgroup/cgroup.controllers", ""}, {"sys/fs/cgroup/kubepods/pod1/cpu.max", "max 100000\n"}}, {}},
        {"v2 1.5 cpus", "0::/kubepods/pod1\n",
         {{"sys/fs/cgroup/cgroup.controllers", ""}, {"sys/fs/cgroup/kubepods/pod1/cpu.max", "150000 100000\n"}}, 2},
        {"v2 quota only", "0::/a\n",
         {{"sys/fs/cgroup/cgroup.controllers", ""}, {"sys/fs/cgroup/a/cpu.max", "50000"}}, 1},
        {"v2 root cgroup", "0::/\n",
         {{"sys/fs/cgroup/cgroup.controllers", ""}, {"sys/fs/cgroup/cpu.max", "200000 100000"}}, 2},
        // A hybrid host's "0::" line names the unified tree mounted elsewhere: the v1 quota counts.
        {"hybrid host", "4:cpu,cpuacct:/b\n0::/b\n",
         {{"sys/fs/cgroup/unified/cgroup.controllers", ""},
          {"sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_period_us", "100000\n"}},
         3},
        {"no unified root: the v1 quota counts", "0::/a\n4:cpu,cpuacct:/b\n",
         {{"sys/fs/cgroup/a/cpu.max", "junk"},
          {"sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_quota_us", "250000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_period_us", "100000\n"}},
         3},
        {"v1 unlimited", "4:cpu,cpuacct:/b\n",
         {{"sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/b/cpu.cfs_period_us", "100000\n"}},
         {}},
        {"v1 second mount", "3:cpuacct,cpu:/c\n",
         {{"sys/fs/cgroup/cpu/c/cpu.cfs_quota_us", "250000"}, {"sys/fs/cgroup/cpu/c/cpu.cfs_period_us", "100000"}},
         3},
        {"v1 no cpu controller", "5:memory:/m\n", {}, {}},
    };
    for (const auto& c : cases) {
        // A new root for each case keeps one case's quota files from answering for the next.
        FakeRoot root;
        root.write("proc/3/cgroup", c.cgroup);
        for (const auto& [path, text] : c.files) root.write(path, text);
        EXPECT_EQ(get_cgroup_cpu_quota(3), c.expected) << c.name;
    }
    FakeRoot empty;
    // Without even a cgroup file for the pid the result is again empty, not an error.
    EXPECT_FALSE(get_cgroup_cpu_quota(3));
}

// A large read is cut into parts read at once: they land in their places, a part that fails
// fails the read as one read would fail, and a target that has ended is never read.
TEST(ProcessMemoryTest, LargeReadOnAllCoresIsOneRead) {
    constexpr size_t SIZE = 9u << 20;  // two parts of at least 4 MiB
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // One page more than needed is mapped, so that unmapping it below leaves a hole right behind
    // the data.
    auto* area = static_cast<uint8_t*>(
        ::mmap(nullptr, SIZE + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    // Each 8-byte word holds its own offset, so a part copied to the wrong place shows up in the
    // comparison.
    for (size_t i = 0; i < SIZE; i += 8) std::memcpy(area + i, &i, 8);
    ASSERT_EQ(::munmap(area + SIZE, page), 0);  // a hole after it
    // The child gets a copy of the area at the same addresses, which is why the parent's pointer
    // serves as the address to read. It pauses so that the memory stays put until it is killed.
    const pid_t child = ::fork();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const uint64_t at = reinterpret_cast<uint64_t>(area);
    std::vector<uint8_t> out(SIZE + page);
    {
        ProcessMemory pm(child);
        EXPECT_EQ(pm.read_into_on_all_cores(at, SIZE, out.data()), SIZE);
        EXPECT_EQ(std::memcmp(out.data(), area, SIZE), 0);
        // The start is not page-aligned and the length is still above 8 MiB, so the split must
        // work from any address. The end stays inside the area, 4072 bytes before its end.
        EXPECT_EQ(pm.read_into_on_all_cores(at + 4096 + 24, SIZE - 8192, out.data()), SIZE - 8192);
        EXPECT_EQ(std::memcmp(out.data(), area + 4096 + 24, SIZE - 8192), 0);
        // The last page is the hole. A failing part must throw and not return a short count.
        EXPECT_THROW(pm.read_into_on_all_cores(at, SIZE + page, out.data()), ReadError);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // The child has been reaped by waitpid, so its proc directory is gone when this object first
    // reads.
    ProcessMemory gone(child);
    EXPECT_THROW(gone.read_into_on_all_cores(at, SIZE, out.data()), ReadError);
    ::munmap(area, SIZE);
}
