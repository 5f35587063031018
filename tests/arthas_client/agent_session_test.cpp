// The agent session both tools share: the rules decided where their copies differed (a load
// without a return code, a reply without results, a pid that names another process by now, a
// deployment raced by a link swapped in below the store directory), and each tool's requests
// going through it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <httplib.h>

#include "common/agent_session.h"
#include "common/arthas_agent.h"
#include "common/logging.h"
#include "common/proc_utils.h"
#include "teskel/channels/arthas_channel.h"
#include "testing/support/test_support.h"
#include "vorlan/arthas/arthas_client.h"

namespace fs = std::filesystem;
using common::arthas::AgentError;
using common::arthas::AgentSession;
using json = nlohmann::ordered_json;

namespace {

const common::arthas::RequestTexts TEXTS{"transport: {}", "unexpected: {}", "state: {}"};

std::string failure_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const AgentError& e) {
        return e.what();
    }
    return "no failure";
}

// A tools directory of the agent's files, jattach standing in as /bin/true.
struct Packages {
    testsupport::TempDir dir{"quenlo-test-tools"};
    std::string java_packages = dir / "tools/java_packages";
    explicit Packages(const std::string& properties) {
        testsupport::write_file(java_packages + "/arthas-agent.jar", "jar\n");
        testsupport::write_file(java_packages + "/arthas-core.jar", "core\n");
        testsupport::write_file(java_packages + "/lib/inner.txt", "inner\n");
        testsupport::write_file(java_packages + "/lib/deeper/more.txt", "more\n");
        testsupport::write_file(java_packages + "/arthas.properties", properties);
        fs::create_symlink("/bin/true", java_packages + "/jattach-" + common::get_arch());
        setenv("TARVIK_WORK_PATH", dir.path().c_str(), 1);
    }
    ~Packages() { unsetenv("TARVIK_WORK_PATH"); }
    std::string jattach() const { return java_packages + "/jattach-" + common::get_arch(); }
};

}  // namespace

// jattach's answer to `load`: only an explicit return code 0 is success; no code at all fails.
TEST(AgentSessionRules, LoadNeedsReturnCodeZero) {
    struct Case {
        int code;
        const char* out;
        const char* err;
        const char* failure;  // nullptr: loaded
    } cases[] = {
        {0, "Connected to remote JVM\nJVM response code = 0\nreturn code: 0", "", nullptr},
        {0, "0", "", nullptr},
        {0, "Connected to remote JVM\nJVM response code = 0", "", "jattach failed with return code: None"},
        {0, "", "", "jattach failed with return code: None"},
        {0, "return code: 100", "", "jattach failed with return code: 100"},
        {0, "return code: x", "", "jattach failed with return code: None"},
        {1, "", "Could not start attach mechanism", "Failed to load arthas agent: Could not start attach mechanism"},
        {1, "return code: 100", "", "Failed to load arthas agent: return code: 100"},
    };
    for (const auto& c : cases) {
        common::CmdResult r;
        r.code = c.code;
        r.out = c.out;
        r.err = c.err;
        EXPECT_EQ(failure_of([&] { common::arthas::check_load_result(r); }), c.failure ? c.failure : "no failure")
            << c.out;
    }
}

// A command that needs results fails when the reply holds none, and on any closing status but 0.
TEST(AgentSessionRules, RequestsThatNeedResultsRefuseRepliesWithout) {
    const json ok_results = json::array({{{"type", "version"}, {"version", "1"}}, {{"type", "status"}, {"statusCode", 0}}});
    struct Case {
        json reply;
        const char* failure;
    } cases[] = {
        {{{"state", "SUCCEEDED"}, {"body", {{"results", ok_results}}}}, nullptr},
        {{{"state", "SUCCEEDED"}, {"body", {{"results", json::array()}}}}, "No arthas results found"},
        {{{"state", "SUCCEEDED"}, {"body", json::object()}}, "No arthas results found"},
        {{{"state", "SUCCEEDED"}}, "No arthas results found"},
        {{{"state", "SUCCEEDED"}, {"body", {{"results", "text"}}}}, "No arthas results found"},
        {{{"state", "FAILED"}, {"message", "x"}}, "state: FAILED"},
        {{{"body", {{"results", ok_results}}}}, "state: none"},
        {json::array(), "state: none"},
        {{{"state", "SUCCEEDED"},
          {"body", {{"results", json::array({{{"type", "status"}, {"statusCode", -10}, {"message", "bad"}}})}}}},
         "Arthas command 'version' failed with status -10: bad"},
        {{{"state", "SUCCEEDED"}, {"body", {{"results", json::array({{{"type", "status"}, {"statusCode", "0"}}})}}}},
         "Arthas command 'version' failed with status 0: "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure_of([&] { common::arthas::reply_results(c.reply, "version", TEXTS); }),
                  c.failure ? c.failure : "no failure")
            << c.reply.dump();
    }
}

