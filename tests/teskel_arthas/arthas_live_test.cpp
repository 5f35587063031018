// teskel's Arthas channel against live JDK 17 JVMs with the stand-in agent: a user's agent found
// by the probe and reused (HTTP, telnet, another network namespace), the tool's own agent
// deployed, asked and stopped, and the liveness rules.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "common/arthas_agent.h"
#include "common/arthas_endpoint.h"
#include "common/proc_utils.h"
#include "common/run_cmd.h"
#include "teskel/channels/arthas_channel.h"
#include "teskel/probe/jvm_probe.h"
#include "teskel/probe/user_arthas.h"
#include "tests/arthas_client/live_support.h"

namespace fs = std::filesystem;
using namespace livetest;
using namespace teskel;
using json = nlohmann::ordered_json;

#define REQUIRE_LIVE()                                                  \
    if (auto missing = livetest::missing_prerequisite()) GTEST_SKIP() << *missing

namespace {

constexpr int NOBODY = 65534;
const std::string JATTACH = "/usr/bin/jattach";

json capabilities(const json& channels) {
    return json{{"jcmd", channels["jcmd_available"]},
                {"arthas", channels["arthas_available"]},
                {"arthas_source", channels["arthas_source"]},
                {"jfr", channels["jfr_available"]}};
}

// The supplement as the orchestrator runs it, from a fresh probe.
json run_supplement(pid_t pid, json* channels_out = nullptr) {
    json channels = probe_jvm(pid, JATTACH)["channels"];
    if (channels_out) *channels_out = channels;
    json supplements = json::object();
    collect_arthas_supplement(pid, std::nullopt, capabilities(channels), channels, supplements);
    return supplements;
}

int64_t total_count(const json& supplements) {
    int64_t n = 0;
    for (const auto& c : supplements.at("gc_collectors")) n += c.at("collection_count").get<int64_t>();
    return n;
}

void expect_g1_collectors(const json& supplements) {
    ASSERT_TRUE(supplements.contains("gc_collectors")) << supplements.dump();
    std::vector<std::string> names;
    for (const auto& c : supplements["gc_collectors"]) {
        names.push_back(c.at("name"));
        EXPECT_GE(c.at("collection_count").get<int64_t>(), 0);
        EXPECT_GE(c.at("collection_time_ms").get<int64_t>(), 0);
    }
    EXPECT_NE(std::find(names.begin(), names.end(), "g1_young_generation"), names.end()) << supplements.dump();
}

void force_gc(pid_t pid) {
    auto r = common::run_cmd({JATTACH, std::to_string(pid), "jcmd", "GC.run"}, 30.0);
    ASSERT_EQ(r.code, 0) << r.err;
}

bool port_free_soon(pid_t pid, const std::string& port) {
    for (int i = 0; i < 50; ++i) {
        if (!common::arthas::port_listening(pid, *common::arthas::parse_port(port))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

void stop_user_agent(pid_t pid, bool same_netns, const std::string& http_port) {
    common::arthas::AgentEndpoint agent{pid, same_netns, http_port, std::nullopt, std::nullopt};
    try {
        common::arthas::post_to_agent(agent, common::arthas::exec_body("exec", "stop"), 10, false);
    } catch (const std::exception&) {
        // The agent may close the connection before it answers.
    }
    ASSERT_TRUE(port_free_soon(pid, http_port));
}

}  // namespace

// A user's agent loaded from a directory of their own, logs in their home: the probe reports it
// for reuse over HTTP; the supplement reads real collector figures from its dashboard and leaves
// it running. Once it is stopped, the ports stay known but nothing answers.
TEST(TeskelArthasLive, ReusesUserAgentOverHttp) {
    REQUIRE_LIVE();
    const std::string http = std::to_string(free_port()), telnet = std::to_string(free_port());
    ToolsDir tools(std::nullopt);  // the attach tool for the heap information
    LiveJvm jvm({.jvm_options = {"-Xmx64m", "-XX:+UseG1GC"}});
    const std::string jar = load_user_agent(jvm.pid(), "arthas.httpPort=" + http + "\narthas.telnetPort=" + telnet +
                                                           "\narthas.standin.promptPid=1\n");

    auto found = detect_user_arthas(jvm.pid());
    EXPECT_EQ(found.to_json(), (json{{"available", true}, {"http_port", http}, {"telnet_port", telnet},
                                     {"channel", "http"}, {"agent_path", jar}}));

    json channels;
    force_gc(jvm.pid());
    const json first = run_supplement(jvm.pid(), &channels);
    EXPECT_EQ(channels["arthas_source"], "reuse");
    EXPECT_EQ(channels["arthas_channel"], "http");
    EXPECT_EQ(channels["arthas_http_port"], http);
    EXPECT_EQ(channels["arthas_telnet_port"], telnet);
    expect_g1_collectors(first);
    EXPECT_GE(total_count(first), 1);
    EXPECT_NE(first.value("heap_info_text", "").find("garbage-first heap"), std::string::npos) << first.dump();

    force_gc(jvm.pid());
    force_gc(jvm.pid());
    const json second = run_supplement(jvm.pid());
    EXPECT_GE(total_count(second), total_count(first) + 2);

    // Left running, and nothing of ours was deployed or loaded.
    common::arthas::AgentEndpoint user{jvm.pid(), true, http, telnet, std::nullopt};
    EXPECT_TRUE(common::arthas::answers_version_over_http(user));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(jvm.pid()) + "/root/tmp/quenlo/teskel/" +
                            std::to_string(jvm.pid()) + "/arthas-agent.jar"));

    stop_user_agent(jvm.pid(), true, http);
    EXPECT_EQ(detect_user_arthas(jvm.pid()).to_json(),
              (json{{"available", false}, {"http_port", http}, {"telnet_port", telnet}, {"channel", nullptr},
                    {"agent_path", jar}}));
    auto after = probe_jvm(jvm.pid(), JATTACH)["channels"];
    EXPECT_EQ(after["arthas_source"], "new");
    EXPECT_EQ(after["arthas_channel"], nullptr);
    EXPECT_EQ(after["arthas_http_port"], http);
}

// HTTP off in the user's agent: found over telnet, statistics from the console dashboard, in the
// agent's layout and in the three-field layout.
class TelnetOnlyUserAgent : public ::testing::TestWithParam<bool> {};

TEST_P(TelnetOnlyUserAgent, StatisticsFromConsoleDashboard) {
    REQUIRE_LIVE();
    const bool three_field_lines = GetParam();
    const std::string telnet = std::to_string(free_port());
    LiveJvm jvm({.jvm_options = {"-Xmx64m", "-XX:+UseSerialGC"}});
    load_user_agent(jvm.pid(), "arthas.httpPort=-1\narthas.telnetPort=" + telnet +
                                   "\narthas.standin.promptPid=1\narthas.standin.clientFields=" +
                                   (three_field_lines ? "true" : "false") + "\n");
    force_gc(jvm.pid());

    json channels;
    const json supplements = run_supplement(jvm.pid(), &channels);
    EXPECT_EQ(channels["arthas_source"], "reuse");
    EXPECT_EQ(channels["arthas_channel"], "telnet");
    EXPECT_EQ(channels["arthas_http_port"], nullptr);
    EXPECT_EQ(channels["arthas_telnet_port"], telnet);
    ASSERT_TRUE(supplements.contains("gc_collectors")) << supplements.dump();
    std::map<std::string, int64_t> counts;
    for (const auto& c : supplements["gc_collectors"]) counts[c["name"]] = c["collection_count"];
    EXPECT_EQ(counts.size(), 2u) << supplements.dump();
    EXPECT_GE(counts["marksweepcompact"], 1) << supplements.dump();  // GC.run is a full collection
    EXPECT_TRUE(counts.contains("copy"));
    EXPECT_TRUE(common::arthas::telnet_port_alive(jvm.pid(), true, telnet, 5));
}

INSTANTIATE_TEST_SUITE_P(Layouts, TelnetOnlyUserAgent, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThreeFieldLines" : "AgentLayout"; });

// The options and the recording commands on a user's agent. The agent's own shape names the
// recording file `-f` and rejects `--file`: the start then reports failure, not success.
class AgentCommands : public ::testing::TestWithParam<bool> {};

TEST_P(AgentCommands, OptionsAndRecording) {
    REQUIRE_LIVE();
    const bool client_fields = GetParam();
    const std::string http = std::to_string(free_port());
    LiveJvm jvm({.jvm_options = {"-Xmx64m"}});
    load_user_agent(jvm.pid(), "arthas.httpPort=" + http + "\narthas.telnetPort=-1\narthas.standin.clientFields=" +
                                   (client_fields ? "true" : "false") + "\n");
    ArthasCollector collector(jvm.pid(), std::nullopt, true, {http, std::nullopt, "http"});
    collector.ensure_attached();

    auto options = collector.get_vmoption();
    EXPECT_TRUE(options.contains("HeapDumpOnOutOfMemoryError")) << options.size();

    const std::string file = "/tmp/teskel-arthas-" + std::to_string(jvm.pid()) + ".jfr";
    testsupport::RemovedAtEnd recording("/proc/" + std::to_string(jvm.pid()) + "/root" + file);
    EXPECT_EQ(collector.start_jfr_recording(file, 60), client_fields);
    auto stopped = collector.stop_jfr_recording();
    if (client_fields) {
        ASSERT_TRUE(stopped);
        EXPECT_NE(stopped->find(file), std::string::npos) << *stopped;
    } else {
        EXPECT_FALSE(stopped);
    }
    EXPECT_FALSE(collector.start_jfr_recording("/tmp/a b.jfr", 60));  // would split the command
    collector.detach();
    EXPECT_TRUE(common::arthas::http_port_alive(jvm.pid(), true, http, 5));
}

INSTANTIATE_TEST_SUITE_P(Shapes, AgentCommands, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ClientFields" : "AgentShape"; });

// No user agent: the tool's own agent is deployed into the target's directory for a JVM of
// another user, loaded with this run's password, asked, and stopped; its files stay, and its jar,
// still open in the JVM, is never taken for a user's agent.
TEST(TeskelArthasLive, OwnAgentDeployedAskedAndStopped) {
    REQUIRE_LIVE();
    const std::string http = std::to_string(free_port()), telnet = std::to_string(free_port());
    ToolsDir tools("arthas.httpPort=" + http + "\narthas.telnetPort=" + telnet + "\n", /*extras=*/true);
    LiveJvm jvm({.uid = NOBODY, .jvm_options = {"-Xmx64m", "-XX:+UseG1GC"}});
    force_gc(jvm.pid());

    json channels;
    const json supplements = run_supplement(jvm.pid(), &channels);
    EXPECT_EQ(channels["arthas_source"], "new");
    expect_g1_collectors(supplements);
    EXPECT_GE(total_count(supplements), 1);
    EXPECT_TRUE(supplements.contains("heap_info_text"));
    EXPECT_TRUE(port_free_soon(jvm.pid(), http));
    EXPECT_TRUE(port_free_soon(jvm.pid(), telnet));

    const std::string store =
        "/proc/" + std::to_string(jvm.pid()) + "/root/tmp/quenlo/teskel/" + std::to_string(jvm.pid());
    struct stat dir {};
    ASSERT_EQ(lstat(store.c_str(), &dir), 0);
    EXPECT_EQ(dir.st_uid, 0u) << "the directory stays root's";
    for (const char* name : {"/arthas-agent.jar", "/arthas-agent-native.so", "/arthas.properties", "/logback.xml",
                             "/lib", "/lib/inner.txt"}) {
        struct stat st {};
        ASSERT_EQ(lstat((store + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_uid, static_cast<uid_t>(NOBODY)) << name;
    }
    EXPECT_FALSE(fs::exists(store + "/notes.txt"));
    struct stat props {};
    ASSERT_EQ(stat((store + "/arthas.properties").c_str(), &props), 0);
    EXPECT_EQ(props.st_mode & 0777, 0600u);

    bool own_jar_open = false;
    for (const auto& link : common::arthas::fd_link_targets(jvm.pid())) {
        own_jar_open = own_jar_open || link.find("/tmp/quenlo/teskel/") != std::string::npos;
    }
    EXPECT_TRUE(own_jar_open);
    EXPECT_EQ(detect_user_arthas(jvm.pid()).to_json()["agent_path"], nullptr);

    // A second run loads it again.
    force_gc(jvm.pid());
    EXPECT_GT(total_count(run_supplement(jvm.pid())), total_count(supplements));
    EXPECT_TRUE(port_free_soon(jvm.pid(), http));
    EXPECT_TRUE(jvm.alive());
}

// Something that is no agent holds the own agent's HTTP port: nothing is loaded, the failure names
// the port, and nothing is stopped.
TEST(TeskelArthasLive, OwnAgentPortTakenByAnotherServer) {
    REQUIRE_LIVE();
    httplib::Server server;
    server.Post("/api", [](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content("no", "text/plain");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    ToolsDir tools("arthas.httpPort=" + std::to_string(port) + "\narthas.telnetPort=-1\n");
    LiveJvm jvm({.jvm_options = {"-Xmx64m"}});

    ArthasCollector collector(jvm.pid(), std::nullopt, false);
    try {
        collector.ensure_attached();
        ADD_FAILURE() << "attached over a foreign server";
    } catch (const ArthasCollectorError& e) {
        EXPECT_NE(std::string(e.what()).find("port " + std::to_string(port) + " is taken"), std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(collector.own_agent_loaded());
    collector.detach();
    bool loaded = false;
    for (const auto& link : common::arthas::fd_link_targets(jvm.pid())) {
        loaded = loaded || link.find("arthas-agent.jar") != std::string::npos;
    }
    EXPECT_FALSE(loaded);
    server.stop();
    serving.join();
}

// A JVM in network and pid namespaces of its own (a container): detection and every request go
// through the forked child, over HTTP and over telnet.
TEST(TeskelArthasLive, UserAgentInAnotherNetworkNamespace) {
    REQUIRE_LIVE();
    LiveJvm jvm({.own_netns = true, .jvm_options = {"-Xmx64m", "-XX:+UseG1GC"}});
    load_user_agent(jvm.pid(), "arthas.httpPort=8563\narthas.telnetPort=3658\n");
    const std::string before = testsupport::read_file("/proc/self/ns/net");
    force_gc(jvm.pid());

    auto found = detect_user_arthas(jvm.pid());
    EXPECT_TRUE(found.available);
    EXPECT_EQ(found.channel, "http");
    EXPECT_TRUE(common::arthas::telnet_port_alive(jvm.pid(), false, "3658", 5));
    EXPECT_FALSE(common::arthas::http_port_alive(jvm.pid(), false, "8564", 5));

    json channels;
    const json supplements = run_supplement(jvm.pid(), &channels);
    EXPECT_EQ(channels["arthas_channel"], "http");
    expect_g1_collectors(supplements);

    ArthasCollector over_telnet(jvm.pid(), std::nullopt, true, {std::nullopt, "3658", "telnet"});
    EXPECT_FALSE(over_telnet.same_netns());
    EXPECT_FALSE(over_telnet.http_port());
    over_telnet.ensure_attached();
    auto stats = over_telnet.get_gc_collectors();
    ASSERT_FALSE(stats.empty());
    EXPECT_GE(stats[0].collection_count + stats[1].collection_count, 1);
    over_telnet.detach();

    EXPECT_TRUE(detect_user_arthas(jvm.pid()).available);  // still running
    EXPECT_EQ(testsupport::read_file("/proc/self/ns/net"), before);
}

// Liveness in the tool's own network namespace: any HTTP status below 500 is an agent.
TEST(TeskelArthasLiveness, StatusBelow500IsAlive) {
    for (int status : {200, 401, 404, 500, 503}) {
        httplib::Server server;
        server.Post("/api", [status](const httplib::Request&, httplib::Response& res) { res.status = status; });
        const int port = server.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { server.listen_after_bind(); });
        EXPECT_EQ(common::arthas::http_port_alive(getpid(), true, std::to_string(port), 5), status < 500) << status;
        server.stop();
        serving.join();
    }
    EXPECT_FALSE(common::arthas::http_port_alive(getpid(), true, std::to_string(free_port()), 5));
    EXPECT_FALSE(common::arthas::http_port_alive(getpid(), true, "99999", 5));
    EXPECT_FALSE(common::arthas::telnet_port_alive(getpid(), true, std::to_string(free_port()), 5));
}

TEST(TeskelArthasLiveness, ToolsOwnJarsAreNeverTheUsers) {
    using common::arthas::find_user_agent_jar;
    EXPECT_EQ(find_user_agent_jar({"/tmp/quenlo/teskel/42/arthas-agent.jar", "/TMP/QUENLO/TESKEL/42/arthas-agent.jar",
                                   "/tmp/quenlo/Vorlan/42/arthas-agent.jar", "/opt/arthas/arthas-agent.jar"}),
              "/opt/arthas/arthas-agent.jar");
    EXPECT_EQ(find_user_agent_jar({"/tmp/quenlo/teskel/1/arthas-agent.jar (deleted)", "/opt/x/ARTHAS-AGENT.JAR"}),
              std::nullopt);
}
