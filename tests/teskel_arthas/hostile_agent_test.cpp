// teskel's agent client against an agent that answers with arrays nested far deeper than any
// real reply: refused as a failed request, never a crash of the tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <iostream>

#include "teskel/channels/arthas_channel.h"
#include "testing/support/test_support.h"

using namespace teskel;
using testsupport::ChildProcess;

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

// Each request runs in a forked child, so a crash shows as a signal rather than ending the
// test program.
TEST(HostileAgent, DeeplyNestedStateOrResultsFailTheRequest) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<bool> layouts{false};
    if (can_unshare_net()) layouts.push_back(true);
    for (bool netns : layouts) {
        auto [agent, port] = start_agent(netns);
        for (const char* command : {"deepstate", "deepresults"}) {
            SCOPED_TRACE(std::string(command) + (netns ? " through the namespace child" : " here"));
            EXPECT_EXIT(
                {
                    ArthasCollector client(agent.pid(), std::nullopt, /*reuse=*/true, {port, std::nullopt, "http"});
                    try {
                        client._send_request("exec", command);
                    } catch (const ArthasCollectorError& e) {
                        std::cerr << e.what() << std::endl;
                        std::_Exit(0);
                    }
                    std::_Exit(1);
                },
                ::testing::ExitedWithCode(0), "nested deeper than 64");
        }
    }
}
