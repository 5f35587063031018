// The namespace runner against stand-in peers, some inside network namespaces of their own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <set>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/arthas_agent.h"
#include "common/netns_runner.h"
#include "common/run_cmd.h"
#include "testing/support/test_support.h"

using namespace common;
using testsupport::ChildProcess;
using Clock = std::chrono::steady_clock;

namespace {

// Identifies the namespace by the link's text, so that two calls can be compared. readlink writes
// no terminating zero, hence the string is built from the returned length; a failed read gives an
// empty one.
std::string own_netns() {
    char buf[128];
    ssize_t n = readlink("/proc/self/ns/net", buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Children of every thread of this process.
std::set<pid_t> own_children() {
    std::set<pid_t> kids;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        // The kernel lists children per thread, under the one that forked them, so reading only
        // the main thread's file would miss those started elsewhere.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/children");
        for (pid_t p; in >> p;) kids.insert(p);
    }
    if (d) closedir(d);
    return kids;
}

struct Peer {
    ChildProcess process;
    std::string port;
};

// Finds out by trying, since the right depends on more than the user id. The static makes the
// probe run once per process, however many tests ask.
bool can_unshare_net() {
    static const bool ok = [] {
        auto probe = ChildProcess::spawn({"unshare", "-n", "true"});
        auto status = probe.wait(std::chrono::seconds(10));
        return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }();
    return ok;
}

// A macro because GTEST_SKIP returns from the function it stands in: within a helper it would
// leave only the helper, and the test would run on.
#define REQUIRE_NETNS() \
    if (!can_unshare_net()) GTEST_SKIP() << "cannot create network namespaces (unshare -n needs root)"

// Returns only once the double has printed its READY line, so the port is known and callers need
// no retry. PROJECT_BINARY_DIR must be set, as its value goes straight into a string.
Peer start_peer(const std::string& mode, bool netns, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv{std::string(std::getenv("PROJECT_BINARY_DIR")) + "/bin/agent_double", "--mode", mode};
    if (netns) argv.push_back("--netns");
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto p = ChildProcess::spawn(argv);
    if (!p.wait_for_line("READY", std::chrono::seconds(10))) throw std::runtime_error("peer did not start");
    auto out = p.output();
    // Skips the six characters of "READY " and then cuts at the line's end: a line "READY 40123"
    // gives "40123". The port stays text because the calls under test take it so.
    std::string port = out.substr(out.find("READY ") + 6);
    port = port.substr(0, port.find('\n'));
    return {std::move(p), port};
}

// Lets through everything but NetnsError, so a test using it checks the exception's type as well
// as its text. A call that returns normally yields a text that matches none of the expected
// messages.
std::string failure_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const NetnsError& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace

TEST(NetnsRunner, NamespaceComparison) {
    REQUIRE_NETNS();
    // True means the same namespace here, whatever the name suggests: this process compared with
    // itself gives true, a peer started with --netns gives false.
    EXPECT_TRUE(process_netns_diff(getpid()));
    auto peer = start_peer("silent", true);
    EXPECT_FALSE(process_netns_diff(peer.process.pid()));
    EXPECT_FALSE(process_netns_diff(999999999));  // no such process: logged, and "not the same"
}

TEST(NetnsRunner, HttpThroughChildInAnotherNamespace) {
    REQUIRE_NETNS();
    auto peer = start_peer("http", true);
    const std::string before = own_netns();
    auto body = nlohmann::ordered_json{{"action", "exec"}, {"command", "version"}};
    auto reply = send_request_in_netns(peer.process.pid(), peer.port, "Basic dXNlcjpwdw==", body, 10);
    EXPECT_EQ(reply["state"], "SUCCEEDED");
    // The double puts the request and the authorization value it received into its reply, so these
    // compare what arrived at the far end with what was sent.
    EXPECT_EQ(reply["body"]["results"][0]["request"], body);
    EXPECT_EQ(reply["body"]["results"][0]["authorization"], "Basic dXNlcjpwdw==");
    auto anonymous = send_request_in_netns(peer.process.pid(), peer.port, std::nullopt, body, 10);
    EXPECT_EQ(anonymous["body"]["results"][0]["authorization"], "");

    auto notjson = nlohmann::ordered_json{{"action", "exec"}, {"command", "notjson"}};
    EXPECT_NE(failure_of([&] { send_request_in_netns(peer.process.pid(), peer.port, std::nullopt, notjson, 10); })
                  .find("reply is not JSON"),
              std::string::npos);
    // The port is only open inside the peer's namespace.
    EXPECT_THROW(arthas::post_agent_api(peer.port, std::nullopt, body, 2, true), arthas::AgentHttpError);
    EXPECT_EQ(own_netns(), before);
    // Finding the peer first proves that own_children works, so that the count of one below means
    // the runner's child is gone and not that the listing failed.
    EXPECT_TRUE(own_children().count(peer.process.pid()));
    EXPECT_EQ(own_children().size(), 1u);  // no runner child left behind
}

TEST(NetnsRunner, TelnetThroughChildWithAnyPromptPid) {
    REQUIRE_NETNS();
    const std::string before = own_netns();
    // The caller does not pass the number shown in the prompt, so the reader has to accept any; a
    // target's pid in its own pid namespace, often 1, differs from the one seen here.
    for (std::string prompt_pid : {"1", "4242"}) {
        auto peer = start_peer("telnet", true, {"--prompt-pid", prompt_pid});
        auto start = Clock::now();
        auto record = telnet_request_in_netns(peer.process.pid(), "version", "127.0.0.1", peer.port, 10);
        EXPECT_EQ(record.code, "Success");
        EXPECT_EQ(record.data, "answer to version\r\nsecond line") << prompt_pid;
        // The reply ends at the next prompt, not at the time-out.
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << prompt_pid;
        // Echo and prompt only: empty text.
        EXPECT_EQ(telnet_request_in_netns(peer.process.pid(), "empty", "127.0.0.1", peer.port, 10).data, "");
    }
    EXPECT_EQ(own_netns(), before);
}

TEST(NetnsRunner, SilentAgentTimesOutAndChildEnds) {
    REQUIRE_NETNS();
    auto peer = start_peer("silent", true);
    const auto children = own_children();
    auto body = nlohmann::ordered_json{{"action", "exec"}, {"command", "version"}};
    auto start = Clock::now();
    EXPECT_EQ(failure_of([&] { send_request_in_netns(peer.process.pid(), peer.port, std::nullopt, body, 10); }),
              "timeout after 10s");
    auto took = Clock::now() - start;
    // The lower bound shows that the full time was waited and not cut short by some other error;
    // the upper one leaves three seconds for ending the child.
    EXPECT_GE(took, std::chrono::seconds(10));
    EXPECT_LT(took, std::chrono::seconds(13));
    EXPECT_EQ(own_children(), children);

    EXPECT_EQ(failure_of([&] { telnet_request_in_netns(peer.process.pid(), "version", "127.0.0.1", peer.port, 2); }),
              "timeout after 2s");
    EXPECT_EQ(own_children(), children);
}

TEST(NetnsRunner, TelnetCommandThatNeverEndsKeepsWhatArrived) {
    auto peer = start_peer("telnet", false);
    auto start = Clock::now();
    // The reply read ends at the time-out, keeping what came: the echo only, hence empty.
    EXPECT_EQ(_execute_telnet_command("sleep", "127.0.0.1", peer.port, 1), "");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(_execute_telnet_command("version", "127.0.0.1", peer.port, 5), "answer to version\r\nsecond line");
}

TEST(NetnsRunner, DirectTelnetBoundedBeforeThePrompt) {
    auto silent = start_peer("silent", false);
    auto start = Clock::now();
    // Before the prompt no command has been sent, so a time-out is a failure here, unlike one in
    // the middle of a reply, which returns what came.
    EXPECT_EQ(failure_of([&] { _execute_telnet_command("version", "127.0.0.1", silent.port, 1); }),
              "timed out waiting for the agent's prompt");
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    EXPECT_NE(failure_of([&] { _execute_telnet_command("version", "127.0.0.1", "1", 1); }).find("connect to"),
              std::string::npos);
}

TEST(NetnsRunner, EndedTargetFailsInSetns) {
    auto gone = ChildProcess::spawn({"true"});
    const pid_t pid = gone.pid();
    // Waiting reaps the child; until then an ended process keeps its /proc entry, and the message
    // checked below would not be certain.
    gone.wait(std::chrono::seconds(5));
    auto body = nlohmann::ordered_json{{"action", "exec"}, {"command", "version"}};
    std::string text = failure_of([&] { send_request_in_netns(pid, "8563", std::nullopt, body, 5); });
    EXPECT_EQ(text.rfind("Failed to setns for /", 0), 0u) << text;
    EXPECT_NE(text.find("/proc/" + std::to_string(pid) + "/ns/net: "), std::string::npos) << text;
    // The direct call must give the same text, which shows that the error reaches the caller of
    // send_request_in_netns unchanged.
    EXPECT_EQ(failure_of([&] { _setns_by_path(pid); }), text);
}

namespace {

// Peak resident size of this process, or of the largest of its ended children, KiB.
long peak_rss_kb(int who = RUSAGE_SELF) {
    struct rusage ru {};
    getrusage(who, &ru);
    // Linux reports a high-water mark that never goes down, so the difference of two calls is the
    // growth of the peak, not of current use. With RUSAGE_CHILDREN only children already waited
    // for count.
    return ru.ru_maxrss;
}

// Wider than failure_of, since the rows below do not share one exception type and only the text is
// compared.
std::string any_failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace

// A peer that never stops sending: every transport gives up at its size limit, well before its
// time-out, and this process does not grow past the limit.
TEST(NetnsRunner, EndlessRepliesEndAtTheSizeLimit) {
    const long before = peak_rss_kb();
    // Twice the 30 seconds allowed per row below, so a row that ended by its time-out instead of
    // its size limit would fail the check.
    const double timeout = 60;
    auto flood = nlohmann::ordered_json{{"action", "exec"}, {"command", "flood"}};
    auto http = start_peer("http", false);
    auto telnet = start_peer("telnet", false);
    struct Row {
        const char* name;
        std::function<void()> call;
    };
    std::vector<Row> rows = {
        {"program output", [&] {
             // yes writes without end; the last argument sets this row's limit to 1 MiB. run_cmd
             // reports the excess through its result, so the row turns that into an exception like
             // the others.
             auto r = run_cmd(std::vector<std::string>{"yes"}, timeout, 1 << 20);
             if (r.code != 0) throw std::runtime_error(r.err);
         }},
        {"http here", [&] { arthas::post_agent_api(http.port, std::nullopt, flood, timeout, true); }},
        {"telnet here", [&] { _execute_telnet_command("flood", "127.0.0.1", telnet.port, timeout); }},
    };
    if (can_unshare_net()) {
        // Held by shared_ptr so that the copied lambdas own the peers: std::function needs
        // copyable targets, and the rows run after this block has ended.
        auto http_ns = std::make_shared<Peer>(start_peer("http", true));
        auto telnet_ns = std::make_shared<Peer>(start_peer("telnet", true));
        rows.push_back({"http through the child", [=] {
                            send_request_in_netns(http_ns->process.pid(), http_ns->port, std::nullopt, flood, timeout);
                        }});
        rows.push_back({"telnet through the child", [=] {
                            auto r = telnet_request_in_netns(telnet_ns->process.pid(), "flood", "127.0.0.1",
                                                             telnet_ns->port, timeout);
                            if (r.code != "Success") throw std::runtime_error(r.msg);
                        }});
    }
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto start = Clock::now();
        std::string failure = any_failure(row.call);
        EXPECT_NE(failure.find("larger than"), std::string::npos) << failure;
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
    }
#ifndef __SANITIZE_ADDRESS__  // the sanitizer keeps freed memory aside, so its figures say nothing here
    // The shift turns bytes into KiB, the unit of ru_maxrss. Three times the limit leaves room for
    // growing buffers and for a reply held in more than one copy.
    EXPECT_LT(peak_rss_kb() - before, 3 * (long(arthas::MAX_REPLY_BYTES) >> 10)) << "KiB grown";
    // The namespace child holds a reply too, and starts out with this process's pages: beyond
    // those it stops at the limit as well.
    EXPECT_LT(peak_rss_kb(RUSAGE_CHILDREN), peak_rss_kb() + 3 * (long(arthas::MAX_REPLY_BYTES) >> 10))
        << "KiB, largest child";
#else
    (void)before;
#endif
}

// Replies nested far deeper than any agent answer are refused whole, on either transport,
// without recursing over them.
TEST(NetnsRunner, DeeplyNestedRepliesAreRefused) {
    // Brackets inside a string do not count: the five closing ones here are text, and the real
    // depth is one object and three arrays.
    EXPECT_NO_THROW(arthas::parse_agent_reply("{\"a\":[[[\"]]]]]\"]]]}"));
    EXPECT_THROW(arthas::parse_agent_reply(std::string(100, '[') + std::string(100, ']')), arthas::AgentHttpError);
    auto http = start_peer("http", false);
    for (const char* mode : {"deepstate", "deepresults"}) {
        SCOPED_TRACE(mode);
        auto body = nlohmann::ordered_json{{"action", "exec"}, {"command", mode}};
        // post_agent_api hands back the body unparsed, so the refusal comes from
        // parse_agent_reply; through the namespace the call itself refuses.
        auto reply = arthas::post_agent_api(http.port, std::nullopt, body, 10, true);
        EXPECT_NE(any_failure([&] { arthas::parse_agent_reply(reply.body); }).find("nested deeper than 64"),
                  std::string::npos);
        if (can_unshare_net()) {
            auto ns = start_peer("http", true);
            EXPECT_NE(any_failure([&] { send_request_in_netns(ns.process.pid(), ns.port, std::nullopt, body, 10); })
                          .find("nested deeper than 64"),
                      std::string::npos);
        }
    }
}
