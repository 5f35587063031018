// The real teskel binary stopped by a signal in the middle of its window on a live JDK 17 JVM
// without a GC log, started as a shell starts a background job (SIGINT and SIGQUIT ignored): the
// run ends at once with 128 + the signal, and leaves neither its log output nor its recording in
// the JVM. And a failed run whose log cannot be switched off says so.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/proc_utils.h"
#include "common/stop_signals.h"
#include "teskel/channels/jcmd_channel.h"
#include "teskel/window/target_store.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

const std::string JATTACH = "/usr/bin/jattach";

class InterruptLive : public testing::Test {
protected:
    void SetUp() override {
        if (::access(JATTACH.c_str(), X_OK) != 0) GTEST_SKIP() << "jattach is not installed at " << JATTACH;
        fs::create_directories(dir / "work/tools/java_packages");
        fs::create_symlink(JATTACH, dir / ("work/tools/java_packages/jattach-" + common::get_arch()));
        jvm.emplace(testsupport::start_sample_jvm({}, {"--churn", "--exit-after", "300"}));
        pid = std::to_string(jvm->pid());
        // An earlier process with the same pid may have left its directory.
        fs::remove_all(teskel::target_store_dir(jvm->pid()));
    }
    void TearDown() override {
        if (jvm) fs::remove_all(teskel::target_store_dir(jvm->pid()));
    }

    // teskel with a window of a minute, as a background job of a script starts it.
    ChildProcess start_teskel() {
        fs::remove_all(dir / "log");
        fs::remove_all(dir / "out");
        ChildProcess::Options o;
        o.env = {{"TARVIK_VORLAN_LOG_DIR", dir / "log"}, {"TARVIK_WORK_PATH", dir / "work"},
                 {"TARVIK_VORLAN_LOG_LEVEL", "INFO"}, {"TARVIK_VORLAN_LOG_CONSOLE_LEVEL", "CRITICAL"}};
        return ChildProcess::spawn({"sh", "-c", "trap '' INT QUIT; exec \"$0\" \"$@\"", TESKEL_BIN, "-p", pid, "-j",
                                    dir / "out/result.json", "--duration", "1", "--store-path", dir / "store"},
                                   o);
    }
    // Waits for a line of the run's log; false when the run ends or a minute passes first.
    bool wait_for_log(ChildProcess& run, const std::string& text) {
        for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(100ms)) {
            std::error_code ec;
            if (fs::exists(dir / "log/vorlan.log", ec) &&
                testsupport::read_file(dir / "log/vorlan.log").find(text) != std::string::npos)
                return true;
            if (!run.running()) return false;
        }
        return false;
    }
    std::string jcmd(const std::string& command) const {
        return teskel::JcmdCollector(jvm->pid(), JATTACH).run_jcmd(command).output;
    }
    std::string log() const { return testsupport::read_file(dir / "log/vorlan.log"); }

    testsupport::TempDir dir{"teskel-interrupt"};
    std::optional<ChildProcess> jvm;
    std::string pid;
};

}  // namespace

TEST_F(InterruptLive, SignalInTheWindowEndsTheRunAndUndoesItsSteps) {
    struct Case {
        int sig;
        int count;  // a second one skips the uploads, and still undoes the steps
    };
    for (const Case c : {Case{SIGINT, 1}, Case{SIGTERM, 1}, Case{SIGHUP, 1}, Case{SIGINT, 2}}) {
        const std::string name = common::signal_name(c.sig);
        SCOPED_TRACE(name + " x" + std::to_string(c.count));
        auto run = start_teskel();
        ASSERT_TRUE(wait_for_log(run, "jfr_recorder: JFR started")) << log();
        std::this_thread::sleep_for(5s);
        for (int i = 0; i < c.count; ++i) ASSERT_EQ(::kill(run.pid(), c.sig), 0);

        const auto status = run.wait(10s);
        ASSERT_TRUE(status) << "teskel did not end within 10 s of " << name << "\n" << log();
        ASSERT_TRUE(WIFEXITED(*status)) << "ended by the signal itself: " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 128 + c.sig);

        const std::string list = jcmd("VM.log list");
        EXPECT_EQ(list.find("/tmp/quenlo/teskel/"), std::string::npos) << list;
        const std::string check = jcmd("JFR.check");
        EXPECT_EQ(check.find(teskel::JFR_RECORDING_NAME), std::string::npos) << check;

        const json doc = json::parse(testsupport::read_file(dir / "out/result.json"));
        EXPECT_EQ(doc["strategy"], "DYNAMIC_GC_LOG");
        EXPECT_EQ(doc["errors"], json::array({{{"stage", "interrupted"}, {"message", "collection interrupted by " + name}}}))
            << doc["errors"].dump();
        // What the window gathered is in the document: the log scraped, the recording written.
        ASSERT_TRUE(doc["gc_log"].is_object()) << doc.dump();
        EXPECT_EQ(doc["gc_log"]["dynamic_enabled"], true);
        EXPECT_GT(doc["jfr"]["file_size_bytes"].get<int64_t>(), 0) << doc["jfr"].dump();
        EXPECT_NE(log().find("gc_collector: interrupted, Arthas supplement skipped"), std::string::npos);
    }
}

// The run fails after it switched the log on (its metrics directory cannot be made) with an attach
// tool that refuses to switch it off: the recording is stopped, and the failure to switch the
// log off is an error in the log and in the error result.
TEST_F(InterruptLive, FailedRunThatCannotSwitchItsLogOffSaysSo) {
    const std::string refusing = dir / "refusing-jattach";
    testsupport::write_file(refusing, "#!/bin/sh\n"
                                      "case \"$*\" in *what=all=off*) echo 'refused by the test' >&2; exit 1;; esac\n"
                                      "exec " + JATTACH + " \"$@\"\n");
    ASSERT_EQ(::chmod(refusing.c_str(), 0755), 0);
    fs::remove(dir / ("work/tools/java_packages/jattach-" + common::get_arch()));
    fs::create_symlink(refusing, dir / ("work/tools/java_packages/jattach-" + common::get_arch()));
    testsupport::write_file(dir / ("store/" + pid), "a file where the run's directory goes\n");

    auto run = start_teskel();
    const auto status = run.wait(120s);
    ASSERT_TRUE(status) << log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

    const json doc = json::parse(testsupport::read_file(dir / "out/result.json"));
    ASSERT_GE(doc["errors"].size(), 2u) << doc.dump();
    EXPECT_EQ(doc["errors"][0]["stage"], "main");
    EXPECT_EQ(doc["errors"][1], json({{"stage", "jcmd_collector"}, {"message", "VM.log disable failed"}}))
        << doc["errors"].dump();
    EXPECT_NE(log().find(" - teskel - ERROR - gc_collector [jcmd_collector]: VM.log disable failed"), std::string::npos)
        << log();
    const std::string check = jcmd("JFR.check");
    EXPECT_EQ(check.find(teskel::JFR_RECORDING_NAME), std::string::npos) << check;

    // The log is still on, as the document says.
    const std::string list = jcmd("VM.log list");
    EXPECT_NE(list.find("/tmp/quenlo/teskel/" + pid + "/dynamic_gc_"), std::string::npos) << list;
}