// Once the process a session was opened on has ended, nothing more is done by its pid, which
// may already name another process: no hand-over, no attach, no request.
TEST(AgentSessionRules, NothingIsDoneOnceThePidNamesAnotherProcess) {
    testsupport::TempDir marker_dir("quenlo-test-jattach");
    const std::string marker = marker_dir / "ran";
    const std::string jattach = marker_dir / "jattach";
    testsupport::write_file(jattach, "#!/bin/sh\ntouch " + marker + "\necho 'return code: 0'\n");
    chmod(jattach.c_str(), 0755);
    auto target = testsupport::ChildProcess::spawn({"sleep", "600"});
    const pid_t pid = target.pid();
    AgentSession session(pid, common::get_logger("arthas"), TEXTS);
    EXPECT_NO_THROW(session.check_same_process());
    target.stop();

    const std::string gone = "pid " + std::to_string(pid) + " is no longer the process this run started on";
    EXPECT_EQ(failure_of([&] { session.check_same_process(); }), gone);
    EXPECT_EQ(failure_of([&] { session.hand_over(true); }), gone);
    EXPECT_EQ(failure_of([&] { session.load(jattach); }), "Failed to execute jattach: " + gone);
    EXPECT_EQ(failure_of([&] { session.send("exec", "version"); }), "unexpected: " + gone);
    EXPECT_EQ(failure_of([&] { session.telnet("version"); }), gone);
    EXPECT_TRUE(session.send("exec", "stop", false).empty());
    EXPECT_FALSE(fs::exists(marker)) << "jattach ran";
    EXPECT_FALSE(session.own_agent_loaded());
}

// The deployment works only below the store directory's descriptor. A user who owns that
// directory keeps swapping its lib/ for links to directories elsewhere in the target and on the
// host while the agent's files are deployed again and again: none of those directories changes.
TEST(AgentSessionRules, LinkSwappedInBelowTheStoreDirectoryLeadsNowhere) {
    testsupport::TempDir root("quenlo-test-root");
    testsupport::TempDir host("quenlo-test-host");
    Packages packages("arthas.httpPort=18563\n");
    const std::string store = root / "tmp/quenlo/teskel/42";
    fs::create_directories(store);
    testsupport::write_file(root / "opt/protected/inner.txt", "protected\n");
    testsupport::write_file(host / "protected/inner.txt", "host file\n");
    const auto target_before = testsupport::tree_snapshot(root / "opt");
    const auto host_before = testsupport::tree_snapshot(host.path());

    AgentSession session(getpid(), common::get_logger("arthas"), TEXTS);
    session.use_store_dir("/tmp/quenlo/teskel/42", common::TargetRoot::at(store));

    std::atomic<bool> done{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        const std::string lib = store + "/lib", aside = store + "/lib.aside";
        const std::string targets[] = {"/opt/protected", host / "protected", "../../../../opt/protected"};
        for (int i = 0; !done; ++i) {
            std::error_code ec;
            if (fs::is_directory(fs::symlink_status(lib, ec)) && ::rename(lib.c_str(), aside.c_str()) == 0) {
                fs::remove_all(aside, ec);
            }
            if (::symlink(targets[i % 3].c_str(), lib.c_str()) == 0) ++swaps;
            std::this_thread::yield();
            ::unlink(lib.c_str());
        }
    });
    int deployed = 0;
    for (int i = 0; i < 300; ++i) {
        try {
            session.deploy(packages.java_packages, packages.jattach());
            ++deployed;
        } catch (const std::exception&) {
            // A swap that hits the copy makes it fail; what matters is where the writes went.
        }
    }
    done = true;
    swapper.join();
    EXPECT_GT(swaps, 0);
    EXPECT_EQ(testsupport::tree_snapshot(root / "opt"), target_before);
    EXPECT_EQ(testsupport::tree_snapshot(host.path()), host_before);

    // Without the swapper the deployment is whole.
    session.deploy(packages.java_packages, packages.jattach());
    EXPECT_EQ(testsupport::read_file(store + "/lib/deeper/more.txt"), "more\n");
    EXPECT_TRUE(fs::is_regular_file(store + "/arthas-core.jar"));
    std::printf("deployments finished: %d of 300, links swapped in: %d\n", deployed, swaps.load());
}

