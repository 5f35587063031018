#include "testing/support/test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

using namespace testsupport;

TEST(ChildProcess, CapturesOutputAndStops) {
    auto c = ChildProcess::spawn({"sh", "-c", "echo hello; sleep 60"});
    ASSERT_TRUE(c.wait_for_line("hello", 5s));
    EXPECT_TRUE(c.running());
    int st = c.stop(1s);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_THROW(ChildProcess::spawn({"/nonexistent/program"}), std::runtime_error);
}

TEST(SampleJvm, StartsAndReportsItsPid) {
    auto jvm = start_sample_jvm({"-Xmx64m"}, {"--heap-mb", "8", "--exit-after", "60"});
    EXPECT_NE(jvm.output().find("READY " + std::to_string(jvm.pid())), std::string::npos);
    EXPECT_GT(rss_kb(jvm.pid()), 8 * 1024);
}
