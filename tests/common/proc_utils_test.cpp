/*
 * Exercises the process helpers on fixed text and on live processes: smaps and port parsing, ids,
 * memory, home directories, ownership changes and pinned process handles. Parsing tests feed known
 * input and compare exact results, while the live ones use this process, a child under another
 * user, or a pid that cannot exist. Steps that need root skip themselves otherwise. Children are
 * polled for up to two seconds, since a change of identity or a kill takes effect some time after
 * the call.
 */
#include "common/proc_utils.h"

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <linux/sched.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/logging.h"
#include "common/process_handle.h"
#include "common/process_start.h"
#include "testing/support/test_support.h"

using namespace common;

namespace {
// Log lines of these tests go to a directory of their own, not to the host's /tmp/vorlan.
class OwnLogDir : public testing::Environment {
public:
    // A directory already chosen by the caller is kept; a temporary one is made only when the
    // variable is unset.
    void SetUp() override {
        if (std::getenv("TARVIK_VORLAN_LOG_DIR")) return;
        dir_ = std::make_unique<testsupport::TempDir>("quenlo-common-log");
        ::setenv("TARVIK_VORLAN_LOG_DIR", dir_->path().c_str(), 1);
    }
    void TearDown() override { dir_.reset(); }

private:
    std::unique_ptr<testsupport::TempDir> dir_;
};
// Registered during static initialisation, so it is in place before the tests run. The framework
// owns the object and deletes it; the pointer only gives the call somewhere to stand.
const auto* const g_log_env = testing::AddGlobalTestEnvironment(new OwnLogDir);
}  // namespace

TEST(Smaps, SegmentsSortedByRssWithEqualRssInFileOrder) {
    const std::string text =
        "garbage before any header\n"
        "Rss:                 999 kB\n"
        "00400000-00452000 r-xp 00000000 08:02 173521      /usr/bin/dbus-daemon\n"
        "Size:                328 kB\n"
        "KernelPageSize:        4 kB\n"
        "Rss:                  40 kB\n"
        "VmFlags: rd ex mr mw me dw\n"
        "7f1c00000000-7f1c04000000 rw-p 00000000 00:00 0\n"
        "Size:              65536 kB\n"
        "MMUPageSize:           4 kB\n"
        "Rss:                2048 kB\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0  [vsyscall]\n"
        "Rss:                  40 kB\n"
        "7ffd1000-7ffd2000 rw-p 00000000 00:00 0  [stack]\n";
    auto segs = parse_smaps_text(text);
    // Four headers give four segments, and the Rss of 999 before the first header belongs to none.
    // Sorted by Rss they run 2048, 40, 40, 0; the last has no Rss line and counts as 0.
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_EQ(segs[0].start_addr, "7f1c00000000");
    EXPECT_EQ(segs[0].end_addr, "7f1c04000000");
    EXPECT_EQ(segs[0].size_kb, 65536);
    EXPECT_EQ(segs[0].rss_kb, 2048);
    // Equal Rss keeps file order; a missing Size: line gives 0; KernelPageSize is not Size.
    EXPECT_EQ(segs[1].start_addr, "00400000");
    EXPECT_EQ(segs[1].size_kb, 328);
    EXPECT_EQ(segs[2].start_addr, "ffffffffff600000");
    EXPECT_EQ(segs[2].size_kb, 0);
    EXPECT_EQ(segs[3].start_addr, "7ffd1000");
    EXPECT_EQ(segs[3].rss_kb, 0);
    EXPECT_TRUE(parse_smaps_text("").empty());
}

// The key must be exactly port, so sport and ports do not count. Quotes, trailing comments and
// letters after the digits are dropped, a line without a number is passed over for the next, and
// 80:90 is refused altogether.
TEST(SarnetPort, FirstUsablePortLine) {
    struct Case {
        const char* text;
        const char* port;
    } cases[] = {
        {"server:\n  port: 8401 # main\n", "8401"},
        {"port: '8401'\nport: 9000\n", "9000"},
        {"port: 80:90\n", ""},
        {"  port:7001abc\n", "7001"},
        {"sport: 1\nports: 2\n", ""},
        {"port:\nport: 12\n", "12"},
        {"", ""},
    };
    testsupport::TempDir dir;
    for (const auto& c : cases) {
        testsupport::write_file(dir / "config.yaml", c.text);
        EXPECT_EQ(sarnet_port_from_file(dir / "config.yaml"), c.port) << c.text;
    }
}

