// A target process under a fake host root (ROOT_DIR): its files are reached through
// <root>/proc/<pid>/root, links inside it stay inside it, and its working directory comes from
// <root>/proc/<pid>/cwd.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "teskel/gc_log/scraper.h"
#include "teskel/gc_log/xlog_params.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using namespace gc_log;
using common::NamedFile;

namespace {

// ROOT_DIR is read once per process, so it is set before the first call that reads it.
const std::string& fake_root() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/gclog-root-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        ::setenv("ROOT_DIR", dir.c_str(), 1);
        return dir;
    }();
    return root;
}
struct FakeTarget : ::testing::Test {
    const std::string& ROOT = fake_root();
    const int pid = 4242;
    std::string target_root = ROOT + "/proc/4242/root";
    void SetUp() override {
        fs::create_directories(target_root + "/app");
        fs::create_directories(target_root + "/logs");
        fs::create_directories(target_root + "/etc");
        std::error_code ec;
        fs::remove(ROOT + "/proc/4242/cwd", ec);
        fs::create_directory_symlink("/app", ROOT + "/proc/4242/cwd");
        set_user(0);
    }
    // The target's user as its status file gives it.
    void set_user(uid_t uid) const {
        const std::string id = std::to_string(uid);
        testsupport::write_file(ROOT + "/proc/4242/status", "Name:\tjava\nUid:\t" + id + "\t" + id + "\t" + id + "\t" +
                                                                 id + "\nGid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\n");
    }
    static void TearDownTestSuite() { fs::remove_all(fake_root()); }
    std::string store() const { return ROOT + "/store"; }
};

const std::string PAUSE = "[0.5s][info][gc] GC(0) Pause Full (System.gc()) 9M->1M(9M) 10.0ms\n";

}  // namespace

TEST_F(FakeTarget, RelativeLogPathUsesTheWorkingDirectory) {
    testsupport::write_file(target_root + "/app/gc.log", PAUSE);
    EXPECT_EQ(detect_log_path(pid, "java -Xloggc:gc.log -jar app.jar"), "/app/gc.log");
    EXPECT_EQ(detect_log_path(pid, "java -Xloggc:missing.log"), "missing.log");
    EXPECT_EQ(detect_log_path(pid, "-Xlog:gc:file=/logs/gc-%p.log"), "/logs/gc-4242.log");
}

TEST_F(FakeTarget, ScrapeReadsThroughTheTargetRoot) {
    testsupport::write_file(target_root + "/logs/gc.log", PAUSE);
    testsupport::write_file(target_root + "/logs/gc.log.0", PAUSE);
    auto r = scrape(pid, "/logs/gc.log", 5, nullptr, store());
    EXPECT_EQ(r.path, "/logs/gc.log");
    EXPECT_EQ(r.log_rotation.rotating_paths, std::vector<std::string>{"/logs/gc.log.0"});
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 2);

    // JDK 8 rotation: only gc.log.<N>.current exists inside the target
    testsupport::write_file(target_root + "/logs/jdk8.log.1.current", PAUSE);
    auto f = _resolve_readable_path(pid, "/logs/jdk8.log");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->path, ROOT + "/proc/4242/root/logs/jdk8.log.1.current");
}

TEST_F(FakeTarget, LinksInsideTheTargetCannotReachHostFiles) {
    // an absolute link resolves inside the target's root, not on the host
    testsupport::write_file(ROOT + "/secret", "[0.5s][info][gc] GC(0) Pause Full (host secret) 9M->1M(9M) 10.0ms\n");
    testsupport::write_file(target_root + "/etc/gc.log", PAUSE);
    fs::create_symlink(ROOT + "/secret", target_root + "/logs/escape.log");
    fs::create_symlink("/etc/gc.log", target_root + "/logs/inside.log");
    fs::create_symlink("../../../../secret", target_root + "/logs/dotdot.log");

    EXPECT_FALSE(NamedFile::in_target(pid, "/logs/escape.log").exists());
    EXPECT_EQ(_read_log_file(NamedFile::in_target(pid, "/logs/inside.log")).text, PAUSE);
    EXPECT_EQ(_read_log_file(NamedFile::in_target(pid, "/logs/dotdot.log")).text, "");

    auto r = scrape(pid, "/logs/escape.log", 5, nullptr, store());
    EXPECT_EQ(r.log_quality.issues, std::vector<std::string>{"GC log file not found"});
}

TEST_F(FakeTarget, RotationIsLookedForInsideTheTargetRoot) {
    // /linked points at an absolute directory that exists on the host with archives in it; inside the
    // target it names the target's own copy, which has none
    const std::string host_dir = ROOT + "/hostlogs";
    testsupport::write_file(host_dir + "/gc.log.0", PAUSE);
    testsupport::write_file(host_dir + "/gc.log.1", PAUSE);
    testsupport::write_file(host_dir + "/gc.log.0.current", PAUSE);
    testsupport::write_file(target_root + host_dir + "/gc.log", PAUSE);
    fs::create_directory_symlink(host_dir, target_root + "/linked");

    auto r = scrape(pid, "/linked/gc.log", 5, nullptr, store());
    EXPECT_FALSE(r.log_rotation.detected);
    EXPECT_TRUE(r.log_rotation.rotating_paths.empty());
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 1);
}

