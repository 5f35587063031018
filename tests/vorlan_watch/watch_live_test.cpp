// vorlan -g --interval on live JVMs that leak one thing each (testing/leaker), watched at the
// same time, each through its own copy of the stand-in agent: the top grower named is the one
// that leaks, a steady JVM has none, and an interrupted watch still prints its table and stops
// the agent; a JVM that ends mid-watch leaves the table of what was taken and status 1.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace testsupport;

namespace {

std::string binary_dir() { return std::getenv("PROJECT_BINARY_DIR"); }
std::string vorlan_bin() { return binary_dir() + "/bin/vorlan"; }
std::string leaker_classes() { return binary_dir() + "/testing/leaker/classes"; }

bool port_answers(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The agent answers `stop` first and closes its ports a moment later, from a thread of its own.
bool port_closes(int port) {
    return wait_until([port] { return !port_answers(port); }, 10s);
}

// One leaking JVM, the tools directory of its watch (an agent on ports of its own) and the watch.
class WatchedJvm {
public:
    WatchedJvm(const std::string& java, const std::vector<std::string>& jvm_options, const std::string& kind, int rate,
               int lifetime_seconds = 300)
        : http_port_(free_port()) {
        make_tools_dir(work_.path(), /*agent=*/true,
                       "arthas.httpPort=" + std::to_string(http_port_) + "\narthas.telnetPort=" +
                           std::to_string(free_port()) + "\narthas.ip=127.0.0.1\n");
        std::vector<std::string> argv{java};
        argv.insert(argv.end(), jvm_options.begin(), jvm_options.end());
        argv.insert(argv.end(), {"-cp", leaker_classes(), "Leaker", kind, std::to_string(rate),
                                std::to_string(lifetime_seconds)});
        jvm_.emplace(ChildProcess::spawn(argv));
        if (!jvm_->wait_for_line("READY", 60s)) throw std::runtime_error("leaker did not start: " + jvm_->output());
    }

    // Starts vorlan -g --interval 1 --count N -j on the JVM; its standard output is captured.
    ChildProcess start_watch(int count) {
        ChildProcess::Options o;
        o.env = {{"TARVIK_WORK_PATH", work_.path()},
                 {"TARVIK_VORLAN_LOG_DIR", work_ / "log"},
                 {"TARVIK_VORLAN_LOG_LEVEL", "INFO"},
                 {"TARVIK_VORLAN_LOG_CONSOLE_LEVEL", "ERROR"}};
        return ChildProcess::spawn({vorlan_bin(), "-p", std::to_string(pid()), "-g", "--interval", "1", "--count",
                                    std::to_string(count), "-j", document_path()},
                                   o);
    }

    pid_t pid() const { return jvm_->pid(); }
    // Reaps the JVM once it has ended by itself, so that its pid is gone rather than a zombie.
    bool wait_ended(std::chrono::milliseconds timeout) { return jvm_->wait(timeout).has_value(); }
    int http_port() const { return http_port_; }
    std::string document_path() const { return work_ / "watch.json"; }
    Json document() const { return fs::exists(document_path()) ? Json::parse(read_file(document_path())) : Json(); }
    bool store_dir_left() const {
        return fs::exists("/proc/" + std::to_string(pid()) + "/root/tmp/quenlo/vorlan/" + std::to_string(pid()));
    }

private:
    TempDir work_{"quenlo-watch"};
    int http_port_;
    std::optional<ChildProcess> jvm_;
};

struct WatchEnd {
    std::string out;
    std::optional<int> status;
};

WatchEnd finish(ChildProcess& watch) {
    WatchEnd end;
    end.out = watch.read_all(180s);
    end.status = watch.wait(30s);
    return end;
}

struct LeakCase {
    const char* name;
    bool jdk25;
    std::vector<std::string> jvm_options;
    const char* kind;
    int rate;
    std::optional<std::string> top;
};

}  // namespace

TEST(WatchLive, TopGrowerIsWhatLeaks) {
    if (!fs::exists(binary_dir() + "/testing/arthas_agent/arthas-agent.jar")) GTEST_SKIP() << "stand-in agent not built";
    const auto jdk25 = jdk25_home();
    // The cases meant for JDK 25 run on JDK 17 where it is missing: the verdicts still hold there.
    const std::string java25 = jdk25 ? *jdk25 + "/bin/java" : java_bin();
    if (!jdk25) std::cout << "no JDK 25 installed: its cases run on JDK 17\n";

    // Rates give tens of MB over the watch, far above the noise floor; NMT off, summary and detail
    // are spread over the cases.
    const std::vector<LeakCase> cases = {
        {"direct buffers, NMT detail", false, {"-Xmx256m", "-XX:NativeMemoryTracking=detail"}, "direct", 2, "direct"},
        {"malloc outside NMT", false, {"-Xmx256m"}, "malloc", 2, "jni"},
        {"threads, NMT summary", true, {"-Xmx256m", "-XX:NativeMemoryTracking=summary"}, "threads", 10, "threads"},
        {"classes, NMT detail", true, {"-Xmx256m", "-XX:NativeMemoryTracking=detail"}, "classes", 50, "nonheap"},
        // A warmed service: its heap touched from the start, garbage made all the time.
        {"steady, NMT summary", false,
         {"-Xms128m", "-Xmx128m", "-XX:+AlwaysPreTouch", "-XX:NativeMemoryTracking=summary"}, "steady", 10, std::nullopt},
    };
    constexpr int SAMPLES = 25;
    std::vector<std::unique_ptr<WatchedJvm>> jvms;
    for (const auto& c : cases)
        jvms.push_back(std::make_unique<WatchedJvm>(c.jdk25 ? java25 : java_bin(), c.jvm_options, c.kind, c.rate));
    std::vector<ChildProcess> watches;
    for (auto& j : jvms) watches.push_back(j->start_watch(SAMPLES));
    std::vector<std::future<WatchEnd>> ends;
    for (auto& w : watches) ends.push_back(std::async(std::launch::async, [&w] { return finish(w); }));

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        WatchEnd end = ends[i].get();
        ASSERT_TRUE(end.status && WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == 0) << end.out;
        Json doc = jvms[i]->document();
        ASSERT_FALSE(doc.is_null()) << end.out;
        EXPECT_EQ(doc["samples"].size(), static_cast<size_t>(SAMPLES));
        EXPECT_EQ(doc["interrupted"], false);
        EXPECT_EQ(doc["topGrower"], cases[i].top ? Json(*cases[i].top) : Json(nullptr)) << end.out;
        EXPECT_NE(end.out.find(doc["summary"].get<std::string>()), std::string::npos) << end.out;
        EXPECT_FALSE(jvms[i]->store_dir_left());
        EXPECT_TRUE(port_closes(jvms[i]->http_port())) << "agent still running";
    }
}