// What an own agent reads must be a private file of the target's user: otherwise the agent
// would start without a password, and the load is refused before jattach runs.
TEST(AgentSessionRules, LoadRefusedWhenTheSettingsAreNotTheTargetUsersPrivateFile) {
    testsupport::TempDir root("quenlo-test-root");
    Packages packages("arthas.httpPort=18563\n");
    auto target =
        testsupport::ChildProcess::spawn({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep", "600"});
    for (int i = 0; i < 100 && common::get_process_uid_gid(target.pid()).uid != 65534u; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string store = root / "store";
    fs::create_directories(store);
    AgentSession session(target.pid(), common::get_logger("arthas"), TEXTS);
    session.use_store_dir("/store", common::TargetRoot::at(store));
    session.deploy(packages.java_packages, packages.jattach());
    session.settle_own_settings(packages.java_packages + "/arthas.properties");
    EXPECT_EQ(fs::status(store + "/arthas.properties").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    const std::string refused = "Failed to execute jattach: /store/arthas.properties is not a private file of the "
                                "user of pid " +
                                std::to_string(target.pid()) + ": the agent would start without its password";
    EXPECT_EQ(failure_of([&] { session.load(packages.jattach()); }), refused);  // still root's
    EXPECT_FALSE(session.load_attempted());
    session.hand_over(/*directory_too=*/false);
    struct stat st {};
    ASSERT_EQ(lstat((store + "/arthas.properties").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(lstat(store.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the directory was not to be handed over";
    chmod((store + "/arthas.properties").c_str(), 0644);
    EXPECT_EQ(failure_of([&] { session.load(packages.jattach()); }), refused);  // readable by all
}

// An agent answering SUCCEEDED with an empty result list to every command: both tools' requests
// fail where they need a result, and the answer-less `stop` still goes through.
TEST(AgentSessionTools, EmptyResultsFailBothToolsRequests) {
    httplib::Server server;
    server.Post("/api", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"state":"SUCCEEDED","body":{"results":[]}})", "application/json");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    const std::string p = std::to_string(port);

    teskel::ArthasCollector collector(getpid(), std::nullopt, true, {p, std::nullopt, "http"});
    EXPECT_EQ(failure_of([&] { collector._send_request("exec", "vmoption"); }), "No arthas results found");
    EXPECT_TRUE(collector.get_vmoption().empty());
    EXPECT_TRUE(collector._send_request("exec", "stop", false).empty());

    {
        Packages packages("arthas.httpPort=" + p + "\narthas.telnetPort=-1\n");
        vorlan::Arthas client(getpid());
        client.load_arthas_agent();  // it answers `version` without credentials: used as it is
        EXPECT_TRUE(client.reusing());
        EXPECT_EQ(failure_of([&] { client._send_request("exec", "memory"); }), "No arthas results found");
        EXPECT_FALSE(client.own_agent_started());
        client.remove_store_dir();
        EXPECT_FALSE(fs::exists(client.store_agent_path()));
    }
    server.stop();
    serving.join();
}
