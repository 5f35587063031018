// The tool's directory inside a target root: the walk with the store directory test, the
// last directory held open, and single-name work below it. The fake root is a temporary tree;
// uid 65534 plays another local user, uid 1000 the target's user.

#include <filesystem>
#include <functional>
#include <map>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/confine.h"
#include "testing/support/test_support.h"

using common::ConfineError;
using common::Existing;
using common::HeldDirectory;
using common::TargetRoot;
namespace fs = std::filesystem;

namespace {

constexpr uid_t OTHER = 65534;
constexpr uid_t TARGET_USER = 1000;

// lstat, not stat: a link is reported as a link. When the call fails the zeroed struct remains,
// with a mode that is neither a directory nor a regular file.
struct stat lstat_of(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
}

// Fake root and victim lie side by side in one temporary directory, so a path that escapes the
// root can reach the victim, and a changed snapshot gives it away. The members are public because
// the planting functions work through a TargetDirTest reference, which has no access to protected
// ones.
class TargetDirTest : public testing::Test {
public:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to play other users";
        root = dir / "root";
        victim = dir / "victim";
        // The victim repeats names the tests work with, `42` and `quenlo_teskel_42.jfc`, so that a
        // followed link would find something to overwrite.
        testsupport::write_file(victim + "/42/keep", "keep\n");
        testsupport::write_file(victim + "/quenlo_teskel_42.jfc", "host file\n");
        fs::create_directories(root + "/tmp");
        ::chmod((root + "/tmp").c_str(), 01777);
    }
    // Only the last component gets the owner and mode; parents made on the way stay with root. The
    // separate chmod sets the mode whatever the umask.
    void mkdir_as(const std::string& in_root, uid_t uid, mode_t mode) {
        fs::create_directories(root + in_root);
        ::chown((root + in_root).c_str(), uid, uid);
        ::chmod((root + in_root).c_str(), mode);
    }
    // lchown changes the link itself; chown would go through it and alter the victim.
    void link_as(const std::string& target, const std::string& in_root, uid_t uid) {
        fs::create_directories(fs::path(root + in_root).parent_path());
        fs::create_symlink(target, root + in_root);
        ::lchown((root + in_root).c_str(), uid, uid);
    }
    testsupport::TempDir dir;
    std::string root, victim;
};

}  // namespace

TEST_F(TargetDirTest, CreatesHoldsAndWorksBySingleNames) {
    auto tr = TargetRoot::at(root);
    auto d = HeldDirectory::create(tr, "/tmp/quenlo/teskel/42", Existing::KEEP_OR_REPLACE, TARGET_USER);
    EXPECT_EQ(d.path(), "/tmp/quenlo/teskel/42");
    EXPECT_EQ(d.file_path("a.jfc"), "/tmp/quenlo/teskel/42/a.jfc");
    EXPECT_TRUE(fs::is_directory(root + "/tmp/quenlo/teskel/42"));

    d.write_file("a.jfc", "settings", 0640);
    EXPECT_EQ(testsupport::read_file(root + "/tmp/quenlo/teskel/42/a.jfc"), "settings");
    EXPECT_EQ(lstat_of(root + "/tmp/quenlo/teskel/42/a.jfc").st_mode & 07777, 0640u);
    EXPECT_EQ(d.file_size("a.jfc"), 8);
    EXPECT_EQ(d.file_size("missing"), std::nullopt);
    {
        common::Fd fd = d.open_file("a.jfc");
        char buf[16] = {};
        EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 8);
    }

    // Ownership passes for the directory and what is in it, while the parent stays with root, as
    // the next three lines check.
    EXPECT_EQ(d.chown_tree(TARGET_USER, TARGET_USER), 0u);
    EXPECT_EQ(lstat_of(root + "/tmp/quenlo/teskel/42").st_uid, TARGET_USER);
    EXPECT_EQ(lstat_of(root + "/tmp/quenlo/teskel/42/a.jfc").st_uid, TARGET_USER);
    EXPECT_EQ(lstat_of(root + "/tmp/quenlo/teskel").st_uid, 0u);

    // A later run keeps the directory the target's user was handed, with its content.
    auto again = HeldDirectory::create(tr, "/tmp/quenlo/teskel/42", Existing::KEEP_OR_REPLACE, TARGET_USER);
    EXPECT_EQ(again.file_size("a.jfc"), 8);
    // Opening an existing directory does not make one: the missing `43` is refused and still
    // missing afterwards.
    auto existing = HeldDirectory::open_existing(tr, "/tmp/quenlo/teskel/42", TARGET_USER);
    EXPECT_TRUE(existing.remove("a.jfc"));
    EXPECT_FALSE(existing.remove("a.jfc"));
    EXPECT_THROW(HeldDirectory::open_existing(tr, "/tmp/quenlo/teskel/43"), ConfineError);
    EXPECT_FALSE(fs::exists(root + "/tmp/quenlo/teskel/43"));

    // Each of these names nothing, the directory itself, its parent or something deeper, so none
    // is a single name below the held directory.
    for (const char* bad : {"", ".", "..", "x/y"}) EXPECT_THROW(d.write_file(bad, "x"), ConfineError) << bad;
}

