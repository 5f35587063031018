// GCCollector on live JVMs with windows of seconds: both flows, the document, the JVM metrics
// series, the supplements, the cleanup, and the strategy failure of a JDK 8 without a GC log.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <pty.h>
#include <set>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/arthas_agent.h"
#include "common/jattach.h"
#include "common/proc_utils.h"
#include "teskel/gc_collector.h"
#include "teskel/channels/jcmd_channel.h"
#include "teskel/options.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> keys_of(const json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const std::vector<std::string> SEVENTEEN_KEYS = {
    "version", "strategy", "channels", "adaptive", "pid", "pod", "jvm", "gc_log_validation", "jvm_probe",
    "channels_info", "gc_log", "jfr", "os_metrics_oss_key", "local_rules", "duration_sec", "gc_log_window_min",
    "errors"};

// The attach socket a run would have made the JVM create.
std::string attach_socket(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string text((std::istreambuf_iterator<char>(status)), {});
    return "/proc/" + std::to_string(pid) + "/root/tmp/.java_pid" + std::to_string(common::namespace_pid(text, pid));
}

class Collect : public testing::Test {
public:
    void SetUp() override {
        // The stand-in agent for the Arthas supplement, on ports of its own.
        agent_http_port = std::to_string(testsupport::free_port());
        agent_telnet_port = std::to_string(testsupport::free_port());
        packages = testsupport::make_tools_dir(
            dir / "work", /*agent=*/true,
            "arthas.httpPort=" + agent_http_port + "\narthas.telnetPort=" + agent_telnet_port + "\n", jattach);
        ::setenv("TARVIK_WORK_PATH", (dir / "work").c_str(), 1);
        options.store_path = dir / "store";
    }
    void TearDown() override {
        for (pid_t pid : targets) fs::remove_all("/tmp/quenlo/teskel/" + std::to_string(pid));
    }
    // `churn` keeps the JVM collecting garbage; a JVM logging to its standard output does without,
    // since nobody reads the pipe after "READY" and a full pipe would stall the JVM's logging.
    ChildProcess jvm(const std::vector<std::string>& jvm_options, const std::string& java = testsupport::java_bin(),
                     bool churn = true) {
        // The agent's log goes to the JVM's user.home, not root's.
        std::vector<std::string> all = jvm_options;
        all.push_back("-Duser.home=" + dir.path());
        std::vector<std::string> args{"--exit-after", "300"};
        if (churn) args.insert(args.begin(), "--churn");
        auto child = testsupport::start_sample_jvm(all, args, java);
        targets.push_back(child.pid());
        return child;
    }
    json collect(pid_t pid, int window_seconds) {
        teskel::GCCollector collector(pid, options);
        return collector.run(window_seconds);
    }

    std::string jattach = "/usr/bin/jattach";
    std::string packages;
    std::string agent_http_port, agent_telnet_port;
    TempDir dir{"teskel-collect"};
    teskel::Options options;
    std::vector<pid_t> targets;
};

