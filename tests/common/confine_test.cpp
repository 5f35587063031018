#include "common/confine.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/support/test_support.h"

using common::ConfineError;
using common::TargetRoot;
namespace fs = std::filesystem;

namespace {

mode_t umask_now() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

struct stat lstat_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

// A fake target root next to a host decoy directory that nothing may touch.
class ConfineTest : public testing::Test {
protected:
    void SetUp() override {
        root = dir / "root";
        decoy = dir / "decoy";
        testsupport::write_file(decoy + "/passwd", "DECOY\n");
        testsupport::write_file(decoy + "/sub/keep", "keep\n");
        fs::create_directories(root + "/tmp");
    }
    void link(const std::string& target, const std::string& in_root) {
        fs::create_directories(fs::path(root + in_root).parent_path());
        fs::create_symlink(target, root + in_root);
    }
    testsupport::TempDir dir;
    std::string root, decoy;
};

}  // namespace

TEST_F(ConfineTest, CreatesWritesReadsAndRemovesInsideTheRoot) {
    auto tr = TargetRoot::at(root);
    tr.make_directories("/tmp/quenlo/vorlan/42", 0750);
    EXPECT_TRUE(tr.is_directory("/tmp/quenlo/vorlan/42"));
    EXPECT_EQ(lstat_of(root + "/tmp/quenlo/vorlan/42").st_mode & 07777, 0750u & ~umask_now());
    tr.make_directories("/tmp/quenlo/vorlan/42");  // already there: fine

    tr.write_file("/tmp/quenlo/vorlan/42/a.properties", "k=v\n", 0600);
    EXPECT_EQ(testsupport::read_file(root + "/tmp/quenlo/vorlan/42/a.properties"), "k=v\n");
    EXPECT_EQ(lstat_of(root + "/tmp/quenlo/vorlan/42/a.properties").st_mode & 07777, 0600u);
    const ino_t first_inode = lstat_of(root + "/tmp/quenlo/vorlan/42/a.properties").st_ino;
    tr.write_file("/tmp/quenlo/vorlan/42/a.properties", "short", 0644);  // a new file, with the new mode
    EXPECT_NE(lstat_of(root + "/tmp/quenlo/vorlan/42/a.properties").st_ino, first_inode);
    EXPECT_EQ(tr.read_file("/tmp/quenlo/vorlan/42/a.properties"), "short");
    EXPECT_EQ(lstat_of(root + "/tmp/quenlo/vorlan/42/a.properties").st_mode & 07777, 0644u);
    EXPECT_TRUE(tr.exists("/tmp/quenlo/vorlan/42/a.properties"));
    EXPECT_FALSE(tr.is_directory("/tmp/quenlo/vorlan/42/a.properties"));
    EXPECT_THROW(tr.read_file("/tmp/quenlo/vorlan/42/a.properties", 3), ConfineError);
    EXPECT_THROW(tr.write_file("/tmp/missing-dir/f", "x"), ConfineError);

    tr.remove_tree("/tmp/quenlo");
    EXPECT_FALSE(fs::exists(root + "/tmp/quenlo"));
    EXPECT_NO_THROW(tr.remove_tree("/tmp/quenlo"));
    EXPECT_NO_THROW(tr.remove_tree("/no/such/parent/x"));
    EXPECT_THROW(tr.remove_tree("/"), ConfineError);
    EXPECT_TRUE(fs::exists(root + "/tmp"));
}

TEST_F(ConfineTest, CopyKeepsModeAndTimes) {
    std::string src = dir / "agent.jar";
    testsupport::write_file(src, std::string(200000, 'j'));
    ::chmod(src.c_str(), 0750);
    const timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, 0), 0);

    auto tr = TargetRoot::at(root);
    tr.make_directories("/tmp/quenlo");
    tr.copy_file_in(src, "/tmp/quenlo/agent.jar");
    auto st = lstat_of(root + "/tmp/quenlo/agent.jar");
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_size, 200000);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(testsupport::read_file(root + "/tmp/quenlo/agent.jar"), std::string(200000, 'j'));
    EXPECT_THROW(tr.copy_file_in(dir / "missing", "/tmp/quenlo/x"), ConfineError);
}