// Standard output carries the tools' reports: the read failure goes to the log instead.
TEST(SarnetPort, UnreadableFileIsLoggedNotPrinted) {
    const char* old_level = std::getenv("TARVIK_VORLAN_LOG_LEVEL");
    // Copied now, because the setenv below may invalidate the pointer.
    const std::string saved = old_level ? old_level : "";
    ::setenv("TARVIK_VORLAN_LOG_LEVEL", "WARNING", 1);
    std::ostringstream log;
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
    // Fetched after the level is set, since get_logger applies the environment's level on each
    // call. The extra sink sees what the code under test logs under the same name.
    auto logger = get_logger("utils");
    logger->sinks().push_back(sink);
    testing::internal::CaptureStdout();
    EXPECT_EQ(sarnet_port_from_file("/nonexistent/quenlo/config.yaml"), "");
    std::string out = testing::internal::GetCapturedStdout();
    // The logger outlives this test but the stream does not, so the sink has to go before
    // returning. It was added last, which makes it the one pop_back removes.
    logger->sinks().pop_back();
    if (old_level)
        ::setenv("TARVIK_VORLAN_LOG_LEVEL", saved.c_str(), 1);
    else
        ::unsetenv("TARVIK_VORLAN_LOG_LEVEL");
    EXPECT_EQ(out, "");
    EXPECT_NE(log.str().find("sarnet config not read"), std::string::npos) << log.str();
    EXPECT_NE(log.str().find("/nonexistent/quenlo/config.yaml"), std::string::npos) << log.str();
}

TEST(ProcessHelpers, LiveOwnProcess) {
    ASSERT_EQ(root_path(), std::getenv("ROOT_DIR") ? std::getenv("ROOT_DIR") : "/");
    auto ids = get_process_uid_gid(getpid());
    ASSERT_TRUE(ids.uid && ids.gid);
    EXPECT_EQ(*ids.uid, ::geteuid());
    EXPECT_EQ(*ids.gid, ::getegid());

    auto rss = get_process_rss(getpid());
    EXPECT_GT(rss.vm_rss_kb, 0);
    EXPECT_GT(rss.rss_anon_kb, 0);
    EXPECT_GE(rss.threads, 1);

    auto segs = parse_smaps_file(getpid());
    // Makes sure the order check below has pairs to compare; with fewer than two segments it would
    // pass without testing anything.
    ASSERT_GT(segs.size(), 5u);
    for (size_t i = 1; i < segs.size(); ++i) EXPECT_GE(segs[i - 1].rss_kb, segs[i].rss_kb);

    struct utsname u {};
    ::uname(&u);
    EXPECT_EQ(get_arch(), u.machine);
}

TEST(ProcessHelpers, VanishedProcessGivesEmptyResults) {
    // Far above the highest pid Linux hands out, so no process can have it.
    const int pid = 999999999;
    auto ids = get_process_uid_gid(pid);
    EXPECT_FALSE(ids.uid || ids.gid);
    EXPECT_FALSE(get_user_home_dir(pid));
    EXPECT_TRUE(parse_smaps_file(pid).empty());
    auto rss = get_process_rss(pid);
    EXPECT_EQ(rss.vm_rss_kb + rss.rss_anon_kb + rss.rss_file_kb, 0);
    EXPECT_FALSE(set_ownership_recursive("/tmp", pid));
}