TEST(WatchLive, InterruptedWatchPrintsItsTableAndStopsTheAgent) {
    if (!fs::exists(binary_dir() + "/testing/arthas_agent/arthas-agent.jar")) GTEST_SKIP() << "stand-in agent not built";
    WatchedJvm jvm(java_bin(), {"-Xmx64m"}, "steady", 1);
    ChildProcess watch = jvm.start_watch(0);
    ASSERT_TRUE(watch.wait_for_line("(MB)", 60s)) << watch.output();  // the header comes with the first sample
    ASSERT_TRUE(port_answers(jvm.http_port()));
    std::this_thread::sleep_for(2500ms);
    ::kill(watch.pid(), SIGINT);
    WatchEnd end = finish(watch);
    ASSERT_TRUE(end.status && WIFEXITED(*end.status)) << end.out;
    EXPECT_EQ(WEXITSTATUS(*end.status), 0) << end.out;
    EXPECT_NE(end.out.find("Growth over "), std::string::npos) << end.out;
    EXPECT_NE(end.out.find("Noise floor:"), std::string::npos) << end.out;
    Json doc = jvm.document();
    ASSERT_FALSE(doc.is_null());
    EXPECT_EQ(doc["interrupted"], true);
    EXPECT_GE(doc["samples"].size(), 2u);
    EXPECT_FALSE(jvm.store_dir_left());
    EXPECT_TRUE(port_closes(jvm.http_port())) << "agent still running";
}

TEST(WatchLive, JvmEndingMidWatchStillGetsItsTable) {
    if (!fs::exists(binary_dir() + "/testing/arthas_agent/arthas-agent.jar")) GTEST_SKIP() << "stand-in agent not built";
    WatchedJvm jvm(java_bin(), {"-Xmx64m"}, "steady", 1, /*lifetime_seconds=*/5);
    ChildProcess watch = jvm.start_watch(30);
    ASSERT_TRUE(jvm.wait_ended(60s));
    WatchEnd end = finish(watch);
    ASSERT_TRUE(end.status && WIFEXITED(*end.status)) << end.out;
    EXPECT_EQ(WEXITSTATUS(*end.status), 1) << end.out;
    EXPECT_NE(end.out.find("Growth over "), std::string::npos) << end.out;
    Json doc = jvm.document();
    ASSERT_FALSE(doc.is_null());
    EXPECT_GE(doc["samples"].size(), 2u);
    EXPECT_LT(doc["samples"].size(), 30u);
}
