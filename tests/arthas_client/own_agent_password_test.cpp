// The own agent of either tool in a JVM of another user, with no arthas.properties in the tools
// directory: the password made for the run reaches the agent, so a third user's request is
// refused. (The settings file used to stay root's for teskel, which the JVM could not read: its
// agent then started without a password.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "common/arthas_agent.h"
#include "teskel/channels/arthas_channel.h"
#include "tests/arthas_client/live_support.h"
#include "vorlan/arthas/arthas_client.h"

namespace fs = std::filesystem;
using namespace livetest;

namespace {

constexpr int NOBODY = 65534;
constexpr int THIRD_USER = 65533;

// Whether `version` asked without the password by a process of that user gets 401.
bool refused_for_user(uid_t uid, const std::string& port) {
    pid_t child = fork();
    if (child == 0) {
        int code = 2;
        if (setresgid(uid, uid, uid) == 0 && setresuid(uid, uid, uid) == 0) {
            try {
                auto reply = common::arthas::post_agent_api(port, std::nullopt,
                                                            common::arthas::exec_body("exec", "version"), 10, false);
                code = reply.status == 401 ? 0 : 1;
            } catch (const std::exception&) {
                code = 3;
            }
        }
        std::_Exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool ports_free_soon(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        if (!common::arthas::port_listening(pid, 8563) && !common::arthas::port_listening(pid, 3658)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

TEST(OwnAgentPassword, ThirdUserIsRefusedByEitherToolsAgent) {
    if (auto missing = missing_prerequisite()) GTEST_SKIP() << *missing;
    ToolsDir tools(std::nullopt);
    LiveJvm jvm({.uid = NOBODY, .jvm_options = {"-Xmx64m"}});
    const std::string pid = std::to_string(jvm.pid());
    const std::string port = common::arthas::DEFAULT_HTTP_PORT;

    struct Tool {
        const char* name;
        std::string settings;  // the deployed arthas.properties, host view
        std::function<void(const std::function<void()>& while_loaded)> run;
    };
    const Tool rows[] = {
        {"teskel", "/proc/" + pid + "/root/tmp/quenlo/teskel/" + pid + "/arthas.properties",
         [&](const std::function<void()>& while_loaded) {
             teskel::ArthasCollector collector(jvm.pid(), std::nullopt, /*reuse=*/false);
             collector.ensure_attached();
             EXPECT_TRUE(collector.own_agent_loaded());
             while_loaded();
             collector.detach();
         }},
        {"vorlan", "/proc/" + pid + "/root/tmp/quenlo/vorlan/" + pid + "/arthas.properties",
         [&](const std::function<void()>& while_loaded) {
             vorlan::Arthas client(jvm.pid());
             client.load_arthas_agent();
             EXPECT_TRUE(client.own_agent_started());
             while_loaded();
             client.dattach_arthas_agent();
             client.remove_store_dir();
         }},
    };
    for (const auto& tool : rows) {
        SCOPED_TRACE(tool.name);
        tool.run([&] {
            struct stat st {};
            ASSERT_EQ(lstat(tool.settings.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, static_cast<uid_t>(NOBODY));
            EXPECT_EQ(st.st_mode & 0777, 0600u);
            EXPECT_NE(testsupport::read_file(tool.settings).find("arthas.password="), std::string::npos);
            EXPECT_TRUE(refused_for_user(THIRD_USER, port));
            EXPECT_EQ(common::arthas::post_agent_api(port, std::nullopt, common::arthas::exec_body("exec", "version"),
                                                     10, false)
                          .status,
                      401);
        });
        EXPECT_TRUE(ports_free_soon(jvm.pid()));
    }
    fs::remove_all("/proc/" + pid + "/root/tmp/quenlo/teskel/" + pid);
    EXPECT_TRUE(jvm.alive());
}