// A second deployment over files a live process maps (the agent's native library, its jar) must
// leave the mapped pages alone: every write and copy, through the root and through a held
// directory, puts a new inode under the name and leaves no temporary file behind.
TEST_F(ConfineTest, RewritesNeverTouchAFileAProcessMaps) {
    const std::string old_text(8192, 'o');
    std::string src = dir / "libagent.so";
    testsupport::write_file(src, std::string(8192, 'n'));
    auto tr = TargetRoot::at(root);
    tr.make_directories("/tmp/quenlo/teskel/7/lib");
    auto held = common::HeldDirectory::open_existing(tr, "/tmp/quenlo/teskel/7");
    const std::vector<std::pair<std::string, std::function<void()>>> writers = {
        {"root write", [&] { tr.write_file("/tmp/quenlo/teskel/7/lib/libagent.so", "new"); }},
        {"root copy", [&] { tr.copy_file_in(src, "/tmp/quenlo/teskel/7/lib/libagent.so"); }},
        {"held write", [&] { held.write_file("libagent.so", "new"); }},
        {"held copy", [&] { held.copy_file_in(src, "libagent.so"); }},
    };
    for (const auto& [name, rewrite] : writers) {
        SCOPED_TRACE(name);
        const std::string at = root + (name.starts_with("root") ? "/tmp/quenlo/teskel/7/lib" : "/tmp/quenlo/teskel/7");
        testsupport::write_file(at + "/libagent.so", old_text);
        common::Fd fd(::open((at + "/libagent.so").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << std::strerror(errno);
        void* map = ::mmap(nullptr, old_text.size(), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        ASSERT_NE(map, MAP_FAILED);
        rewrite();
        EXPECT_EQ(std::string(static_cast<const char*>(map), old_text.size()), old_text);
        ::munmap(map, old_text.size());
        EXPECT_NE(testsupport::read_file(at + "/libagent.so"), old_text);
        EXPECT_EQ(std::distance(fs::directory_iterator(at), fs::directory_iterator()),
                  name.starts_with("root") ? 1 : 2);  // the held directory also holds lib/
    }
}

TEST_F(ConfineTest, ChownTreeChangesEveryEntryAndFollowsNoLink) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
    auto tr = TargetRoot::at(root);
    tr.make_directories("/tmp/tree/a/b");
    tr.write_file("/tmp/tree/a/b/file", "x");
    link(decoy + "/passwd", "/tmp/tree/a/host-file");
    link(decoy, "/tmp/tree/host-dir");
    auto before = testsupport::tree_snapshot(decoy);

    EXPECT_EQ(tr.chown_tree("/tmp/tree", 4321, 8765), 0u);
    for (const char* p : {"", "/a", "/a/b", "/a/b/file", "/a/host-file", "/host-dir"}) {
        auto st = lstat_of(root + "/tmp/tree" + p);
        EXPECT_EQ(st.st_uid, 4321u) << p;
        EXPECT_EQ(st.st_gid, 8765u) << p;
    }
    EXPECT_EQ(testsupport::tree_snapshot(decoy), before);
    EXPECT_NE(lstat_of(decoy).st_uid, 4321u);

    // A single link given as the path: the link changes owner, its target does not.
    link(decoy + "/passwd", "/tmp/lone-link");
    EXPECT_EQ(tr.chown_tree("/tmp/lone-link", 1111, 1111), 0u);
    EXPECT_EQ(lstat_of(root + "/tmp/lone-link").st_uid, 1111u);
    EXPECT_EQ(testsupport::tree_snapshot(decoy), before);
    EXPECT_THROW(tr.chown_tree("/tmp/missing", 1, 1), ConfineError);
}

// Hostile links in the target: every operation stays inside the root and leaves the decoy alone.
TEST_F(ConfineTest, HostileLinksNeverLeadOutOfTheRoot) {
    link("/", "/tmp/quenlo");                       // tmp/quenlo -> /
    link(decoy, "/tmp/store");                      // the store directory -> a host directory
    link(decoy + "/passwd", "/tmp/tree/file");      // a file inside a tree -> a host file
    link(decoy, "/tmp/tree/dir");                   // a directory inside a tree -> a host directory
    link("../../../../../../../../.." + decoy, "/tmp/rel");  // relative climb
    std::string src = dir / "src";
    testsupport::write_file(src, "payload");
    const std::string marker = "quenlo-confine-" + std::to_string(getpid());
    auto before = testsupport::tree_snapshot(decoy);
    auto tr = TargetRoot::at(root);

    struct Op {
        const char* what;
        std::function<void()> run;
    } ops[] = {
        {"mkdir through tmp/quenlo -> /", [&] { tr.make_directories("/tmp/quenlo/" + marker + "/42"); }},
        {"write through the store link", [&] { tr.write_file("/tmp/store/passwd", "owned"); }},
        {"write into a new dir under the store link", [&] { tr.make_directories("/tmp/store/sub"); tr.write_file("/tmp/store/sub/keep", "owned"); }},
        {"copy through the store link", [&] { tr.copy_file_in(src, "/tmp/store/passwd"); }},
        {"write onto a file link", [&] { tr.write_file("/tmp/tree/file", "owned"); }},
        {"copy onto a file link", [&] { tr.copy_file_in(src, "/tmp/tree/file"); }},
        {"write through a relative climb", [&] { tr.write_file("/tmp/rel/passwd", "owned"); }},
        {"write through dot-dot", [&] { tr.write_file("/../../../../.." + decoy + "/passwd", "owned"); }},
        {"chown through the store link", [&] { tr.chown_tree("/tmp/store/sub", 4321, 4321); }},
        {"chown a tree with links", [&] { tr.chown_tree("/tmp/tree", 4321, 4321); }},
        {"remove through the store link", [&] { tr.remove_tree("/tmp/store/sub"); }},
        {"remove a tree with links", [&] { tr.remove_tree("/tmp/tree"); }},
        {"remove the store link", [&] { tr.remove_tree("/tmp/store"); }},
    };
    for (const auto& op : ops) {
        try {
            op.run();
        } catch (const ConfineError&) {
            // Refusing is fine; touching the host is not.
        }
        EXPECT_EQ(testsupport::tree_snapshot(decoy), before) << op.what;
        EXPECT_FALSE(fs::exists("/" + marker)) << op.what;
    }
    fs::remove_all("/" + marker);
    // What was created went below the root.
    EXPECT_TRUE(fs::is_directory(root + "/" + marker + "/42"));
    EXPECT_FALSE(fs::exists(root + "/tmp/tree"));
    EXPECT_FALSE(fs::symlink_status(root + "/tmp/store").type() == fs::file_type::symlink);
}

TEST_F(ConfineTest, RefusesSpecialFilesAndKernelFileSystems) {
    auto tr = TargetRoot::at(root);
    ASSERT_EQ(::mkfifo((root + "/tmp/fifo").c_str(), 0644), 0);
    EXPECT_THROW(tr.read_file("/tmp/fifo"), ConfineError);  // must not block either
    // A write never opens what held the name: a FIFO or a second name of another file is
    // replaced by a new file, and the other name keeps its content.
    EXPECT_NO_THROW(tr.write_file("/tmp/fifo", "x"));
    EXPECT_TRUE(S_ISREG(lstat_of(root + "/tmp/fifo").st_mode));
    testsupport::write_file(root + "/tmp/orig", "o");
    ASSERT_EQ(::link((root + "/tmp/orig").c_str(), (root + "/tmp/second").c_str()), 0);
    EXPECT_NO_THROW(tr.write_file("/tmp/second", "x"));
    EXPECT_EQ(testsupport::read_file(root + "/tmp/orig"), "o");
    EXPECT_EQ(testsupport::read_file(root + "/tmp/second"), "x");
    fs::create_directories(root + "/tmp/a-dir");
    EXPECT_THROW(tr.write_file("/tmp/a-dir", "x"), ConfineError);

    auto host = TargetRoot::at("/");
    try {
        host.write_file("/proc/sys/kernel/quenlo_test", "x");
        FAIL() << "write on procfs accepted";
    } catch (const ConfineError& e) {
        EXPECT_NE(std::string(e.what()).find("kernel file system"), std::string::npos) << e.what();
    }
    EXPECT_THROW(host.make_directories("/sys/fs/quenlo_test"), ConfineError);
    // procfs magic links (/proc/<pid>/root, /proc/<pid>/fd/N) would jump out of any root.
    EXPECT_THROW(host.read_file("/proc/self/root/etc/hostname"), ConfineError);
    EXPECT_NO_THROW(host.read_file("/etc/hostname"));
}

// Mounts inside the tree: a file system mounted on a directory, a procfs file bound onto a file.
// Changing owners leaves both alone, writing refuses the kernel file. Mounted in a child with a
// mount namespace of its own; it reports each check as a bit of its exit status.
TEST_F(ConfineTest, MountsInsideTheTreeAreLeftAlone) {
    fs::create_directories(root + "/tmp/store/mnt");
    testsupport::write_file(root + "/tmp/store/comm", "plain\n");
    testsupport::write_file(root + "/tmp/store/own", "mine\n");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int bad = 0;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(100);
        if (::mount("quenlo", (root + "/tmp/store/mnt").c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(101);
        testsupport::write_file(root + "/tmp/store/mnt/inside", "x");
        if (::mount("/proc/self/comm", (root + "/tmp/store/comm").c_str(), nullptr, MS_BIND, nullptr) != 0) _exit(102);
        auto tr = TargetRoot::at(root);
        tr.chown_tree("/tmp/store", 65534, 65534);
        if (lstat_of(root + "/tmp/store/own").st_uid != 65534) bad |= 1;
        if (lstat_of(root + "/tmp/store/mnt").st_uid != 0) bad |= 2;
        if (lstat_of(root + "/tmp/store/mnt/inside").st_uid != 0) bad |= 4;
        try {
            tr.write_file("/tmp/store/comm", "renamed");
            bad |= 8;
        } catch (const ConfineError&) {
        }
        try {
            tr.chown_tree("/tmp/store/comm", 65534, 65534);
            bad |= 16;
        } catch (const ConfineError&) {
        }
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: tree not handed over, 2/4: mount crossed, 8: kernel file written, "
                                         "16: kernel file chowned (100+: setup failed)";
}

TEST(ConfineLive, TargetRootOfARunningProcess) {
    auto child = testsupport::ChildProcess::spawn({"sleep", "30"});
    auto tr = TargetRoot::for_pid(child.pid());
    testsupport::TempDir dir;
    // The child shares this test's mount view, so its /tmp is ours.
    tr.make_directories(dir / "quenlo/vorlan/1");
    tr.write_file(dir / "quenlo/vorlan/1/f", "data");
    EXPECT_EQ(testsupport::read_file(dir / "quenlo/vorlan/1/f"), "data");
    if (::geteuid() == 0) {
        EXPECT_EQ(tr.chown_tree(dir / "quenlo", 2345, 2345), 0u);
        EXPECT_EQ(lstat_of(dir / "quenlo/vorlan/1/f").st_uid, 2345u);
    }
    tr.remove_tree(dir / "quenlo");
    EXPECT_FALSE(fs::exists(dir / "quenlo"));
    child.stop();
    EXPECT_THROW(TargetRoot::for_pid(999999999), ConfineError);
}