// A live target running as another user: its home and the hand-over of a tree to it.
TEST(ProcessHelpers, LiveTargetOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    const uid_t uid = 65534;
    // The child starts as root and changes identity just before it becomes sleep, so an early look
    // at its ids would still find root.
    auto child = testsupport::ChildProcess::spawn(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "30"});
    // Wait until the exec switched identity.
    for (int i = 0; i < 200; ++i) {
        auto ids = get_process_uid_gid(child.pid());
        if (ids.uid && *ids.uid == uid) break;
        usleep(10000);
    }
    // Read again because the loop also ends by running out of tries; the ASSERT tells the two
    // apart.
    auto ids = get_process_uid_gid(child.pid());
    ASSERT_TRUE(ids.uid && *ids.uid == uid);

    const passwd* pw = ::getpwuid(uid);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(get_user_home_dir(child.pid()), std::string(pw->pw_dir));
    EXPECT_EQ(get_user_home_dir(getpid()), "/root");

    testsupport::TempDir dir;
    testsupport::write_file(dir / "tree/sub/file", "x");
    // The link leads out of the tree. Its own owner must change while /etc/hostname keeps its
    // owner, hence lstat for the entries and stat for the target.
    std::filesystem::create_symlink("/etc/hostname", dir / "tree/sub/link");
    struct stat before {};
    ASSERT_EQ(::stat("/etc/hostname", &before), 0);
    ASSERT_TRUE(set_ownership_recursive(dir / "tree", child.pid()));
    for (const char* p : {"tree", "tree/sub", "tree/sub/file", "tree/sub/link"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir / p).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, uid) << p;
        EXPECT_EQ(st.st_gid, uid) << p;
    }
    struct stat after {};
    ASSERT_EQ(::stat("/etc/hostname", &after), 0);
    EXPECT_EQ(after.st_uid, before.st_uid);
    // The host view of the path is accepted too.
    std::string host_view = host_path("/proc/" + std::to_string(child.pid()) + "/root") + (dir / "tree");
    // For pid 42 this is the tree's absolute path appended to the host path of /proc/42/root.
    EXPECT_TRUE(set_ownership_recursive(host_view, child.pid()));
    EXPECT_FALSE(set_ownership_recursive(dir / "missing", child.pid()));
    child.stop();
}

namespace {

// A process that waits for SIGKILL, made with the pid `pid` (clone3 with set_tid); -1 when the
// kernel refuses (not root, pid taken, old kernel).
pid_t spawn_with_pid(pid_t pid) {
    pid_t tid = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    // The kernel reads the wanted pid from an array at this address, here one entry long for the
    // current pid namespace. No sharing flags are set, so the child is a plain copy as after fork,
    // and SIGCHLD lets waitpid collect it.
    args.set_tid = reinterpret_cast<uint64_t>(&tid);
    args.set_tid_size = 1;
    long r = ::syscall(SYS_clone3, &args, sizeof(args));
    if (r == 0) {
        // The child must never return, or it would run the rest of the test a second time.
        for (;;) ::pause();
    }
    return static_cast<pid_t>(r);
}

}  // namespace

// A handle keeps naming the process it was opened on: once that ends, nothing read through it
// belongs to the process that gets the same pid next.
TEST(ProcessHandle, PinnedAgainstAReuseOfThePid) {
    auto child = testsupport::ChildProcess::spawn({"sleep", "30"});
    const pid_t pid = child.pid();
    auto handle = ProcessHandle::open(pid);
    EXPECT_TRUE(handle.alive());
    EXPECT_EQ(handle.start_time(), process_start_time(pid));
    auto ids = handle.uid_gid();
    ASSERT_TRUE(ids.uid && ids.gid);
    EXPECT_EQ(*ids.uid, ::geteuid());
    EXPECT_TRUE(handle.root().exists("/proc/self"));

    ::kill(pid, SIGKILL);  // a zombie until reaped: ended already
    // The kill is not immediate, so wait for the handle to notice. The child is still unreaped
    // here, which shows that a zombie already counts as ended.
    for (int i = 0; i < 200 && handle.alive(); ++i) usleep(10000);
    EXPECT_FALSE(handle.alive());
    // Reaping frees the pid. Until then the zombie holds it and the clone below could not take it.
    child.stop();
    EXPECT_FALSE(handle.uid_gid().uid);

    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a new process a chosen pid";
    const pid_t reused = spawn_with_pid(pid);
    if (reused < 0) GTEST_SKIP() << "clone3 with a chosen pid refused: " << std::strerror(errno);
    ASSERT_EQ(reused, pid);
    EXPECT_TRUE(process_start_time(pid));  // the pid names a live process again
    // The pid is live again, yet the old handle stays dead and gives no ids, while a handle opened
    // now sees the new process.
    EXPECT_FALSE(handle.alive());
    EXPECT_FALSE(handle.uid_gid().uid);
    EXPECT_TRUE(ProcessHandle::open(pid).alive());
    ::kill(reused, SIGKILL);
    ::waitpid(reused, nullptr, 0);
    EXPECT_THROW(ProcessHandle::open(999999999), ProcessGone);
}
