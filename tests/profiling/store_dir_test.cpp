// The profiling store directory in a target's root: the walk's trust checks, links, and a swap
// during the run; the host directory a hostile target points at is never touched.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "common/confine.h"
#include "common/fd.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t OTHER = 65534;
const std::string STORE = "/tmp/quenlo/java-profiler/42";

// Every entry below dir with its type, owner, mode and content.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        struct stat st{};
        ::lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + ":" + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (S_ISREG(st.st_mode)) what += ":" + testsupport::read_file(e.path());
        if (S_ISLNK(st.st_mode)) what += ":" + fs::read_symlink(e.path()).string();
        out[e.path().string()] = what;
    }
    return out;
}

struct Fixture {
    testsupport::TempDir root{"quenlo-test-root"};
    testsupport::TempDir victim{"quenlo-test-victim"};
    Fixture() {
        fs::create_directories(root / "tmp");
        ::chmod((root / "tmp").c_str(), 01777);
        testsupport::write_file(victim / "keep", "host data\n");
        testsupport::write_file(victim / "42/keep", "host data\n");
    }
    common::TargetRoot target() const { return common::TargetRoot::at(root.path()); }
};

struct Hostile {
    const char* name;
    std::function<void(Fixture&)> plant;
    const char* error;
    friend void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }
};

class HostileStorePath : public testing::TestWithParam<Hostile> {};

TEST_P(HostileStorePath, IsRefusedAndTheHostDirectoryStaysAsItWas) {
    Fixture f;
    GetParam().plant(f);
    const auto before = snapshot(f.victim.path());
    try {
        common::OwnedDir::create(f.target(), STORE);
        FAIL() << "created";
    } catch (const common::ConfineError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().error), std::string::npos) << e.what();
    }
    EXPECT_EQ(snapshot(f.victim.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, HostileStorePath,
    testing::Values(
        Hostile{"ParentOfAnotherUser",
                [](Fixture& f) {
                    fs::create_directories(f.root / "tmp/quenlo");
                    ASSERT_EQ(::chown((f.root / "tmp/quenlo").c_str(), OTHER, OTHER), 0);
                },
                "belongs to another user"},
        Hostile{"ParentWritableByAll",
                [](Fixture& f) {
                    fs::create_directories(f.root / "tmp/quenlo");
                    ::chmod((f.root / "tmp/quenlo").c_str(), 0777);
                },
                "writable by other users"},
        Hostile{"LinkOfAnotherUserToTheHost",
                [](Fixture& f) {
                    fs::create_directories(f.root / "tmp/quenlo");
                    fs::create_symlink(f.victim.path(), f.root / "tmp/quenlo/java-profiler");
                    ASSERT_EQ(::lchown((f.root / "tmp/quenlo/java-profiler").c_str(), OTHER, OTHER), 0);
                },
                "link of another user"},
        // A root-owned link is followed, but inside the root, where the host path does not exist.
        Hostile{"RootLinkToTheHost",
                [](Fixture& f) {
                    fs::create_directories(f.root / "tmp/quenlo");
                    fs::create_symlink(f.victim.path(), f.root / "tmp/quenlo/java-profiler");
                },
                "cannot open"},
        Hostile{"RootLinkClimbingOut",
                [](Fixture& f) {
                    fs::create_directories(f.root / "tmp/quenlo");
                    fs::create_symlink("../../../../../../../../../.." + f.victim.path(),
                                       f.root / "tmp/quenlo/java-profiler");
                },
                "cannot open"},
        Hostile{"StoreAlreadyThere",
                [](Fixture& f) { fs::create_directories(f.root / "tmp/quenlo/java-profiler/42"); },
                "already exists"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OwnedDir, RootLinksOnTheWayAreFollowedInsideTheRoot) {
    Fixture f;
    fs::create_directories(f.root / "var/tmp");
    ::chmod((f.root / "var/tmp").c_str(), 01777);
    fs::remove(f.root / "tmp");
    fs::create_symlink("/var/tmp", f.root / "tmp");
    auto dir = common::OwnedDir::create(f.target(), STORE);
    dir.write_file("configuration.toml", "x = 1\n");
    EXPECT_EQ(testsupport::read_file(f.root / "var/tmp/quenlo/java-profiler/42/configuration.toml"), "x = 1\n");
    struct stat st{};
    ASSERT_EQ(::stat((f.root / "var/tmp/quenlo").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The target renames the new directory away and puts a link to the host in its place: every
// later write, chown and removal still lands in the directory that was created.
TEST(OwnedDir, ASwapDuringTheRunChangesNothingOutsideIt) {
    Fixture f;
    auto dir = common::OwnedDir::create(f.target(), STORE);
    const std::string store = f.root.path() + STORE;
    fs::rename(store, store + ".moved");
    fs::create_symlink(f.victim.path(), store);
    const auto before = snapshot(f.victim.path());

    EXPECT_FALSE(dir.in_place());
    dir.write_file("keep", "tool data\n");
    testsupport::write_file(f.root / "jar", "jar bytes");
    dir.copy_file_in(f.root / "jar", "halvern.jar");
    dir.chown_tree(OTHER, OTHER);
    EXPECT_EQ(testsupport::read_file(store + ".moved/keep"), "tool data\n");
    EXPECT_EQ(snapshot(f.victim.path()), before);

    dir.remove();
    EXPECT_TRUE(fs::is_symlink(store));
    EXPECT_TRUE(fs::is_empty(store + ".moved"));
    EXPECT_EQ(snapshot(f.victim.path()), before);
}

TEST(OwnedDir, RemovesOnlyWhatItCreatedAndHandsItOver) {
    Fixture f;
    auto dir = common::OwnedDir::create(f.target(), STORE);
    dir.write_file("configuration.toml", "x = 1\n");
    ASSERT_EQ(dir.chown_tree(OTHER, OTHER), 0u);
    struct stat st{};
    ASSERT_EQ(::stat((f.root.path() + STORE + "/configuration.toml").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, OTHER);
    ASSERT_EQ(::stat((f.root.path() + "/tmp/quenlo/java-profiler").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(dir.in_place());
    dir.remove();
    EXPECT_FALSE(fs::exists(f.root.path() + STORE));
    EXPECT_TRUE(fs::exists(f.root.path() + "/tmp/quenlo/java-profiler"));
}

TEST(OwnedDir, OnlyRegularFilesAreOpenedForReading) {
    Fixture f;
    auto dir = common::OwnedDir::create(f.target(), STORE);
    const std::string store = f.root.path() + STORE;
    testsupport::write_file(store + "/a.jfr.gz", "data");
    fs::create_symlink(f.victim / "keep", store + "/link.jfr.gz");
    ASSERT_EQ(::mkfifo((store + "/fifo.jfr.gz").c_str(), 0600), 0);

    common::Fd ok(dir.open_regular("a.jfr.gz"));
    EXPECT_TRUE(ok);
    EXPECT_EQ(dir.open_regular("link.jfr.gz"), -1);
    EXPECT_EQ(dir.open_regular("fifo.jfr.gz"), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dir.open_regular("../../../../etc/passwd"), -1);
    EXPECT_THROW(dir.write_file("../escape", "x"), common::ConfineError);
}

}  // namespace
