// Library runs against a target whose root is a fixture tree under ROOT_DIR, with links planted
// towards a host directory. Nothing on the host may be written, chowned or removed. ROOT_DIR is
// read once per process, so it is set before any test runs.

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/confine.h"
#include "teskel/window/dynamic_gclog.h"
#include "teskel/window/jfr_recording.h"
#include "teskel/window/target_store.h"
#include "testing/support/test_support.h"

using namespace teskel;
namespace fs = std::filesystem;

namespace {

// No such process has to run: SetUp writes the proc entries for this number under the fixture's
// host directory.
constexpr int PID = 4242;
// Must match the Uid and Gid lines that SetUp writes into the status file.
constexpr uid_t TARGET_USER = 1000;
constexpr uid_t OTHER = 65534;

// Empty until the environment's SetUp has run, so nothing may derive a path from it during static
// initialisation.
std::string g_base;  // host/ is the ROOT_DIR, victim/ a host directory outside it

class FixtureRoot : public testing::Environment {
public:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/quenlo-dynlog-root-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        g_base = tmpl;
        ::setenv("ROOT_DIR", (g_base + "/host").c_str(), 1);
        ::setenv("TARVIK_VORLAN_LOG_DIR", (g_base + "/log").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(g_base); }
};
// Registered during static initialisation, so its SetUp runs before the first test; googletest
// owns the object and deletes it.
const auto* const g_env = testing::AddGlobalTestEnvironment(new FixtureRoot);

class HostileRoot : public testing::Test {
public:
    // Also called by the test body before each case, so it first removes both trees and rebuilds
    // them from nothing.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to play other users";
        fs::remove_all(g_base + "/host");
        fs::remove_all(victim);
        proc = g_base + "/host/proc/" + std::to_string(PID);
        root = proc + "/root";
        testsupport::write_file(proc + "/status", "Name:\tjava\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n");
        // Field 22, the start time in clock ticks, is 5000 here.
        testsupport::write_file(proc + "/stat", "4242 (java) S 1 4242 4242 0 -1 0 0 0 0 0 0 0 0 0 20 0 30 0 5000 0 0\n");
        fs::create_directories(root + "/tmp");
        ::chmod((root + "/tmp").c_str(), 01777);
        const std::string p = std::to_string(PID);
        // The decoys sit where the tool's own paths would land through a followed link: with
        // /tmp/quenlo pointing at the victim, /tmp/quenlo/teskel/4242 becomes victim/teskel/4242.
        testsupport::write_file(victim + "/" + p + "/keep", "keep\n");
        testsupport::write_file(victim + "/teskel/" + p + "/quenlo_teskel_" + p + ".jfc", "host settings\n");
        testsupport::write_file(victim + "/teskel/" + p + "/teskel_" + p + "_1.jfr", "host recording\n");
        testsupport::write_file(victim + "/teskel/" + p + "/dynamic_gc_" + p + "_1.log",
                                "[2026-01-01T00:00:00.000+0000][info][gc] GC(0) Pause Young 2M->1M(8M) 1.0ms\n");
    }
    // The target is stored as given and may climb or be absolute. lchown changes the owner of the
    // link itself, where chown would follow it into the victim.
    void link_as(const std::string& target, const std::string& in_root, uid_t uid) {
        fs::create_directories(fs::path(root + in_root).parent_path());
        fs::create_symlink(target, root + in_root);
        ::lchown((root + in_root).c_str(), uid, uid);
    }
    // Initialised for each test object, which googletest creates after the environment has set the
    // base.
    const std::string victim = g_base + "/victim";
    std::string proc, root;
};

}  // namespace

TEST_F(HostileRoot, RunsTouchNothingOnTheHost) {
    const std::string p = std::to_string(PID);
    // The climbing link lies eight directories below the real root, so its ten ".." steps reach
    // "/" when resolved without confinement; surplus steps stay there. In the last case the link
    // is the final component, and a real directory is expected in its place.
    struct Case {
        const char* name;
        std::function<void(HostileRoot&)> plant;
        bool directory_made;  // otherwise refused
    } cases[] = {
        {"tmp/quenlo a root link to the host directory", [](HostileRoot& t) { t.link_as(t.victim, "/tmp/quenlo", 0); },
         false},
        {"tmp/quenlo a link of another user", [](HostileRoot& t) { t.link_as(t.victim, "/tmp/quenlo", OTHER); }, false},
        {"tmp/quenlo/teskel a climbing link",
         [](HostileRoot& t) { t.link_as("../../../../../../../../../.." + t.victim + "/teskel", "/tmp/quenlo/teskel", 0); },
         false},
        {"pid directory a link to the host directory",
         [p](HostileRoot& t) { t.link_as(t.victim + "/teskel/" + p, "/tmp/quenlo/teskel/" + p, TARGET_USER); }, true},
    };
    for (const auto& c : cases) {
        SetUp();
        c.plant(*this);
        // Taken after planting, so that any later difference comes from the calls under test.
        const auto before = testsupport::tree_snapshot(victim);
        const std::string in_victim = victim + "/teskel/" + p;
        const std::string through_link = TargetFile::in(PID, jfr_settings_path(PID))->host_path();

        // Files named by host views that lead through the planted links.
        cleanup_jfr(TargetFile::in(PID, target_store_dir(PID) + "/teskel_" + p + "_1.jfr")->host_path(), through_link);
        // The victim's log holds one pause line, so a count of 1 would mean the link was followed.
        EXPECT_EQ(count_gc_events_in_file(PID, target_store_dir(PID) + "/dynamic_gc_" + p + "_1.log"), 0) << c.name;
        EXPECT_EQ(testsupport::tree_snapshot(victim), before) << c.name;

        // The recording start makes the directory, writes the settings, hands them over and,
        // without a channel, takes the settings away again.
        try {
            // The null channel ends the start after the file work, so no live JVM is needed.
            auto start = start_jfr_recording(PID, 3, false, false, 17, nullptr);
            EXPECT_TRUE(c.directory_made) << c.name;
            EXPECT_FALSE(start.started);
            EXPECT_EQ(start.error, "JcmdCollector not provided");
            struct stat st {};
            // lstat, since stat would follow a surviving link and report the victim's directory as
            // a directory.
            ASSERT_EQ(::lstat((root + target_store_dir(PID)).c_str(), &st), 0) << c.name;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
            EXPECT_EQ(st.st_uid, TARGET_USER) << c.name;
            EXPECT_TRUE(fs::is_empty(root + target_store_dir(PID))) << c.name;
        } catch (const common::ConfineError& e) {
            EXPECT_FALSE(c.directory_made) << c.name << ": " << e.what();
        }
        EXPECT_EQ(testsupport::tree_snapshot(victim), before) << c.name;

        // The run-time GC log's directory is made the same way.
        try {
            // Runs on what the recording start left: where that made the directory, this call
            // meets a real one; in the refused cases the link is still there and must be refused
            // again.
            auto target = prepare_dynamic_gc_log(PID, "test");
            EXPECT_TRUE(c.directory_made) << c.name;
            EXPECT_EQ(target.directory, target_store_dir(PID));
        } catch (const common::ConfineError& e) {
            EXPECT_FALSE(c.directory_made) << c.name << ": " << e.what();
        }
        EXPECT_EQ(testsupport::tree_snapshot(victim), before) << c.name;
    }
}
