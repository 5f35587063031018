/*
 * Runs real programs through run_cmd and checks exit codes, captured output, time limits and the
 * environment a child receives. Most commands are small sh scripts whose output and status are
 * known beforehand. A program that cannot start gives -1, and one ended by a signal gives 128 plus
 * the signal number. Tests about waiting also measure elapsed time, because a call that hangs
 * would otherwise only look slow.
 */
#include "common/run_cmd.h"

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/support/test_support.h"

using common::run_cmd;
using Clock = std::chrono::steady_clock;

namespace {

// Waits up to two seconds. A zombie counts as gone, since an orphan may stay unreaped for a while
// after it is killed.
bool process_gone(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        // The program name may itself hold spaces or brackets, so the search is for the last one.
        // In "42 (sleep) Z 1" the bracket is at index 9 and the state letter at 11.
        auto close = line.rfind(')');
        if (close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

TEST(RunCmd, CapturesBothStreamsAndStripsOnlyStdout) {
    auto r = run_cmd({"sh", "-c", "printf '  out  line \\n\\n'; printf ' err \\n' >&2; exit 3"});
    EXPECT_EQ(r.code, 3);
    // Both ends are trimmed but the inner double space stays; standard error is returned
    // untouched.
    EXPECT_EQ(r.out, "out  line");
    EXPECT_EQ(r.err, " err \n");
    EXPECT_FALSE(r.timed_out);

    // The text form splits on any white space and uses no shell.
    auto t = run_cmd("  echo \t a   b$HOME  ");
    EXPECT_EQ(t.code, 0);
    EXPECT_EQ(t.out, "a b$HOME");
}

TEST(RunCmd, ProgramThatCannotStartGivesMinusOneAndTheReason) {
    testsupport::TempDir dir;
    std::string not_exec = dir / "script";
    testsupport::write_file(not_exec, "#!/bin/sh\necho hi\n");
    ::chmod(not_exec.c_str(), 0644);
    // The script row has no execute bit, which stops even root from running it. The last row is an
    // empty argument list.
    struct Case {
        std::vector<std::string> argv;
        std::string reason;
    } cases[] = {
        {{"quenlo-no-such-program", "x"}, "No such file or directory"},
        {{dir / "missing"}, "No such file or directory"},
        {{not_exec}, "Permission denied"},
        {{}, "No such file or directory"},
    };
    for (const auto& c : cases) {
        auto r = run_cmd(c.argv);
        EXPECT_EQ(r.code, -1) << (c.argv.empty() ? "<empty>" : c.argv[0]);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
}

TEST(RunCmd, TimeOutKillsTheProgramAndItsChildren) {
    auto start = Clock::now();
    // The background sleep keeps the pipes open: only a kill of the whole group ends the wait.
    auto r = run_cmd({"sh", "-c", "sleep 60 & echo $!; sleep 60"}, 1.0);
    auto took = Clock::now() - start;
    EXPECT_TRUE(r.timed_out);
    EXPECT_NE(r.code, 0);
    // The shell died from SIGKILL: 128 + 9 = 137.
    EXPECT_EQ(r.code, 128 + SIGKILL);
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(5));
    // Guards the stoi below, which would throw on empty text. The output is the background sleep's
    // pid, printed before the time ran out.
    ASSERT_FALSE(r.out.empty());
    EXPECT_TRUE(process_gone(std::stoi(r.out))) << "grandchild " << r.out << " survived";
}

TEST(RunCmd, ProgramEndingBeforeTheTimeOutIsNotKilled) {
    auto start = Clock::now();
    auto r = run_cmd({"sh", "-c", "echo done"}, 30.0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "done");
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(RunCmd, DaemonKeepingThePipesOpenDoesNotHoldTheCaller) {
    auto start = Clock::now();
    auto r = run_cmd({"sh", "-c", "sleep 30 & echo $!"});
    // The background sleep still holds the pipes for 30 seconds, so an early return shows that the
    // wait ends with the shell.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(r.code, 0);
    ASSERT_FALSE(r.out.empty());
    pid_t daemon = std::stoi(r.out);
    // Left running on purpose (a started service must survive), ended here by the test.
    EXPECT_EQ(::kill(daemon, 0), 0);
    ::kill(daemon, SIGKILL);
}

TEST(RunCmd, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // A megabyte is far more than a pipe holds by default. Standard error is filled first, so a
    // caller reading standard output to its end before the other would wait forever.
    auto r = run_cmd({"sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' a >&2; head -c 1000000 /dev/zero | tr '\\0' b"},
                     30.0);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.size(), 1000000u);
    EXPECT_EQ(r.err.size(), 1000000u);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunCmd, InvalidUtf8IsReplacedAndStdinIsEmpty) {
    // cat ends at once only because standard input is empty; otherwise it would run into the time
    // limit.
    auto r = run_cmd({"sh", "-c", "printf 'a\\377b\\344\\270\\255'; cat"}, 10.0);
    EXPECT_EQ(r.code, 0);
    // The stray byte becomes U+FFFD and the valid three-byte character stays. The literal is split
    // because b is a hex digit and would be read as part of the escape before it.
    EXPECT_EQ(r.out, "a\xEF\xBF\xBD" "b\xE4\xB8\xAD");
}

TEST(RunCmd, SignalDispositionsOfTheCallerAreNotInherited) {
    // A caller ignoring SIGTERM must not make its children immune to it.
    struct sigaction ign {}, old {};
    // An ignored signal stays ignored across exec. Without a reset in the child, the shell would
    // survive its own kill, sleep five seconds and exit with 0 instead of 143.
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGTERM, &ign, &old);
    auto r = run_cmd({"sh", "-c", "kill -TERM $$; sleep 5"}, 10.0);
    ::sigaction(SIGTERM, &old, nullptr);
    EXPECT_EQ(r.code, 128 + SIGTERM);
}

TEST(RunCmd, ConcurrentCallersGetTheirOwnOutput) {
    std::vector<std::thread> threads;
    // Sized up front so that each thread writes only its own slot and needs no lock.
    std::vector<common::CmdResult> results(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &results] {
            for (int i = 0; i < 10; ++i) {
                // Output and status both depend on the thread: thread 3 in round 7 expects 307 and
                // exit code 3, so a mix-up between callers shows.
                auto r = run_cmd({"sh", "-c", "echo " + std::to_string(t * 100 + i) + "; exit " + std::to_string(t)}, 20.0);
                if (r.out != std::to_string(t * 100 + i) || r.code != t) {
                    results[t] = r;
                    return;
                }
            }
            results[t].code = t;
            results[t].out = "ok";
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) {
        EXPECT_EQ(results[t].out, "ok") << "thread " << t;
        EXPECT_EQ(results[t].code, t);
    }
}

// Programs (jattach enters targets' namespaces) never see the storage credentials; other
// variables pass.
TEST(RunCmd, CredentialVariablesAreNotPassedOn) {
    ::setenv("TARVIK_VORLAN_ACCESS_KEY_SECRET", "s3cr3t", 1);
    ::setenv("TARVIK_TESKEL_SECURITY_TOKEN", "t0ken", 1);
    ::setenv("QUENLO_PLAIN_SETTING", "kept", 1);
    // The vector type is spelled out to select the argument list form, as a bare braced string
    // could also build the text form.
    auto r = run_cmd(std::vector<std::string>{"env"}, 10.0);
    ::unsetenv("TARVIK_VORLAN_ACCESS_KEY_SECRET");
    ::unsetenv("TARVIK_TESKEL_SECURITY_TOKEN");
    ::unsetenv("QUENLO_PLAIN_SETTING");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.out.find("t0ken"), std::string::npos);
    EXPECT_NE(r.out.find("QUENLO_PLAIN_SETTING=kept"), std::string::npos);
}