// The same G1 JVM with a GC log file: first gclog_only (nothing attached), then collect with
// the artefacts kept, then collect with thread dumps and the cleanup.
void g1_with_gc_log(Collect& t, const std::string& java, int major) {
    const std::string log_pattern = t.dir / "gc-%p.log";
    auto target = t.jvm({"-Xmx256m", "-XX:+UseG1GC", "-Xlog:gc*:file=" + log_pattern}, java);
    const pid_t pid = target.pid();
    const std::string pid_text = std::to_string(pid);
    const std::string log_path = t.dir / ("gc-" + pid_text + ".log");
    ASSERT_TRUE(testsupport::wait_until([&] {
        return testsupport::read_file(log_path).find(") Pause Young") != std::string::npos;
    })) << "no collection reached the log";

    t.options.mode = teskel::MODE_GCLOG_ONLY;
    t.options.gc_log_window = 0;
    json only = t.collect(pid, 30);
    EXPECT_EQ(keys_of(only), SEVENTEEN_KEYS);
    EXPECT_EQ(only["strategy"], "GCLOG_ONLY");
    EXPECT_EQ(only["channels"], json::array({"gc_log"}));
    EXPECT_EQ(only["adaptive"], json({{"data_source", "GCLOG_ONLY"}}));
    EXPECT_EQ(only["pid"], pid);
    for (const char* key : {"jvm", "gc_log_validation", "jvm_probe", "channels_info"})
        EXPECT_EQ(only[key], json::object()) << key;
    EXPECT_EQ(only["gc_log"]["path"], log_path);
    EXPECT_EQ(only["gc_log"]["gc_type_hint"], "G1");
    EXPECT_FALSE(only["gc_log"].contains("local_file_path"));
    EXPECT_FALSE(only["gc_log"].contains("gc_events_file_path"));
    EXPECT_TRUE(only["jfr"].is_null() && only["os_metrics_oss_key"].is_null());
    EXPECT_EQ(only["local_rules"], json::array());
    EXPECT_EQ(only["duration_sec"], 0);
    EXPECT_EQ(only["gc_log_window_min"], 0);
    EXPECT_EQ(only["errors"], json::array());
    EXPECT_FALSE(fs::exists(attach_socket(pid))) << "gclog_only attached to the JVM";

    t.options.mode = teskel::MODE_COLLECT;
    t.options.gc_log_window = 1440;
    t.options.keep_artifacts = true;
    json doc = t.collect(pid, 12);
    std::vector<std::string> keys = SEVENTEEN_KEYS;
    keys.push_back("os_probe");
    EXPECT_EQ(keys_of(doc), keys);
    EXPECT_EQ(doc["strategy"], "GC_LOG");
    EXPECT_EQ(doc["channels"], json::array({"gc_log", "jfr", "os_timeseries", "jvm_metrics"}));
    EXPECT_EQ(doc["adaptive"].dump(),
              R"({"data_source":"GC_LOG","capabilities":{"jcmd":true,"arthas":true,"arthas_source":"new","jfr":true},)"
              R"("strategy_description":"GC log exists and readable, GC type supported by ZEV"})");
    EXPECT_EQ(doc["jvm"]["version_major"], major);
    EXPECT_EQ(doc["jvm"]["collector"], "G1");
    EXPECT_EQ(doc["gc_log"]["path"], log_path);
    EXPECT_GT(doc["gc_log"]["local_parsed"]["gc_events_count"].get<int>(), 0);
    EXPECT_FALSE(doc["gc_log"].contains("local_file_path"));
    // No user agent: the tool's own agent gives the collectors with real figures and is stopped.
    EXPECT_EQ(keys_of(doc["jvm_probe"]), (std::vector<std::string>{"gc_collectors", "heap_info_text"}));
    const json& collectors = doc["jvm_probe"]["gc_collectors"];
    ASSERT_GE(collectors.size(), 2u) << collectors.dump();  // JDK 25 adds g1_concurrent_gc
    EXPECT_EQ(collectors[0]["name"], "g1_young_generation");
    EXPECT_GT(collectors[0]["collection_count"].get<int64_t>(), 0) << collectors.dump();
    for (const auto& c : collectors) {
        EXPECT_EQ(keys_of(c), (std::vector<std::string>{"name", "collection_count", "collection_time_ms"}));
        EXPECT_GE(c["collection_time_ms"].get<int64_t>(), 0);
    }
    bool stopped = false;  // the agent closes its servers a moment after `stop`
    for (int i = 0; i < 50 && !stopped; ++i, std::this_thread::sleep_for(100ms))
        stopped = !common::arthas::port_listening(pid, *common::arthas::parse_port(t.agent_http_port));
    EXPECT_TRUE(stopped);
    EXPECT_NE(doc["jvm_probe"]["heap_info_text"].get<std::string>().find("garbage-first heap"), std::string::npos);
    EXPECT_EQ(doc["duration_sec"], 12);
    EXPECT_EQ(doc["errors"], json::array()) << doc["errors"].dump();
    // Beside a GC log the recording holds the two supplementary events; it is kept with its settings.
    EXPECT_EQ(doc["jfr"]["events"], json::array({"jdk.ObjectAllocationSample", "jdk.MetaspaceAllocationFailure"}));
    EXPECT_GT(doc["jfr"]["file_size_bytes"].get<int64_t>(), 0);
    EXPECT_TRUE(fs::exists(doc["jfr"]["host_file_path"].get<std::string>()));
    EXPECT_TRUE(fs::exists(doc["jfr"]["jfc_host_path"].get<std::string>()));

    const std::string metrics = t.dir / ("store/" + pid_text + "/jvm_metrics.jsonl");
    auto lines = lines_of(metrics);
    ASSERT_EQ(lines.size(), 2u) << "one sample at once, the next 10 s later";
    int64_t previous = 0;
    for (const auto& line : lines) {
        for (unsigned char c : line) EXPECT_LT(c, 0x80) << "not ASCII";
        EXPECT_EQ(line.find(": "), std::string::npos) << "not compact";
        json sample = json::parse(line);
        EXPECT_EQ(keys_of(sample), (std::vector<std::string>{"timestamp_ms", "heap_info", "heap_structured", "text"}));
        EXPECT_EQ(sample["heap_structured"],
                  teskel::JcmdCollector::parse_heap_info_structured(sample["heap_info"].get<std::string>()).to_json());
        EXPECT_GT(sample["heap_structured"]["old_committed_kb"].get<int64_t>(), 0) << line;
        EXPECT_EQ(sample["text"], "");
        const int64_t ts = sample["timestamp_ms"];
        // The schedule itself is pinned over a fake clock (OsTimeseries tests of the shared loop);
        // here only that the second sample waited out the interval: a loaded machine can delay
        // it, never bring it forward beyond the first sample's own time.
        if (previous) {
            EXPECT_GE(ts - previous, 8000);
        }
        previous = ts;
    }

    t.options.keep_artifacts = false;
    t.options.enable_thread_dump = true;
    json dumped = t.collect(pid, 3);
    EXPECT_EQ(dumped["errors"], json::array()) << dumped["errors"].dump();
    EXPECT_FALSE(fs::exists(metrics));
    // Only the GC events file, their analysis and the deployed agent's files remain in the tool's
    // directory for the pid, beside the recording that the run with --keep-artifacts kept.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator("/tmp/quenlo/teskel/" + pid_text)) left.insert(e.path().filename());
    EXPECT_EQ(left, (std::set<std::string>{"arthas-agent-native.so", "arthas-agent.jar", "arthas.properties",
                                           "gc_events.jsonl", "gc_analysis.json",
                                           fs::path(doc["jfr"]["file_path"].get<std::string>()).filename()}));
}

}  // namespace

