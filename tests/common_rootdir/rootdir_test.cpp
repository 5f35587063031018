// Helpers that read under the host root prefix, run against a fixture tree. ROOT_DIR and
// TARVIK_WORK_PATH are read once per process, so they are set before any test runs.

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/podinfo.h"
#include "common/proc_utils.h"
#include "testing/support/test_support.h"

using namespace common;
namespace fs = std::filesystem;

namespace {

// Empty until FixtureRoot::SetUp has run, so paths built from it belong inside test bodies, not in
// static initialisers.
std::string g_base;  // holds host/ (the ROOT_DIR) and work/tools/libmerrow.so

// Plain concatenation, so p has to begin with a slash: "/proc/50/status" becomes g_base +
// "/host/proc/50/status".
std::string host(const std::string& p) { return g_base + "/host" + p; }

// Builds one tree for the whole run and removes it at the end. The tests share that tree, so those
// that write under /proc use pids of their own; a file left there is visible to whatever runs
// later.
class FixtureRoot : public testing::Environment {
public:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quenlo-rootdir-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_base = tmpl;
        fs::create_directories(g_base + "/host/proc");
        fs::create_directories(g_base + "/work/tools");
        // The copy goes to the path podinfo_lib_path() is expected to return, tools/libmerrow.so
        // under the work path, so the PodLookup tests load this library.
        fs::copy_file(MERROW_STANDIN, g_base + "/work/tools/libmerrow.so");
        ::setenv("ROOT_DIR", (g_base + "/host").c_str(), 1);
        ::setenv("TARVIK_WORK_PATH", (g_base + "/work").c_str(), 1);
        ::setenv("TARVIK_VORLAN_LOG_DIR", (g_base + "/log").c_str(), 1);
    }
    // remove_all deletes a symbolic link itself and does not descend into its target. That matters
    // here because the ownership test leaves a link to "/" in the tree.
    void TearDown() override { fs::remove_all(g_base); }
};

// googletest takes ownership of the environment, so nothing deletes it here. Registering it from a
// static initialiser gets it in before the tests start, without a main of its own.
const auto* const g_env = testing::AddGlobalTestEnvironment(new FixtureRoot);

// Puts the two id lines between other fields, so a reader has to find them by their key and not by
// position. Text passed as rest goes last and brings its own line feeds.
std::string status_file(const std::string& uid_line, const std::string& gid_line, const std::string& rest = "") {
    return "Name:\tjava\nUmask:\t0022\nState:\tS (sleeping)\n" + uid_line + "\n" + gid_line + "\nFDSize:\t256\n" + rest;
}

}  // namespace

TEST(RootDir, PathsAreJoinedUnderThePrefix) {
    EXPECT_EQ(root_path(), g_base + "/host");
    EXPECT_EQ(host_path("/proc/42/status"), g_base + "/host/proc/42/status");
    EXPECT_EQ(get_real_path("/kubepods.slice/x.scope"), g_base + "/host/kubepods.slice/x.scope");
    // Extra leading slashes must not make the path absolute on the host.
    EXPECT_EQ(get_real_path("//etc/passwd"), g_base + "/host/etc/passwd");
}