TEST_F(FakeTarget, TargetNamedPathsAreNotReadOnTheHostForAnotherMountNamespace) {
    // pid 4242 has no namespace to compare with the tool's: the path it names is read only inside it
    const std::string path = ROOT + "/hostonly/gc.log";
    const std::string three = "[0.6s][info][gc] GC(1) Pause Full (System.gc()) 9M->1M(9M) 10.0ms\n"
                              "[0.7s][info][gc] GC(2) Pause Full (System.gc()) 9M->1M(9M) 10.0ms\n"
                              "[0.8s][info][gc] GC(3) Pause Full (System.gc()) 9M->1M(9M) 10.0ms\n";
    testsupport::write_file(path, PAUSE);
    testsupport::write_file(path + ".0", three);
    auto r = scrape(pid, path, 5, nullptr, store());
    EXPECT_EQ(r.log_quality.issues, std::vector<std::string>{"GC log file not found"});
    EXPECT_FALSE(_resolve_readable_path(pid, path));

    // the target's own copies are read, rotated ones included
    testsupport::write_file(target_root + path, PAUSE);
    testsupport::write_file(target_root + path + ".0", PAUSE);
    r = scrape(pid, path, 5, nullptr, store());
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 2);

    // a path the operator names is read where it stands
    r = scrape(pid, path, 5, nullptr, store(), false, true);
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 4);
}

// A device node at the log path, inside the target or named directly: refused as not a regular
// file before any driver is opened.
TEST_F(FakeTarget, DeviceNodeAtTheLogPathIsNeverOpened) {
    if (auto why = testsupport::make_driverless_node(target_root + "/logs/node.log")) GTEST_SKIP() << *why;
    for (const auto& file : {NamedFile::in_target(pid, "/logs/node.log"), NamedFile::direct(target_root + "/logs/node.log")}) {
        SCOPED_TRACE(file.path);
        errno = 0;
        EXPECT_FALSE(file.open());
        EXPECT_EQ(errno, EINVAL);
    }
}

// A path the target names is read only as a file of the target's own user: a JVM of another
// user naming root's private file as its log gets nothing read, nothing kept.
TEST_F(FakeTarget, TargetNamedPathsOfAnotherUserAreNotRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string log = target_root + "/logs/secret.log";
    testsupport::write_file(log, PAUSE);
    ::chmod(log.c_str(), 0600);
    set_user(65534);
    fs::remove_all(store());
    auto r = scrape(pid, "/logs/secret.log", 5, nullptr, store(), /*keep_artifacts=*/true);
    EXPECT_EQ(r.log_quality.issues, std::vector<std::string>{"GC log file does not belong to the target's user"});
    EXPECT_FALSE(fs::exists(store() + "/" + TRUNCATED_LOG_NAME));

    ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
    r = scrape(pid, "/logs/secret.log", 5, nullptr, store(), true);
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 1);
    for (const auto& name : {TRUNCATED_LOG_NAME, EVENTS_FILE_NAME}) {
        struct stat st {};
        ASSERT_EQ(::stat((store() + "/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The operator's own path is read whoever owns it.
    ASSERT_EQ(::chown(log.c_str(), 0, 0), 0);
    r = scrape(pid, "/logs/secret.log", 5, nullptr, store(), false, true);
    ASSERT_TRUE(r.local_parsed);
}

// Inside a container the same holds: an archive the target's user linked to a file of root's in
// its root is neither found as rotation nor merged.
TEST_F(FakeTarget, RotatedArchivesAreOpenedAsTheActiveFileIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const std::string logs = target_root + "/userlogs";
    testsupport::write_file(logs + "/gc.log", PAUSE);
    testsupport::write_file(target_root + "/etc/private.log", PAUSE + PAUSE + PAUSE);
    ::chmod((target_root + "/etc/private.log").c_str(), 0600);
    fs::create_symlink("/etc/private.log", logs + "/gc.log.0");
    for (const char* p : {"", "/gc.log", "/gc.log.0"}) ASSERT_EQ(::lchown((logs + p).c_str(), 65534, 65534), 0);
    set_user(65534);
    auto r = scrape(pid, "/userlogs/gc.log", 5, nullptr, store());
    ASSERT_TRUE(r.local_parsed);
    EXPECT_EQ(r.local_parsed->gc_events_count, 1);
    EXPECT_FALSE(r.log_rotation.detected);
    fs::remove_all(logs);
}
