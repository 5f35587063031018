/*
 * Checks the helpers that start, watch and stop child processes, and above all the verdict on how
 * a JVM ended. That verdict is reported as a test failure, so failures_of runs a piece of code
 * with its failures caught, and the tests then inspect what was caught. Live JVMs cover a normal
 * end and a real crash, while a table of wait statuses covers the remaining endings without
 * starting a JVM. The last test makes sure that other programs are not treated as JVMs.
 */
#include "testing/support/test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>

using namespace testsupport;
namespace fs = std::filesystem;

TEST(ChildProcess, CapturesOutputAndStops) {
    // The sleep keeps the shell's command going after the line is printed, so running() is true
    // and stop() has something to end by signal.
    auto c = ChildProcess::spawn({"sh", "-c", "echo hello; sleep 60"});
    ASSERT_TRUE(c.wait_for_line("hello", 5s));
    EXPECT_TRUE(c.running());
    int st = c.stop(1s);
    EXPECT_TRUE(WIFSIGNALED(st));
    EXPECT_THROW(ChildProcess::spawn({"/nonexistent/program"}), std::runtime_error);
}

namespace {

// The kernel separates the arguments with NUL bytes. As spaces they can be searched as one text,
// and the next space marks where an argument ends.
std::string cmdline_of(pid_t pid) {
    std::string text = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// Failures the statement reports, caught instead of failing this test.
template <typename F>
std::vector<testing::TestPartResult> failures_of(F&& statement) {
    testing::TestPartResultArray results;
    {
        // The inner block ends the interception before the results are copied, so later failures
        // count again. Only this thread's failures are caught; one raised on another thread would
        // still fail the test.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        statement();
    }
    // TestPartResultArray cannot be copied, so the entries are moved over to a vector that can be
    // returned.
    std::vector<testing::TestPartResult> out;
    for (int i = 0; i < results.size(); ++i) out.push_back(results.GetTestPartResult(i));
    return out;
}

}  // namespace

TEST(SampleJvm, StartsAndReportsItsPid) {
    auto jvm = start_sample_jvm({"-Xmx64m"}, {"--heap-mb", "8", "--exit-after", "60"});
    EXPECT_NE(jvm.output().find("READY " + std::to_string(jvm.pid())), std::string::npos);
    // The sample was asked to hold 8 MB, and rss_kb counts in kB, hence more than 8192.
    EXPECT_GT(rss_kb(jvm.pid()), 8 * 1024);
}

// A JVM that ends normally, stopped or by itself, fails nothing; its fatal error file would have
// gone to a directory of its own, removed with it.
TEST(JvmEnding, NormalEndsPass) {
    std::string error_dir;
    // The JVMs live inside the lambda, so they are also destroyed while failures are still caught.
    // error_dir is declared outside because it is checked after they are gone.
    auto results = failures_of([&] {
        auto stopped = start_sample_jvm({"-Xmx64m"}, {"--exit-after", "60"});
        const std::string cmdline = cmdline_of(stopped.pid());
        const auto at = cmdline.find("-XX:ErrorFile=");
        ASSERT_NE(at, std::string::npos) << cmdline;
        // 14 is the length of "-XX:ErrorFile=". In "java -XX:ErrorFile=/tmp/d/e.log " the option
        // is at 5 and the next space at 31, so 31 - 5 - 14 = 12 characters are taken and the
        // parent is /tmp/d.
        error_dir = fs::path(cmdline.substr(at + 14, cmdline.find(' ', at) - at - 14)).parent_path();
        EXPECT_TRUE(fs::is_directory(error_dir)) << error_dir;
        // 143 is 128 + 15: the JVM handles SIGTERM and exits by its own means, so the status is an
        // exit and not a death by signal.
        EXPECT_EQ(stopped.stop(), W_EXITCODE(143, 0));

        auto by_itself = start_sample_jvm({"-Xmx64m"}, {"--exit-after", "1"});
        EXPECT_TRUE(by_itself.wait(60s));
    });
    for (const auto& r : results) ADD_FAILURE() << r.message();
    EXPECT_FALSE(fs::exists(error_dir)) << error_dir;
}

// The check itself, against a JVM that really crashes: the test would fail, showing the fatal
// error file, and the file leaves with its directory.
TEST(JvmEnding, ACrashedJvmFailsTheTest) {
    auto results = failures_of([] {
        auto jvm = ChildProcess::spawn({java_bin(), QUENLO_SOURCE_DIR "/tests/support/Crash.java"});
        ASSERT_TRUE(jvm.wait_for_line("READY", 60s)) << jvm.output();
        EXPECT_TRUE(jvm.wait(60s)) << "the crashing JVM did not end";
    });
    // Exactly one failure is expected, and this guards the access to results[0].
    ASSERT_EQ(results.size(), 1u);
    const std::string message = results[0].message();
    EXPECT_TRUE(results[0].nonfatally_failed());
    EXPECT_NE(message.find("ended by itself with"), std::string::npos) << message;
    EXPECT_NE(message.find("A fatal error has been detected by the Java Runtime Environment"), std::string::npos)
        << message;
    EXPECT_NE(message.find("SIGSEGV"), std::string::npos) << message;
    const auto at = message.find("fatal error file ");
    ASSERT_NE(at, std::string::npos) << message;
    // 17 is the length of "fatal error file ", and the path runs up to the colon that follows it.
    const std::string file = message.substr(at + 17, message.find(':', at) - at - 17);
    EXPECT_FALSE(fs::exists(fs::path(file).parent_path())) << file;
}

TEST(JvmEnding, FaultsOfTheEndingTable) {
    TempDir clean("quenlo-test-ending");
    TempDir crashed("quenlo-test-ending");
    write_file(crashed / "hs_err_pid42.log", "#\n# A fatal error has been detected by the Java Runtime Environment:\n");
    struct Case {
        const char* name;
        int status;
        bool by_itself;
        bool reduced_signals;
        bool with_file;
        const char* fault;  // part of the text, or nullptr when the ending is normal
    };
    // The expected ending depends on the flags: 143 when stopped, 0 when it ended by itself, death
    // by SIGTERM with reduced signals, where the JVM leaves that signal alone. The last row shows
    // that a fatal error file is a fault even when the status is the expected one.
    const Case cases[] = {
        {"stopped, 143", W_EXITCODE(143, 0), false, false, false, nullptr},
        {"ended by itself, 0", W_EXITCODE(0, 0), true, false, false, nullptr},
        {"-Xrs, killed by SIGTERM", W_EXITCODE(0, SIGTERM), false, true, false, nullptr},
        {"stopped, 0", W_EXITCODE(0, 0), false, false, false, "exit status 0 (expected exit status 143)"},
        {"ended by itself, 1", W_EXITCODE(1, 0), true, false, false, "exit status 1 (expected exit status 0)"},
        {"aborted", W_EXITCODE(0, SIGABRT), true, false, false, "killed by signal 6"},
        {"SIGKILL after the grace", W_EXITCODE(0, SIGKILL), false, false, false, "killed by signal 9"},
        {"-Xrs, 143", W_EXITCODE(143, 0), false, true, false, "expected to be killed by SIGTERM"},
        {"never ended", -1, false, false, false, "did not end"},
        {"stopped, 143, fatal error file", W_EXITCODE(143, 0), false, false, true,
         "hs_err_pid42.log:\n    #\n    # A fatal error has been detected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fault = jvm_ending_fault(c.status, c.by_itself, c.with_file ? crashed.path() : clean.path(),
                                      c.reduced_signals);
        if (!c.fault) {
            // The streamed part is evaluated only when the check fails, so *fault is never read
            // while empty.
            EXPECT_FALSE(fault) << *fault;
        } else {
            ASSERT_TRUE(fault);
            EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
        }
    }
}

// Only a java with a JDK around it is watched: a program that is merely named java runs as given.
TEST(JvmEnding, OnlyARealJdkLauncherIsAJvm) {
    EXPECT_TRUE(is_jvm_launcher(java_bin()));
    if (auto home = jdk25_home()) EXPECT_TRUE(is_jvm_launcher(*home + "/bin/java"));
    EXPECT_FALSE(is_jvm_launcher("/bin/sleep"));
    TempDir dir("quenlo-test-fake-java");
    // The copy keeps its executable mode and runs, but has no JDK around it, so the name java
    // alone must not be enough.
    fs::copy_file("/bin/sleep", dir / "java");
    EXPECT_FALSE(is_jvm_launcher(dir / "java"));
    auto fake = ChildProcess::spawn({dir / "java", "60"});
    EXPECT_EQ(cmdline_of(fake.pid()).find("ErrorFile"), std::string::npos);
}