// The kernel lists four ids on each line: real, effective, saved and file system. Where the fourth
// differs, as in 1000 1000 1000 2000, reading any other column fails the test.
TEST(RootDir, UidAndGidAreTheFileSystemIds) {
    struct Case {
        const char* uid_line;
        const char* gid_line;
        // An id that cannot be read is nullopt. A Uid line of three columns loses only the uid,
        // and gid 7 is still expected; a fourth uid column of x or -1 loses both ids, although the
        // Gid line is well formed.
        std::optional<uint32_t> uid, gid;
    } cases[] = {
        {"Uid:\t1000\t1000\t1000\t2000", "Gid:\t100\t100\t100\t300", 2000, 300},
        {"Uid: 1000 1000 1000 2000", "Gid: 5 5 5 5", 2000, 5},
        {"Uid:\t1000\t1000\t1000", "Gid:\t7\t7\t7\t7", std::nullopt, 7},
        {"Uid:\t1\t1\t1\tx", "Gid:\t7\t7\t7\t7", std::nullopt, std::nullopt},
        {"Uid:\t1\t1\t1\t-1", "Gid:\t7\t7\t7\t7", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Each case overwrites the status file of the same pid, so the ids have to be read afresh
        // on every call.
        testsupport::write_file(host("/proc/50/status"), status_file(c.uid_line, c.gid_line));
        auto ids = get_process_uid_gid(50);
        EXPECT_EQ(ids.uid, c.uid) << c.uid_line;
        EXPECT_EQ(ids.gid, c.gid) << c.gid_line;
    }
    // Pid 51 has no status file: the result is two empty ids, not an exception.
    auto none = get_process_uid_gid(51);
    EXPECT_FALSE(none.uid || none.gid);
}

TEST(RootDir, HomeDirectoryFromTheTargetsOwnPasswd) {
    // For uid 0 the answer does not depend on a passwd file, unlike for uid 2000 below.
    testsupport::write_file(host("/proc/60/status"), status_file("Uid:\t0\t0\t0\t0", "Gid:\t0\t0\t0\t0"));
    EXPECT_EQ(get_user_home_dir(60), "/root");  // no passwd file anywhere

    // Only the fourth column is 2000, so a lookup by the real or effective uid would search for 1
    // and find no entry.
    testsupport::write_file(host("/proc/61/status"), status_file("Uid: 1 1 1 2000", "Gid: 1 1 1 1"));
    EXPECT_FALSE(get_user_home_dir(61));  // no root/etc/passwd
    // Each line tests one rule of the search for uid 2000: "short" has too few fields, "letters"
    // has 2000a, which must not be read as 2000, and of the two entries that match, the first one
    // in the file wins.
    testsupport::write_file(host("/proc/61/root/etc/passwd"),
                            "root:x:0:0:root:/root:/bin/bash\n"
                            "short:x:2000:1\n"
                            "letters:x:2000a:1:x:/wrong:/bin/sh\n"
                            "app:x:2000:2000:App:/home/app:/bin/sh\n"
                            "again:x:2000:2000:Again:/home/again:/bin/sh\n");
    EXPECT_EQ(get_user_home_dir(61), "/home/app");
    // The file can be read but has no entry for 2000, which gives an empty result just as a
    // missing file does.
    testsupport::write_file(host("/proc/61/root/etc/passwd"), "other:x:2001:1::/home/other:/bin/sh\n");
    EXPECT_FALSE(get_user_home_dir(61));

    // The target's /etc/passwd is a link to an absolute path: read inside the target's root.
    testsupport::write_file(host("/proc/62/status"), status_file("Uid: 1 1 1 2000", "Gid: 1 1 1 1"));
    // The link's target exists twice, here at the real absolute path and below at the same path
    // under proc/62/root. The two homes differ, so getting /decoy-home would show that the link
    // was followed out of the target's root.
    testsupport::write_file(g_base + "/decoy/passwd", "decoy:x:2000:1::/decoy-home:/bin/sh\n");
    testsupport::write_file(host("/proc/62/root") + g_base + "/decoy/passwd", "in:x:2000:1::/inside-home:/bin/sh\n");
    fs::create_directories(host("/proc/62/root/etc"));
    fs::create_symlink(g_base + "/decoy/passwd", host("/proc/62/root/etc/passwd"));
    EXPECT_EQ(get_user_home_dir(62), "/inside-home");
}

TEST(RootDir, RssAndSmapsAreReadUnderThePrefix) {
    // The numbers are padded with differing runs of tabs and blanks, so a value has to be found by
    // skipping white space, not at a fixed column.
    testsupport::write_file(host("/proc/42/status"),
                            status_file("Uid: 0 0 0 0", "Gid: 0 0 0 0",
                                        "VmRSS:\t  1000 kB\nRssAnon:\t   600 kB\nRssFile:\t 300 kB\nRssFile:\t 400 kB\n"));
    auto rss = get_process_rss(42);
    EXPECT_EQ(rss.vm_rss_kb, 1000);
    EXPECT_EQ(rss.rss_anon_kb, 600);
    EXPECT_EQ(rss.rss_file_kb, 400);  // a later duplicate wins

    // One value that is not a number voids the whole result: RssAnon could be read as 5, yet the
    // sum must be 0.
    testsupport::write_file(host("/proc/43/status"), "VmRSS:\tlots kB\nRssAnon:\t5 kB\n");
    rss = get_process_rss(43);
    EXPECT_EQ(rss.vm_rss_kb + rss.rss_anon_kb + rss.rss_file_kb, 0);
    // A status file without any Rss line gives zeros as well, so a caller cannot tell this from
    // the unreadable value above.
    testsupport::write_file(host("/proc/44/status"), "Name: x\n");
    rss = get_process_rss(44);
    EXPECT_EQ(rss.vm_rss_kb + rss.rss_anon_kb + rss.rss_file_kb, 0);

    // The mapping that is larger in both Size and Rss stands second in the file but is expected at
    // index 0, so the result is not in file order.
    testsupport::write_file(host("/proc/42/smaps"),
                            "00400000-00401000 r-xp 00000000 08:02 1 /bin/x\nSize: 4 kB\nRss: 4 kB\n"
                            "7f0000000000-7f0000100000 rw-p 00000000 00:00 0\nSize: 1024 kB\nRss: 512 kB\n");
    auto segs = parse_smaps_file(42);
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[0].start_addr, "7f0000000000");
    // Pid 45 has no smaps file; that is an empty list, not an error.
    EXPECT_TRUE(parse_smaps_file(45).empty());
}

