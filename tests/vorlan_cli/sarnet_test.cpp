// The hand-over to sarnet, against a loopback HTTP server.

#include <chrono>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "vorlan/command_line.h"
#include "vorlan/sarnet.h"

using namespace vorlan;

namespace {

// Filled in by the server's handler and read by the test once the call has returned. The strings
// hold the latest request, while requests counts up, so a repeated post would show.
struct Captured {
    std::string body, content_type, path;
    int requests = 0;
};

class LoopbackServer {
public:
    explicit LoopbackServer(int status, std::chrono::milliseconds delay = {}) {
        // The request is recorded before the sleep, so the delay holds back only the answer.
        server_.Post("/liveConfigure", [this, status, delay](const httplib::Request& req, httplib::Response& res) {
            seen_.body = req.body;
            seen_.content_type = req.get_header_value("Content-Type");
            seen_.path = req.path;
            ++seen_.requests;
            std::this_thread::sleep_for(delay);
            res.status = status;
            res.set_content("{\"code\":\"answer\"}", "application/json");
        });
        // Binding before the thread starts means port_ is set when the constructor returns. The
        // system picks a free port, so tests do not compete for a fixed one.
        port_ = server_.bind_to_any_port("127.0.0.1");
        // The constructor then waits until the server runs, so a client cannot connect too early
        // and the destructor's stop() meets a running server.
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~LoopbackServer() {
        // stop() makes listen_after_bind() return; without it join() would block for ever.
        server_.stop();
        thread_.join();
    }
    std::string port() const { return std::to_string(port_); }
    const Captured& seen() const { return seen_; }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    Captured seen_;
};

Options options(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    return parse_command_line(args, out, err);
}

// A loopback port with nobody listening.
std::string closed_port() {
    // The port field stays zero, so bind() picks a free port and getsockname() reads it back.
    // listen() is not called and the socket is closed, so a connection is refused.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return std::to_string(ntohs(addr.sin_port));
}

}  // namespace

TEST(Sarnet, DurationIsRoundedUpToMinutes) {
    // 300 s is exactly 5 minutes, 301 s already needs a sixth, and 0 stays 0 instead of becoming
    // one minute.
    const std::pair<int, int> cases[] = {{300, 5}, {301, 6}, {359, 6}, {360, 6}, {1, 1}, {59, 1}, {60, 1}, {0, 0}};
    for (auto [seconds, minutes] : cases) EXPECT_EQ(duration_minutes(seconds), minutes) << seconds;
}

TEST(Sarnet, PostsTheConfigureRequestWithItsKeysInOrder) {
    LoopbackServer server(200);
    call_sarnet_to_profile(options({"-c", "-n", "--duration", "301", "--store-path", "/data/prof",
                                    "--access-key-secret", "never-sent"}),
                           4242, server.port());
    ASSERT_EQ(server.seen().requests, 1);
    EXPECT_EQ(server.seen().path, "/liveConfigure");
    EXPECT_EQ(server.seen().content_type, "application/json");
    // Comparing the whole body fixes the key order and shows that the secret is not sent. The
    // flags travel as the strings "true" and "false", the numbers as numbers, and 301 s arrives as
    // 6.
    EXPECT_EQ(server.seen().body,
              R"({"module":"quorbin","args":{"pid":4242,"cpu":"true","mem":"false","locks":"false","native":"true"},)"
              R"("java_store_path":"/data/prof","duration":6,"loop":-1,"system_profiling":"true"})");
}

TEST(Sarnet, AnyHttpAnswerCountsAsDelivered) {
    LoopbackServer server(500);
    EXPECT_NO_THROW(call_sarnet_to_profile(options({"-l", "-m"}), 7, server.port()));
    EXPECT_NE(server.seen().body.find(R"("mem":"true","locks":"true")"), std::string::npos);
    // No --duration was given, so this is the default in minutes.
    EXPECT_NE(server.seen().body.find(R"("duration":5)"), std::string::npos);
}

TEST(Sarnet, RefusedConnectionOrTimeOutFailsWithTheRequestInTheMessage) {
    try {
        call_sarnet_to_profile(options({"-c"}), 7, closed_port());
        FAIL();
    } catch (const SarnetError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("sarnet exec {\"module\":\"quorbin\"")) << e.what();
        EXPECT_NE(std::string(e.what()).find("failed: "), std::string::npos);
    }
    // The answer takes 1500 ms and the call may wait 300 ms. The 1400 ms bound lies below the
    // delay, so it holds only if the call gave up before the answer came.
    LoopbackServer slow(200, std::chrono::milliseconds(1500));
    auto start = std::chrono::steady_clock::now();
    try {
        call_sarnet_to_profile(options({"-c"}), 7, slow.port(), 300);
        FAIL();
    } catch (const SarnetError&) {
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
    }
}