TEST_F(Collect, G1WithAGcLogOnJdk17) { g1_with_gc_log(*this, testsupport::java_bin(), 17); }

TEST_F(Collect, G1WithAGcLogOnJdk25) {
    auto home = testsupport::jdk25_home();
    if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
    g1_with_gc_log(*this, *home + "/bin/java", 25);
}

TEST_F(Collect, ParallelLoggingToStandardOutputOnly) {
    auto target = jvm({"-Xmx128m", "-XX:+UseParallelGC", "-Xlog:gc*:stdout"}, testsupport::java_bin(), false);
    options.mode = teskel::MODE_GCLOG_ONLY;
    json only = collect(target.pid(), 30);
    ASSERT_EQ(only["errors"].size(), 1u);
    EXPECT_EQ(only["errors"][0].dump(),
              R"({"stage":"gclog_only","message":"No GC log found: process cmdline has no -Xloggc or -Xlog:gc* parameter",)"
              R"("exception":"gclog_only mode requires the target process to have GC logging enabled"})");
    EXPECT_TRUE(only["gc_log"].is_null());
    EXPECT_FALSE(fs::exists(attach_socket(target.pid())));

    // Without the agent's files the Arthas supplement fails and jcmd gives what is missing.
    fs::remove(packages + "/arthas-agent.jar");
    options.mode = teskel::MODE_COLLECT;
    json doc = collect(target.pid(), 2);
    ASSERT_EQ(doc["errors"].size(), 1u) << doc["errors"].dump();
    EXPECT_EQ(doc["errors"][0]["stage"], "arthas_collector");
    EXPECT_EQ(doc["errors"][0]["message"], "Arthas supplement collection failed");
    EXPECT_EQ(doc["strategy"], "DYNAMIC_GC_LOG");
    EXPECT_EQ(doc["channels"], json::array({"gc_log", "jfr", "os_timeseries", "jvm_metrics"}));
    EXPECT_FALSE(doc["gc_log_validation"]["warnings"].empty()) << doc["gc_log_validation"].dump();
    // Parallel names its generations in GC.heap_info: jcmd gives them without counts.
    const json& collectors = doc["jvm_probe"]["gc_collectors"];
    ASSERT_EQ(collectors.size(), 2u) << doc["jvm_probe"].dump();
    EXPECT_EQ(collectors[0]["name"], "PSYoungGen");
    EXPECT_EQ(collectors[1]["name"], "ParOldGen");
    for (const auto& c : collectors) {
        EXPECT_EQ(c["collection_count"], -1);
        EXPECT_EQ(c["collection_time_ms"], -1);
    }
    EXPECT_EQ(keys_of(doc["jvm_probe"]), (std::vector<std::string>{"heap_info_text", "gc_collectors"}));
}