TEST(RootDir, OwnershipHandOverInsideTheTargetsRoot) {
    // Giving a file to another user is a privileged operation, so an ordinary user's run skips the
    // test instead of failing it.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    testsupport::write_file(host("/proc/70/status"), status_file("Uid: 1 1 1 3000", "Gid: 1 1 1 3001"));
    testsupport::write_file(host("/proc/70/root/tmp/quenlo/vorlan/70/arthas/a.jar"), "jar");
    // A link to "/" inside the tree that is handed over. The test runs as root, so a walk that
    // followed it would change owners far outside the fixture.
    fs::create_symlink("/", host("/proc/70/root/tmp/quenlo/vorlan/70/escape"));
    // The path is given as the target process sees it; the function has to place it under
    // proc/70/root. The new owner is 3000:3001, from the fourth columns of the status file.
    ASSERT_TRUE(set_ownership_recursive("/tmp/quenlo/vorlan/70", 70));
    // The empty suffix is the directory itself. lstat reports on the link and not on what it
    // points to, so /escape must have been given the new owner too.
    for (const char* p : {"", "/arthas", "/arthas/a.jar", "/escape"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((host("/proc/70/root/tmp/quenlo/vorlan/70") + p).c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 3000u) << p;
        EXPECT_EQ(st.st_gid, 3001u) << p;
    }
    // Seen from inside the target, the link's "/" is proc/70/root. Its owner still being 0 shows
    // that the link was not followed there either, and that nothing above the given path was
    // touched.
    struct stat root_st {};
    ::stat(host("/proc/70/root").c_str(), &root_st);
    EXPECT_EQ(root_st.st_uid, 0u);
    EXPECT_FALSE(set_ownership_recursive("/tmp/quenlo/missing", 70));
    EXPECT_FALSE(set_ownership_recursive("/tmp/quenlo/vorlan/70", 71));  // no status: no uid
}

TEST(RootDir, CgroupVersionAndMemoryRoot) {
    fs::create_directories(host("/sys/fs/cgroup/memory"));
    EXPECT_TRUE(is_cgroup_v1());
    EXPECT_EQ(memory_cgroup_root(), g_base + "/host/sys/fs/cgroup/memory");

    // The memory directory from the first half is still there, so this file alone turns the answer
    // to version 2. The memory root then becomes the top of the tree, without the /memory part.
    testsupport::write_file(host("/sys/fs/cgroup/cgroup.controllers"), "cpuset cpu io memory pids\n");
    EXPECT_FALSE(is_cgroup_v1());
    EXPECT_EQ(memory_cgroup_root(), g_base + "/host/sys/fs/cgroup");
    // A container's cgroup from the pod library hangs below that root.
    EXPECT_EQ(memory_cgroup_root() + "/kubepods.slice/x.scope", g_base + "/host/sys/fs/cgroup/kubepods.slice/x.scope");
    // The tree is shared, so the marker is taken away again; otherwise tests that follow would see
    // a version 2 host.
    fs::remove(host("/sys/fs/cgroup/cgroup.controllers"));
}

namespace {

// Supplies the answers for the lookups that follow: the file is written into the fixture tree and
// its path passed through the environment, so this has to come before the first lookup of a test.
void use_answers(const std::string& json) {
    testsupport::write_file(g_base + "/answers.json", json);
    ::setenv("MERROW_STANDIN_JSON", (g_base + "/answers.json").c_str(), 1);
}

std::string levels_set() {
    // RTLD_NOLOAD yields a handle only if the library is already in the process. The hook is thus
    // read from the copy the lookups loaded, and this helper never loads one itself.
    void* h = ::dlopen(podinfo_lib_path().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!h) return "<not loaded>";
    auto fn = reinterpret_cast<const char* (*)()>(::dlsym(h, "MerrowStandinLogLevels"));
    // Copied into a std::string before dlclose, so the returned text does not depend on memory
    // held by the library.
    std::string s = fn ? fn() : "<no hook>";
    ::dlclose(h);
    return s;
}

// Besides good records this holds one entry per kind of bad answer: "broken" is a string whose
// content is not JSON, "listed" is a list where a record belongs, "object" the reverse. batch-1
// has a pod record but no containers entry, and "nope" is left out altogether.
const char* ANSWERS = R"({
  "pods": {
    "web-0": {"Id": "abc123", "Uid": "u-1", "Name": "web-0", "Namespace": "prod",
              "CgroupParent": "/kubepods.slice/kubepods-pod1.slice", "PodIp": "10.0.0.7"},
    "batch-1": {"Id": "def", "Uid": "u-2", "Name": "batch-1", "Namespace": "prod",
                "CgroupParent": "/kubepods.slice/pod2"},
    "broken": "{not json",
    "listed": [1, 2]
  },
  "containers": {
    "web-0": [
      {"Id": "c1", "PodName": "web-0", "Pid": 100, "ContainerCgroup": "/kubepods.slice/kubepods-pod1.slice/cri-c1.scope",
       "ContainerName": "app", "Image": "img", "PodIp": "10.0.0.7"},
      {"Id": "c2", "PodName": "web-0", "Pid": 101, "ContainerCgroup": "/kubepods.slice/kubepods-pod1.slice/cri-c2.scope",
       "ContainerName": "sidecar", "Image": "img2", "PodIp": "10.0.0.7"}
    ],
    "broken": "[{\"ContainerName\": ",
    "empty-answer": "",
    "object": {"ContainerName": "x"}
  }
})";

}  // namespace