TEST_F(TargetDirTest, PlantedEntriesAreNeverFollowed) {
    auto tr = TargetRoot::at(root);
    auto d = HeldDirectory::create(tr, "/tmp/quenlo/teskel/42", Existing::KEEP_OR_REPLACE, TARGET_USER);
    const std::string leaf = root + "/tmp/quenlo/teskel/42";
    // The target's user owns the directory and plants what it likes in it.
    fs::create_symlink(victim + "/quenlo_teskel_42.jfc", leaf + "/quenlo_teskel_42.jfc");
    // A link to a directory, to be removed later as a link while the directory behind it keeps its
    // file.
    fs::create_symlink(victim + "/42", leaf + "/sub");
    fs::create_symlink(victim + "/42/keep", leaf + "/rec.jfr");
    ASSERT_EQ(::mkfifo((leaf + "/fifo").c_str(), 0600), 0);
    // Taken after the planting and before the first operation, so any difference at the end comes
    // from the calls under test.
    auto before = testsupport::tree_snapshot(victim);

    // Writing over a planted link puts a regular file in its place; the four bytes must not land
    // in the victim's file of that name.
    d.write_file("quenlo_teskel_42.jfc", "ours");
    EXPECT_EQ(lstat_of(leaf + "/quenlo_teskel_42.jfc").st_mode & S_IFMT, static_cast<unsigned>(S_IFREG));
    // The file behind the link has 5 bytes, yet no size is given, so the link was not followed.
    EXPECT_EQ(d.file_size("rec.jfr"), std::nullopt);
    EXPECT_THROW(d.open_file("rec.jfr"), ConfineError);
    EXPECT_THROW(d.open_file("fifo"), ConfineError);  // and no blocking open of the FIFO
    // Handing single files over: a link or a FIFO is refused, a missing file is made empty.
    EXPECT_THROW(d.hand_file("rec.jfr", TARGET_USER, TARGET_USER), ConfineError);
    EXPECT_THROW(d.hand_file("fifo", TARGET_USER, TARGET_USER), ConfineError);
    d.hand_file("new.log", TARGET_USER, TARGET_USER);
    d.hand_file("quenlo_teskel_42.jfc", TARGET_USER, TARGET_USER);
    for (const char* f : {"/new.log", "/quenlo_teskel_42.jfc"}) {
        auto st = lstat_of(leaf + f);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
        EXPECT_EQ(st.st_uid, TARGET_USER) << f;
    }
    EXPECT_EQ(d.file_size("new.log"), 0);
    EXPECT_EQ(d.file_size("quenlo_teskel_42.jfc"), 4);
    // The links and the FIFO are still there, so a walk that followed links would reach the victim
    // here.
    EXPECT_EQ(d.chown_tree(TARGET_USER, TARGET_USER), 0u);
    EXPECT_TRUE(d.remove("sub"));
    EXPECT_TRUE(d.remove("rec.jfr"));
    EXPECT_EQ(testsupport::tree_snapshot(victim), before);
    EXPECT_TRUE(fs::exists(victim + "/42/keep"));
}

