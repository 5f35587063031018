// The agent clients of teskel and vorlan against an agent that answers with arrays nested far
// deeper than any real reply: refused as a failed request, never a crash of the tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>

#include "teskel/channels/arthas_channel.h"
#include "testing/support/test_support.h"
#include "tests/arthas_client/live_support.h"
#include "vorlan/arthas/arthas_client.h"

using namespace teskel;
using testsupport::ChildProcess;
namespace fs = std::filesystem;

namespace {

// The stand-in agent (HTTP), optionally in a network namespace of its own; its port.
std::pair<ChildProcess, std::string> start_agent(bool netns) {
    std::vector<std::string> argv{std::string(std::getenv("PROJECT_BINARY_DIR")) + "/bin/agent_double", "--mode",
                                  "http"};
    if (netns) argv.push_back("--netns");
    auto p = ChildProcess::spawn(argv);
    if (!p.wait_for_line("READY", std::chrono::seconds(10))) throw std::runtime_error("agent did not start");
    std::string port = p.output().substr(p.output().find("READY ") + 6);
    return {std::move(p), port.substr(0, port.find('\n'))};
}

bool can_unshare_net() {
    auto probe = ChildProcess::spawn({"unshare", "-n", "true"});
    auto status = probe.wait(std::chrono::seconds(10));
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace

// Both tools' clients, here and through the namespace child. Each request runs in a forked
// child, so a crash shows as a signal rather than ending the test program.
class HostileAgent : public ::testing::TestWithParam<bool> {};

TEST_P(HostileAgent, DeeplyNestedStateOrResultsFailTheRequest) {
    if (auto missing = livetest::missing_prerequisite()) GTEST_SKIP() << *missing;
    const bool netns = GetParam();
    if (netns && !can_unshare_net()) GTEST_SKIP() << "cannot create a network namespace (unshare -n)";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto [agent, port] = start_agent(netns);
    const pid_t pid = agent.pid();
    livetest::ToolsDir tools("arthas.httpPort=" + port + "\narthas.telnetPort=-1\n");
    // A death test's child runs the test again up to the statement and ends without destructors:
    // its own tools directory goes before it exits.
    const std::string work = fs::path(tools.java_packages()).parent_path().parent_path();
    struct Client {
        const char* name;
        std::function<int(const char* command)> request;  // 0 when refused
    };
    const Client clients[] = {
        {"teskel",
         [&](const char* command) {
             ArthasCollector client(pid, std::nullopt, /*reuse=*/true, {port, std::nullopt, "http"});
             try {
                 client._send_request("exec", command);
             } catch (const ArthasCollectorError& e) {
                 std::cerr << e.what() << std::endl;
                 return 0;
             }
             return 1;
         }},
        {"vorlan",
         [&](const char* command) {
             vorlan::Arthas client(pid);
             client.load_arthas_agent();  // the server answers `version`: it is used as it is
             int code = 1;
             try {
                 client._send_request("exec", command);
             } catch (const vorlan::ArthasError& e) {
                 std::cerr << e.what() << std::endl;
                 code = 0;
             }
             client.remove_store_dir();
             return code;
         }},
    };
    for (const auto& client : clients) {
        for (const char* command : {"deepstate", "deepresults"}) {
            SCOPED_TRACE(std::string(client.name) + " " + command);
            EXPECT_EXIT(
                {
                    const int code = client.request(command);
                    std::error_code ec;
                    fs::remove_all(work, ec);
                    std::_Exit(code);
                },
                ::testing::ExitedWithCode(0), "nested deeper than 64");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Places, HostileAgent, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ThroughTheNamespaceChild" : "Here"; });