TEST(PodLookup, LibraryFromTheWorkPathAnswersThroughDlopen) {
    EXPECT_EQ(podinfo_lib_path(), g_base + "/work/tools/libmerrow.so");
    use_answers(ANSWERS);
    auto containers = get_containers_of_pod("web-0");
    ASSERT_EQ(containers.size(), 2u);
    EXPECT_EQ(containers[0].name, "app");
    EXPECT_EQ(containers[0].cgroup, "/kubepods.slice/kubepods-pod1.slice/cri-c1.scope");
    EXPECT_EQ(containers[1].name, "sidecar");
    // raw keeps the whole record, so keys can be read from it by their original names, here the
    // Pid.
    EXPECT_EQ(containers[1].raw["Pid"], 101);
    // A lookup that succeeds is expected to set the library's level to 0 and then to 4. The
    // failure test below checks that a failed one ends on 0.
    EXPECT_EQ(levels_set(), "0,4");

    auto pod = get_pod_info("web-0");
    EXPECT_EQ(pod.name, "web-0");
    EXPECT_EQ(pod.cgroup, "/kubepods.slice/kubepods-pod1.slice");
    EXPECT_EQ(pod.ip, "10.0.0.7");
    EXPECT_EQ(pod.raw["Namespace"], "prod");

    EXPECT_EQ(get_pod_info("u-2").ip, "127.0.0.1");  // by Uid; no PodIp
    EXPECT_EQ(get_pod_info("def").name, "batch-1");  // by Id
}

TEST(PodLookup, FailuresCarryTheExitStatus) {
    use_answers(ANSWERS);
    struct Case {
        const char* what;
        std::function<void()> call;
        // Asking for the record of an unknown pod is the one case with status 0; asking for the
        // containers of the same unknown pod gives 1.
        int status;
        // Only a part of the text that what() returns, since the check below is a substring
        // search.
        const char* message;
    } cases[] = {
        {"unknown pod, containers", [] { get_containers_of_pod("nope"); }, 1, "Failed to get containers info of pod nope"},
        {"unknown pod, record", [] { get_pod_info("nope"); }, 0, "Failed to get pod info of nope"},
        {"empty answer", [] { get_containers_of_pod("empty-answer"); }, 1, "Failed to get containers info of pod empty-answer"},
        {"not JSON, containers", [] { get_containers_of_pod("broken"); }, 1, "not JSON"},
        {"not JSON, record", [] { get_pod_info("broken"); }, 1, "not JSON"},
        {"record is a list", [] { get_pod_info("listed"); }, 1, "not a pod record"},
        {"pod without containers", [] { get_containers_of_pod("batch-1"); }, 1, "Failed to get containers info"},
        {"containers not a list", [] { get_containers_of_pod("object"); }, 1, "not a list of containers"},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached only if the call did not throw. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << c.what << ": no failure";
        } catch (const PodLookupError& e) {
            EXPECT_EQ(e.exit_status(), c.status) << c.what;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        // A lookup that ends the run leaves the library's level at 0.
        std::string levels = levels_set();
        // Compares the last character, which is the level set last: in a list such as 0,4,0 the
        // earlier entries do not matter.
        EXPECT_EQ(levels.substr(levels.size() - 1), "0") << c.what;
    }
}
