// The probe's procfs reads under a fake host root (ROOT_DIR): the command line with its NUL
// separators and broken UTF-8, and the uptime from /proc/<pid>/stat and the boot time.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "teskel/probe/jvm_probe.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using namespace teskel;

namespace {

// ROOT_DIR is read once per process, so it is set before the first call that reads it.
const std::string& fake_root() {
    static const std::string root = [] {
        char tmpl[] = "/tmp/probe-root-XXXXXX";
        std::string dir = ::mkdtemp(tmpl);
        ::setenv("ROOT_DIR", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

struct FakeProc : ::testing::Test {
    const std::string& ROOT = fake_root();
    static void TearDownTestSuite() { fs::remove_all(fake_root()); }
};

TEST_F(FakeProc, CommandLine) {
    testsupport::write_file(ROOT + "/proc/4242/cmdline",
                            std::string("java\0-Xmx1g\0-Dname=\xff\0-jar\0app.jar\0", 34));
    EXPECT_EQ(read_cmdline(4242), "java -Xmx1g -Dname=\xEF\xBF\xBD -jar app.jar");
    EXPECT_EQ(read_cmdline(4243), "");
    try {
        probe_jvm(4243, std::nullopt);
        ADD_FAILURE() << "no failure";
    } catch (const ProbeError& e) {
        EXPECT_STREQ(e.what(), "Cannot read cmdline for pid 4243");
    }
}

TEST_F(FakeProc, Uptime) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const int64_t now_s = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    // Booted 1000 s ago, the process started 400 s after boot: up for about 600 s.
    testsupport::write_file(ROOT + "/proc/stat", "cpu  1 2 3\nbtime " + std::to_string(now_s - 1000) + "\n");
    testsupport::write_file(ROOT + "/proc/5000/stat",
                            "5000 (java) S 1 5000 5000 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 30 0 " +
                                std::to_string(400 * hz) + " 123456 789\n");
    Uptime up = compute_uptime(5000);
    EXPECT_GE(up.uptime_ms, 600000);
    EXPECT_LT(up.uptime_ms, 602000);
    EXPECT_GE(up.probe_timestamp_ms, now_s * 1000);

    testsupport::write_file(ROOT + "/proc/5001/stat", "5001 (java) S 1 2 3\n");  // too few fields
    EXPECT_EQ(compute_uptime(5001).uptime_ms, 0);
    EXPECT_EQ(compute_uptime(5001).probe_timestamp_ms, 0);
    EXPECT_EQ(compute_uptime(5002).uptime_ms, 0);  // no stat file
    testsupport::write_file(ROOT + "/proc/stat", "cpu 1 2 3\n");  // no boot time
    EXPECT_EQ(compute_uptime(5000).uptime_ms, 0);
}

}  // namespace