// JDK 25's ZGC is generational only: a GC log of it is read, but its collector is not supported.
TEST_F(Collect, GenerationalZgcOnJdk25) {
    auto home = testsupport::jdk25_home();
    if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
    auto target = jvm({"-Xmx128m", "-XX:+UseZGC", "-Xlog:gc*:file=" + (dir / "zgc-%p.log")}, *home + "/bin/java");
    json doc = collect(target.pid(), 2);
    EXPECT_EQ(doc["strategy"], "GC_LOG_UNSUPPORTED");
    EXPECT_EQ(doc["adaptive"]["strategy_description"],
              "GC log exists but GC type not supported by ZEV (Shenandoah/GenZGC/Epsilon)");
    EXPECT_EQ(doc["jvm"]["collector"], "GenerationalZGC");
    EXPECT_EQ(doc["jvm"]["gc_supported"], false);
    EXPECT_EQ(doc["channels"], json::array({"gc_log", "jfr", "os_timeseries", "jvm_metrics"}));
    EXPECT_EQ(doc["gc_log"]["path"], dir / ("zgc-" + std::to_string(target.pid()) + ".log"));
    EXPECT_EQ(doc["errors"], json::array()) << doc["errors"].dump();
}

// An attach tool that answers as a JDK 8 does: no GC log and no way to switch one on.
TEST_F(Collect, Jdk8WithoutAGcLogEndsAfterTheStrategy) {
    const std::string fake = dir / "jattach-jdk8";
    testsupport::write_file(fake, R"(#!/bin/sh
case "$3" in
  VM.version) printf 'Connected to remote JVM\nJVM response code = 0\nOpenJDK 64-Bit Server VM version 25.302-b08\nJDK 8.0_302\n' ;;
  VM.flags) printf 'Connected to remote JVM\nJVM response code = 0\n-XX:+UseParallelGC -XX:MaxHeapSize=268435456\n' ;;
  *) exit 1 ;;
esac
)");
    fs::permissions(fake, fs::perms::owner_all);
    const std::string in_tools = packages + "/jattach-" + common::get_arch();
    fs::remove(in_tools);
    fs::create_symlink(fake, in_tools);
    auto target = jvm({"-Xmx64m"});
    json doc = collect(target.pid(), 30);
    EXPECT_EQ(keys_of(doc), SEVENTEEN_KEYS);  // no os_probe: the window never ran
    EXPECT_EQ(doc["strategy"], "");
    EXPECT_EQ(doc["channels"], json::array());
    EXPECT_EQ(doc["adaptive"], json::object());
    EXPECT_EQ(doc["jvm"]["version_major"], 8);
    EXPECT_EQ(doc["local_rules"], json::array());
    ASSERT_EQ(doc["errors"].size(), 1u);
    EXPECT_EQ(doc["errors"][0]["stage"], "jdk8_no_gc_log");
    EXPECT_EQ(doc["errors"][0]["message"], "JDK 8 requires pre-configured GC log (-Xloggc + PrintGCDetails)");
    EXPECT_NE(doc["errors"][0]["exception"].get<std::string>().find("JDK=8, jattach=True"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir / ("store/" + std::to_string(target.pid()))));
}

// With standard error on a terminal the window shows one line, redrawn in place and erased at its end.
TEST_F(Collect, ProgressLineOnATerminal) {
    auto target = jvm({"-Xmx64m", "-XX:+UseSerialGC"});
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    json doc;
    {
        // Standard error comes back on every way out, an exception's included.
        struct StandardErrorOn {
            int saved;
            explicit StandardErrorOn(int fd) : saved(::dup(2)) { ::dup2(fd, 2); }
            ~StandardErrorOn() {
                ::dup2(saved, 2);
                ::close(saved);
            }
        } on_terminal(slave);
        doc = collect(target.pid(), 3);
    }
    ::close(slave);
    EXPECT_EQ(doc["errors"], json::array()) << doc["errors"].dump();
    const std::string shown = testsupport::read_terminal(master, "\x1b[K\r\x1b[K");
    ::close(master);
    EXPECT_EQ(shown.rfind("\rteskel: collecting 0:00 / 0:03, ", 0), 0u) << shown;
    EXPECT_NE(shown.find(" / 0:03, 1 sample written\x1b[K"), std::string::npos) << shown;
    EXPECT_TRUE(shown.ends_with("\x1b[K\r\x1b[K")) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "the line must stay one line";
}
