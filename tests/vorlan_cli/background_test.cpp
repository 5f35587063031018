// The detached background copy: argument list, new session, no ties to this process.

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/support/test_support.h"
#include "vorlan/background.h"
#include "vorlan/command_line.h"
#include "vorlan/run_exit.h"
#include "vorlan/vorlan_app.h"

using namespace vorlan;
using testsupport::TempDir;

namespace {

// A stand-in for the tool: records its arguments, session, parent and standard output, after a
// pause that shows the caller did not wait for it.
std::string make_recorder(const TempDir& dir) {
    const std::string path = dir / "recorder.sh";
    // The script writes to a temporary name and renames it at the end, so whoever finds "record"
    // finds it complete. Splitting the stat line gives the pid in field 1, the parent in field 4
    // and the session in field 6.
    testsupport::write_file(path,
                            "#!/bin/sh\n"
                            "sleep 0.3\n"
                            "out=\"$(dirname \"$0\")/record\"\n"
                            "printf '%s\\n' \"$@\" > \"$out.tmp\"\n"
                            "read -r stat < /proc/$$/stat\n"
                            "set -- $stat\n"
                            "echo \"pid=$1 ppid=$4 sid=$6\" >> \"$out.tmp\"\n"
                            "echo \"stdout=$(readlink /proc/$$/fd/1)\" >> \"$out.tmp\"\n"
                            "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

// Polls up to 100 times with 50 ms between, about five seconds in all, and returns an empty list
// on timeout, which the callers' size checks turn into a failure.
std::vector<std::string> wait_for_record(const TempDir& dir) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream in(dir / "record");
        if (in) {
            std::vector<std::string> lines;
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

std::string own_session() {
    std::ostringstream s;
    s << ::getsid(0);
    return s.str();
}

}  // namespace

TEST(BackgroundCopy, StartsDetachedInANewSessionWithoutWaiting) {
    TempDir dir;
    const std::string recorder = make_recorder(dir);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn_detached(recorder, {"--pid", "9", "two words", ""});
    // The recorder sleeps 300 ms before it does anything, so returning within 250 ms proves that
    // the caller did not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    ASSERT_GT(pid, 0);

    auto lines = wait_for_record(dir);
    // Four arguments, one of them empty and so a blank line, then the line of ids and the standard
    // output line.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"--pid", "9", "two words", ""}));
    std::istringstream ids(lines[4]);
    std::string p, pp, sid;
    ids >> p >> pp >> sid;
    // The returned pid must be that of the program itself, not of some intermediate process.
    EXPECT_EQ(p, "pid=" + std::to_string(pid));
    EXPECT_NE(pp, "ppid=" + std::to_string(::getpid()));  // re-parented: never our zombie
    EXPECT_NE(sid, "sid=" + own_session());
    EXPECT_EQ(lines[5], "stdout=/dev/null");
}

TEST(BackgroundCopy, AProgramThatCannotStartIsReported) {
    try {
        // A failed start has to reach the caller as an exception carrying the system's reason,
        // rather than as a pid that looks valid.
        spawn_detached("/nonexistent/vorlan", {"--pid", "1"});
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
}

TEST(BackgroundCopy, TheAppStartsItWithTheProfilingArguments) {
    TempDir dir;
    std::ostringstream out, err;
    VorlanApp app(parse_command_line({"-p", "31337", "-m", "-c", "--duration", "90", "--region", "r",
                                      "--access-key-secret", "SK", "--graph-after-profiling"},
                                     out, err));
    // Has to be set before the start, so that the app launches the recorder in place of its own
    // binary.
    app.self_executable_path = make_recorder(dir);
    app.start_background_profiling(31337);
    auto lines = wait_for_record(dir);
    // The recorder adds two lines of its own after the arguments, so the list is longer than the
    // part compared. The kinds come out as --cpu, --memory although they were given as -m, -c.
    ASSERT_GE(lines.size(), 11u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 11),
              (std::vector<std::string>{"--pid", "31337", "--duration", "90", "--store-path",
                                        "/tmp/quenlo/java-profiler", "--jfr-upload-mode", "off",
                                        "--background-process", "--cpu", "--memory"}));
}