TEST_F(TargetDirTest, HostileTreesTouchNothingOutside) {
    struct Case {
        const char* name;
        std::function<void(TargetDirTest&)> plant;
        bool refused;  // otherwise the directory is made inside the root
    } cases[] = {
        {"tmp/quenlo belongs to another user", [](TargetDirTest& t) { t.mkdir_as("/tmp/quenlo", OTHER, 0755); }, true},
        {"tmp/quenlo/teskel writable by all, not sticky",
         [](TargetDirTest& t) { t.mkdir_as("/tmp/quenlo/teskel", 0, 0777); }, true},
        {"tmp/quenlo a link of another user to a host directory",
         [](TargetDirTest& t) { t.link_as(t.victim, "/tmp/quenlo", OTHER); }, true},
        // A root-owned link is followed, but inside the root, where the host path does not exist.
        {"tmp/quenlo a root link to a host directory", [](TargetDirTest& t) { t.link_as(t.victim, "/tmp/quenlo", 0); },
         true},
        {"tmp/quenlo a relative climb", [](TargetDirTest& t) {
             // Resolved within the root, the climb stops at the root's own top, where the victim's
             // path does not exist.
             t.link_as("../../../../../../../../.." + t.victim, "/tmp/quenlo", 0);
         }, true},
        // The pid directory itself: whatever holds the name is replaced by a fresh directory.
        {"pid directory a link to a host directory",
         [](TargetDirTest& t) { t.link_as(t.victim + "/42", "/tmp/quenlo/teskel/42", 0); }, false},
        {"pid directory a link of the target's user",
         [](TargetDirTest& t) { t.link_as(t.victim + "/42", "/tmp/quenlo/teskel/42", TARGET_USER); }, false},
        {"pid directory of another user", [](TargetDirTest& t) { t.mkdir_as("/tmp/quenlo/teskel/42", OTHER, 0777); },
         false},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty /tmp. remove_all deletes a planted link without following
        // it, so the victim outlives the clean-up.
        fs::remove_all(root + "/tmp");
        fs::create_directories(root + "/tmp");
        ::chmod((root + "/tmp").c_str(), 01777);
        c.plant(*this);
        auto before = testsupport::tree_snapshot(victim);
        auto tr = TargetRoot::at(root);
        // Both outcomes are checked: a refusal must come as ConfineError where one is due, and a
        // success must leave a directory of the target's user and no change in the victim.
        try {
            auto d = HeldDirectory::create(tr, "/tmp/quenlo/teskel/42", Existing::KEEP_OR_REPLACE, TARGET_USER);
            EXPECT_FALSE(c.refused) << c.name;
            d.write_file("quenlo_teskel_42.jfc", "ours");
            d.chown_tree(TARGET_USER, TARGET_USER);
            d.remove("quenlo_teskel_42.jfc");
            auto st = lstat_of(root + "/tmp/quenlo/teskel/42");
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_uid, TARGET_USER) << c.name;
        } catch (const ConfineError& e) {
            EXPECT_TRUE(c.refused) << c.name << ": " << e.what();
        }
        EXPECT_EQ(testsupport::tree_snapshot(victim), before) << c.name;
        // A missing pid directory must be refused whatever was planted, and the second snapshot
        // shows that this lookup changed nothing outside either.
        EXPECT_THROW(HeldDirectory::open_existing(tr, "/tmp/quenlo/teskel/99"), ConfineError) << c.name;
        EXPECT_EQ(testsupport::tree_snapshot(victim), before) << c.name;
    }
}
