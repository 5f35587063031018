// The target outlives every run: one JVM goes through two collections (each loading and stopping
// the tool's agent, redeploying its files over the first run's), two memory reports and a
// malloc_trim, and still answers the attach tool and shuts down normally on SIGTERM. A file of the
// agent rewritten in place under the JVM used to crash it in its next native call or at exit.

#include <chrono>
#include <filesystem>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/jattach.h"
#include "teskel/gc_collector.h"
#include "teskel/options.h"
#include "testing/support/test_support.h"

using namespace std::chrono_literals;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

int exit_status(ChildProcess& child, std::chrono::seconds limit) {
    child.read_all(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    auto status = child.wait(10s);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace

TEST(TargetSurvives, TwoCollectionsTwoReportsAndATrim) {
    testsupport::TempDir dir{"teskel-survival"};
    testsupport::make_tools_dir(dir / "work", /*agent=*/true,
                                "arthas.httpPort=" + std::to_string(testsupport::free_port()) +
                                    "\narthas.telnetPort=" + std::to_string(testsupport::free_port()) + "\n");
    ::setenv("TARVIK_WORK_PATH", (dir / "work").c_str(), 1);

    auto jvm = testsupport::start_sample_jvm({"-Xmx128m", "-XX:+UseG1GC", "-Duser.home=" + dir.path()},
                                             {"--churn", "--exit-after", "300"});
    const std::string pid = std::to_string(jvm.pid());
    struct Cleanup {
        std::string path;
        ~Cleanup() { fs::remove_all(path); }
    } teskel_dir{"/tmp/quenlo/teskel/" + pid};

    teskel::Options options;
    options.store_path = dir / "store";
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("collection " + std::to_string(run));
        teskel::GCCollector collector(jvm.pid(), options);
        auto doc = collector.run(2);
        EXPECT_EQ(doc["strategy"], "DYNAMIC_GC_LOG");
        // An agent that failed to load or answer would show as an error entry.
        EXPECT_TRUE(doc["errors"].empty()) << doc["errors"].dump();
    }

    ChildProcess::Options env;
    env.env = {{"TARVIK_WORK_PATH", dir / "work"}, {"TARVIK_VORLAN_LOG_DIR", dir / "log"}};
    env.capture_stderr = true;
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-g"}, {"-g"}, {"--malloc-trim"}}) {
        std::vector<std::string> argv{VORLAN_BIN, "-p", pid};
        argv.insert(argv.end(), args.begin(), args.end());
        auto vorlan = ChildProcess::spawn(argv, env);
        EXPECT_EQ(exit_status(vorlan, 120s), 0) << args[0] << ": " << vorlan.output();
    }

    auto attach = common::run_jattach("/usr/bin/jattach", jvm.pid(), {"properties"}, 30);
    EXPECT_EQ(attach.code, 0) << attach.err;
    const int status = jvm.stop(20s);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 143) << "wait status " << status;
}
