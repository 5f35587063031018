// Live tests of the stand-in agent jar: real JVMs, loaded with jattach (or -javaagent), spoken to
// over HTTP and the telnet console, stopped and loaded again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/pattern.h"
#include "common/run_cmd.h"
#include "testing/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;  // key order of the replies matters
using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::TempDir;

constexpr int64_t MiB = 1024 * 1024;

std::string agent_build_dir() { return AGENT_BUILD_DIR; }

// The agent's files in `dir`, with `properties` as arthas.properties.
void deploy_agent(const std::string& dir, const std::string& properties, bool with_native = true) {
    fs::create_directories(dir);
    fs::copy_file(agent_build_dir() + "/arthas-agent.jar", dir + "/arthas-agent.jar", fs::copy_options::overwrite_existing);
    if (with_native)
        fs::copy_file(agent_build_dir() + "/arthas-agent-native.so", dir + "/arthas-agent-native.so",
                      fs::copy_options::overwrite_existing);
    // Written beside the jar: the tests count on the agent taking its settings from the directory
    // it was loaded from.
    testsupport::write_file(dir + "/arthas.properties", properties);
}

// The JVM's own "instrument" library loads the jar; "false" says that this name is not an absolute
// path. Callers judge the result, which has an exit code and a text with the agent's return code.
common::CmdResult jattach_load(pid_t pid, const std::string& jar) {
    return common::run_cmd({"jattach", std::to_string(pid), "load", "instrument", "false", jar}, 60.0);
}

// No log yet gives an empty text, in which logged_port finds nothing, instead of the exception
// read_file would throw.
std::string agent_log(const std::string& home) {
    std::error_code ec;
    if (!fs::exists(home + "/logs/arthas/arthas.log", ec)) return {};
    return testsupport::read_file(home + "/logs/arthas/arthas.log");
}

// The port of the latest bind line of that server, as the tools' port discovery reads it.
std::optional<int> logged_port(const std::string& log, const std::string& server) {
    static const common::Pattern bind_line(
        R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[arthas-binding-thread\] INFO  \S+ -try to bind (telnet|http) server, host: [\d.]+, port: (\d+)\.$)",
        common::Pattern::MULTILINE);
    std::optional<int> port;
    // The last match wins, because loads into one JVM share a log: after a second load the earlier
    // port is still in the text but no longer the current one.
    for (const auto& m : bind_line.find_all(log))
        if (m.str(1) == server) port = std::stoi(m.str(2));
    return port;
}

// A JVM with the agent loaded, its home (for arthas.log) and the ports the agent logged.
struct LiveAgent {
    // Members are destroyed in reverse order, so the JVM is stopped before the directory with its
    // home and jar is removed. Keep `jvm` below `tmp`.
    std::unique_ptr<TempDir> tmp;
    // Optional because a ChildProcess cannot be made empty; start_agent fills it once the options
    // are complete.
    std::optional<ChildProcess> jvm;
    std::string home, agent_dir, jar;
    int http_port = -1, telnet_port = -1;

    pid_t pid() const { return jvm->pid(); }
    // The exact text, trailing blank included, that ends a console reply: for pid 4711 it is
    // "[arthas@4711]$ ".
    std::string prompt(pid_t shown = 0) const { return "[arthas@" + std::to_string(shown ? shown : jvm->pid()) + "]$ "; }
    // Has to run after a load. A server with no bind line gets -1, which the tests' "greater than
    // 0" checks catch.
    void read_ports() {
        std::string log = agent_log(home);
        http_port = logged_port(log, "http").value_or(-1);
        telnet_port = logged_port(log, "telnet").value_or(-1);
    }
};

// Port 0 makes the agent choose free ports, so JVMs running side by side do not collide; the
// numbers then come from the log.
const std::string RANDOM_PORTS = "arthas.telnetPort=0\narthas.httpPort=0\n";

// Deploys the files, starts the sample JVM, loads the agent and reads its ports, in that order. An
// exception on the way still stops the JVM and removes the directory through the members of `a`.
LiveAgent start_agent(const std::string& properties, std::vector<std::string> jvm_options = {},
                      std::vector<std::string> program_args = {}, bool with_native = true) {
    LiveAgent a;
    a.tmp = std::make_unique<TempDir>("agent-test");
    a.home = *a.tmp / "home";
    a.agent_dir = *a.tmp / "agent";
    a.jar = a.agent_dir + "/arthas-agent.jar";
    deploy_agent(a.agent_dir, properties, with_native);
    // Puts the agent's log under the temporary directory, where agent_log looks for it, so each
    // JVM has a log of its own.
    jvm_options.push_back("-Duser.home=" + a.home);
    program_args.insert(program_args.end(), {"--exit-after", "300"});
    a.jvm.emplace(testsupport::start_sample_jvm(jvm_options, program_args));
    auto r = jattach_load(a.pid(), a.jar);
    // Both are demanded: a zero exit code from jattach, and the agent's own "return code: 0" in
    // its output.
    if (r.code != 0 || r.out.find("return code: 0") == std::string::npos)
        throw std::runtime_error("jattach load failed: " + r.out + r.err);
    a.read_ports();
    return a;
}

// The body is filled only for status 200 and stays null otherwise.
struct HttpReply {
    int status = 0;
    json body;
};

// Throws only when no usable answer came at all. Statuses such as 401 and 404 are returned, so
// that tests can check them.
HttpReply post_api(int port, const std::string& body, std::optional<std::pair<std::string, std::string>> auth = {},
                   const std::string& path = "/api") {
    httplib::Client cli("127.0.0.1", port);
    cli.set_connection_timeout(5, 0);
    cli.set_read_timeout(60, 0);
    if (auth) cli.set_basic_auth(auth->first.c_str(), auth->second.c_str());
    auto res = cli.Post(path.c_str(), body, "application/json");
    if (!res) throw std::runtime_error("HTTP request failed: " + httplib::to_string(res.error()));
    HttpReply r{res->status, {}};
    if (res->status == 200) r.body = json::parse(res->body);
    return r;
}

// Throws on an HTTP error, but not when the command itself fails: that arrives with status 200 and
// shows in status_of.
json exec(int port, const std::string& command, std::optional<std::pair<std::string, std::string>> auth = {}) {
    auto r = post_api(port, json{{"action", "exec"}, {"command", command}}.dump(), auth);
    if (r.status != 200) throw std::runtime_error("HTTP status " + std::to_string(r.status));
    return r.body;
}

// The first data result of that type, or null.
json result_of(const json& reply, const std::string& type) {
    // Needs a reply with body and results. A FAILED reply has no body, so it must not be passed
    // here or to status_of.
    for (const auto& r : reply["body"]["results"])
        if (r.value("type", "") == type) return r;
    return nullptr;
}

// Relies on the agent putting the command's status behind its data results.
json status_of(const json& reply) { return reply["body"]["results"].back(); }

// Null for an unknown name lets a test's is_object() check report the gap.
json entry(const json& list, const std::string& name) {
    for (const auto& e : list)
        if (e.value("name", "") == name) return e;
    return nullptr;
}

// A plain TCP client for the console.
class Telnet {
public:
    explicit Telnet(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // closed here before the exception.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect to console port " + std::to_string(port) + " failed");
        }
    }
    ~Telnet() { ::close(fd_); }
    Telnet(const Telnet&) = delete;

    // Everything up to and including `marker`; what came so far (without the marker) on time-out or close.
    std::string read_until(const std::string& marker, std::chrono::milliseconds timeout = 20s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Text behind the marker stays buffered for the next call: with "abc> de" and marker
            // "> " the caller gets "abc> " and "de" remains.
            if (auto at = buf_.find(marker); at != std::string::npos) {
                std::string out = buf_.substr(0, at + marker.size());
                buf_.erase(0, at + marker.size());
                return out;
            }
            if (!fill(deadline)) {
                // Hands over the partial text and empties the buffer. A caller that must know
                // whether the marker came has to search the returned text for it.
                std::string out;
                out.swap(buf_);
                return out;
            }
        }
    }
    // MSG_NOSIGNAL turns a write to a closed console into a failed assertion instead of a SIGPIPE
    // that would end the test program. The assertion leaves only this method, not the test.
    void send(const std::string& text) { ASSERT_EQ(::send(fd_, text.data(), text.size(), MSG_NOSIGNAL), (ssize_t)text.size()); }
    // Sends a command line and gives the reply up to the next prompt.
    std::string command(const std::string& line, const std::string& prompt) {
        // The console echoes the line, so the reply begins with it. An earlier prompt must already
        // have been read, or this would return at that one.
        send(line + "\n");
        return read_until(prompt);
    }
    // Turns true only when a read meets the end of the connection, so a test has to read before it
    // asks.
    bool closed() const { return closed_; }

private:
    // True only when bytes were added. A time-out leaves closed_ alone while an end or error sets
    // it, which is how a test tells a closed console from a slow one.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || closed_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[8192];
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<size_t>(n));
        return true;
    }
    int fd_ = -1;
    std::string buf_;
    bool closed_ = false;
};

// A successful connect is the whole test; the connection is dropped again without a byte sent.
bool port_open(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// Asks every 100 ms, because a server may go on accepting for a moment after the stop reply has
// arrived.
bool wait_port_closed(int port, std::chrono::milliseconds timeout = 10s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!port_open(port)) return true;
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Gives one element more than there are separators: "a\r\nb" gives "a" and "b", while "a\r\n"
// gives "a" and an empty string. In a console reply the last element is therefore the prompt.
std::vector<std::string> split_lines(const std::string& text, const std::string& sep = "\r\n") {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (true) {
        size_t at = text.find(sep, pos);
        lines.push_back(text.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos) return lines;
        pos = at + sep.size();
    }
}

bool has_line_starting(const std::string& text, const std::string& start) {
    for (const auto& l : split_lines(text))
        if (l.rfind(start, 0) == 0) return true;
    return false;
}

// Treats a run of blanks or tabs as one separator, so padded table columns can be addressed by
// index: "heap   12M  -" gives "heap", "12M" and "-".
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (c == ' ' || c == '\t') {
            if (!cur.empty()) out.push_back(cur), cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// One JVM serves all the checks, and some depend on earlier ones: the second "jfr stop" below
// fails only because the first has already ended that recording.
TEST(ArthasAgentStandIn, AnswersOverHttpWithTheJvmsOwnFigures) {
    // The password holds characters that Java properties files would treat as escapes or separators.
    const std::string password = R"(s3c=r\et:x)";
    // The password is written unescaped. Java's Properties reader would drop its backslash, so the
    // logins below work only if the agent takes the text literally. The JVM and program options
    // each come back as a figure: heap limit, G1 pools, a set flag, direct memory and collection
    // counts.
    auto a = start_agent(RANDOM_PORTS + "arthas.username=tester\narthas.password = " + password + "\n",
                         {"-Xmx256m", "-XX:+UseG1GC", "-XX:+HeapDumpOnOutOfMemoryError"},
                         {"--direct-mb", "16", "--churn"});
    ASSERT_GT(a.http_port, 0);
    ASSERT_GT(a.telnet_port, 0);
    const auto auth = std::make_optional(std::make_pair(std::string("tester"), password));

    // Telnet first, then HTTP, as the agent logs them; the tools' detection sees the jar open.
    std::string log = agent_log(a.home);
    EXPECT_LT(log.find("generate random telnet port: " + std::to_string(a.telnet_port)),
              log.find("try to bind http server"));
    bool jar_open = false;
    // Each entry is a link to the file behind a descriptor. The JVM may close one between listing
    // and reading, so errors go to `ec` and that entry simply does not match.
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(a.pid()) + "/fd")) {
        std::error_code ec;
        if (fs::read_symlink(fd.path(), ec).string() == a.jar) jar_open = true;
    }
    EXPECT_TRUE(jar_open);

    // Basic authorization.
    const std::string version_body = json{{"action", "exec"}, {"command", "version"}}.dump();
    EXPECT_EQ(post_api(a.http_port, version_body).status, 401);
    EXPECT_EQ(post_api(a.http_port, version_body, std::make_pair(std::string("tester"), std::string("wrong"))).status, 401);
    // Right credentials on a wrong path, so the 404 is about the path and not the login.
    EXPECT_EQ(post_api(a.http_port, version_body, auth, "/other").status, 404);
    // No Authorization header this time: the password comes as a percent-encoded query parameter,
    // and the agent has to decode it before comparing.
    EXPECT_EQ(post_api(a.http_port, version_body, {}, "/api?password=s3c%3Dr%5Cet%3Ax").status, 200);
    {
        // The console wants "auth <password>" first.
        Telnet t(a.telnet_port);
        // Takes the greeting and its prompt out of the buffer; otherwise the first command would
        // get the greeting as its reply.
        t.read_until(a.prompt());
        // The refusal comes as text and the connection stays open, so the login and the repeated
        // command use the same session.
        EXPECT_NE(t.command("version", a.prompt()).find("not permitted"), std::string::npos);
        EXPECT_NE(t.command("auth " + password, a.prompt()).find("Authentication result: true"), std::string::npos);
        EXPECT_EQ(t.command("version", a.prompt()), "version\r\n1.0.0-test-stand-in\r\n" + a.prompt());
    }

    json v = exec(a.http_port, "version", auth);
    EXPECT_EQ(v["state"], "SUCCEEDED");
    EXPECT_FALSE(v["sessionId"].get<std::string>().empty());
    EXPECT_EQ(v["body"]["jobStatus"], "TERMINATED");
    EXPECT_EQ(v["body"]["command"], "version");
    EXPECT_NE(result_of(v, "version")["version"].get<std::string>().find("test-stand-in"), std::string::npos);
    EXPECT_EQ(status_of(v)["statusCode"], 0);
    // The status entry names the same job as the body around it.
    EXPECT_EQ(status_of(v)["jobId"], v["body"]["jobId"]);

    // memory: real pools of a G1 heap capped at 256 MiB, and the 16 MiB of direct buffers.
    json mem = result_of(exec(a.http_port, "memory", auth), "memory")["memoryInfo"];
    ASSERT_TRUE(mem.is_object());
    EXPECT_EQ(mem["heap"][0]["name"], "heap");
    // Entry 0 is the total over the heap pools, so its limit is the -Xmx256m from the start:
    // 268435456 bytes.
    EXPECT_EQ(mem["heap"][0]["max"], 256 * MiB);
    EXPECT_TRUE(entry(mem["heap"], "g1_eden_space").is_object());
    EXPECT_TRUE(entry(mem["heap"], "g1_old_gen").is_object());
    EXPECT_EQ(mem["nonheap"][0]["name"], "nonheap");
    EXPECT_GT(entry(mem["nonheap"], "metaspace")["used"].get<int64_t>(), 0);
    json direct = entry(mem["buffer_pool"], "direct");
    // At least, not exactly: the JVM may hold direct buffers besides the 16 MiB of the sample.
    EXPECT_GE(direct["used"].get<int64_t>(), 16 * MiB);
    for (const auto& b : mem["buffer_pool"]) EXPECT_EQ(b["max"], -1);

    // classloader: one entry per loader class, most loaded first.
    json stats = result_of(exec(a.http_port, "classloader", auth), "classloader")["classLoaderStats"];
    ASSERT_TRUE(stats.is_object());
    // Works because `json` is the ordered type: begin() is the first key as sent. The plain type
    // sorts its keys, and the order check below would then compare alphabetical neighbours.
    EXPECT_EQ(stats.begin().key(), "BootstrapClassLoader");
    EXPECT_GT(stats["BootstrapClassLoader"]["loadedCount"].get<int64_t>(), 500);
    EXPECT_EQ(stats["jdk.internal.loader.ClassLoaders$AppClassLoader"]["numberOfInstance"], 1);
    // Starts at the largest value so the first entry passes; after that no count may exceed the
    // one before it.
    int64_t prev = INT64_MAX;
    for (const auto& [name, s] : stats.items()) {
        EXPECT_LE(s["loadedCount"].get<int64_t>(), prev) << name;
        prev = s["loadedCount"].get<int64_t>();
    }

    // dashboard: real collectors (the workload churns, so young collections happened).
    json dash = result_of(exec(a.http_port, "dashboard -n 1", auth), "dashboard");
    ASSERT_TRUE(dash.is_object());
    EXPECT_GT(entry(dash["gcInfos"], "g1_young_generation")["collectionCount"].get<int64_t>(), 0);
    EXPECT_TRUE(entry(dash["gcInfos"], "g1_old_generation").is_object());
    // A prefix match, so any 17 update will do. It ties this test to java_bin() giving a JDK 17.
    EXPECT_EQ(dash["runtimeInfo"]["javaVersion"].get<std::string>().rfind("17", 0), 0u);
    EXPECT_TRUE(entry(dash["threads"], "main").is_object());
    // These two names belong to the clientFields switch, which is off here; the test with the
    // switch on expects them.
    EXPECT_FALSE(dash.contains("gcInfo"));
    EXPECT_FALSE(dash.contains("threadInfoList"));

    json opts = result_of(exec(a.http_port, "vmoption", auth), "vmoption");
    json oom = entry(opts["vmOptions"], "HeapDumpOnOutOfMemoryError");
    EXPECT_EQ(oom["value"], "true");
    // VM_CREATION is the JVM's word for a flag set on its command line, so this shows the -XX
    // option from the start and not a default.
    EXPECT_EQ(oom["origin"], "VM_CREATION");
    EXPECT_EQ(oom["writeable"], true);
    EXPECT_FALSE(opts.contains("vmOption"));

    std::string info = result_of(exec(a.http_port, "vmtool --action mallinfo", auth), "vmtool")["output"];
    // This text comes inside a JSON string with plain newlines, unlike the console's "\r\n".
    auto lines = split_lines(info, "\n");
    ASSERT_GE(lines.size(), 11u) << info;
    EXPECT_EQ(lines[0], "mallinfo:");
    EXPECT_EQ(lines[1].rfind("arena: ", 0), 0u);
    // The label "arena: " is 7 characters long, so the number starts at index 7.
    EXPECT_GT(std::stoll(lines[1].substr(7)), 0);
    EXPECT_EQ(lines[10].rfind("keepcost: ", 0), 0u);

    // jfr through the documented short options; the recording lands in the file.
    const std::string rec = *a.tmp / "rec.jfr";
    json start = exec(a.http_port, "jfr start -n quenlo_teskel --duration 60s -f " + rec, auth);
    EXPECT_EQ(status_of(start)["statusCode"], 0) << start.dump();
    std::string started = result_of(start, "jfr")["jfrOutput"];
    EXPECT_EQ(started.rfind("Started recording ", 0), 0u);
    // Matches the path with its newlines on both sides, so a path cut short or extended would not
    // pass.
    EXPECT_NE(started.find(". The result will be written to:\n" + rec + "\n"), std::string::npos);
    json stop = exec(a.http_port, "jfr stop -n quenlo_teskel", auth);
    EXPECT_EQ(status_of(stop)["statusCode"], 0) << stop.dump();
    EXPECT_EQ(result_of(stop, "jfr")["jfrOutput"].get<std::string>().rfind("Stop recording ", 0), 0u);
    // The length is given because the magic ends in a zero byte, which a string built from the
    // bare literal would lose.
    EXPECT_EQ(testsupport::read_file(rec).substr(0, 4), std::string("FLR\0", 4));
    EXPECT_FALSE(result_of(stop, "jfr").contains("output"));

    // Command errors keep state SUCCEEDED and come as a non-zero status with a message.
    for (const std::string& cmd : std::vector<std::string>{"nosuchcommand", "vmtool", "vmtool --action getInstances",
                                                           "memory --bogus", "jfr stop -n quenlo_teskel",
                                                           "jfr start --file " + rec, "dashboard -n 0"}) {
        // exec itself would throw on an HTTP error, so getting past it already shows that a
        // failing command is answered with status 200.
        json r = exec(a.http_port, cmd, auth);
        EXPECT_EQ(r["state"], "SUCCEEDED") << cmd;
        EXPECT_NE(status_of(r)["statusCode"], 0) << cmd;
        EXPECT_FALSE(status_of(r).value("message", "").empty()) << cmd;
        // The status is the only result: a failing command sends no data entry along with it.
        EXPECT_EQ(r["body"]["results"].size(), 1u) << cmd;
    }
    // execTimeout cuts a long command short.
    auto cut = post_api(a.http_port,
                        json{{"action", "exec"}, {"command", "dashboard -n 5 -i 1000"}, {"execTimeout", 300}}.dump(), auth);
    // Five rounds 1000 ms apart need about 4 s, so the 300 ms limit strikes in the middle of the
    // command.
    EXPECT_EQ(cut.body["body"]["timeExpired"], true) << cut.body.dump();
    EXPECT_NE(status_of(cut.body)["statusCode"], 0);

    // Request errors: FAILED with a message and no body.
    for (const std::string& body : std::vector<std::string>{
             "not json", json{{"action", "async_exec"}, {"command", "version"}}.dump(), json{{"action", "exec"}}.dump()}) {
        // Sent with the right login, so each failure is about the request itself. The HTTP status
        // is 200 even so, and only the state tells.
        auto r = post_api(a.http_port, body, auth);
        ASSERT_EQ(r.status, 200) << body;
        EXPECT_EQ(r.body["state"], "FAILED") << body;
        EXPECT_FALSE(r.body.value("message", "").empty()) << body;
        EXPECT_FALSE(r.body.contains("body")) << body;
    }
}

TEST(ArthasAgentStandIn, ConsoleStopAndLoadAgainFromAnotherCopy) {
    // This JVM sees four loads: the first here, one from a second copy, one while that agent runs,
    // and one from the first path again. They share a home, so the log grows across them.
    auto a = start_agent(RANDOM_PORTS);
    const std::string prompt = a.prompt();
    {
        Telnet t(a.telnet_port);
        std::string banner = t.read_until(prompt);
        ASSERT_NE(banner.find(prompt), std::string::npos) << banner;
        // The cast matters where char is signed: 0xFF would otherwise compare as -1 and not as
        // 255.
        EXPECT_EQ(static_cast<unsigned char>(banner[0]), 0xFF);  // telnet negotiation first
        EXPECT_NE(banner.find("stand-in"), std::string::npos);

        EXPECT_EQ(t.command("version", prompt), "version\r\n1.0.0-test-stand-in\r\n" + prompt);

        std::string mem = t.command("memory", prompt);
        EXPECT_TRUE(has_line_starting(mem, "Memory ")) << mem;
        EXPECT_TRUE(has_line_starting(mem, "heap ")) << mem;
        for (const auto& l : split_lines(mem)) {
            if (l.rfind("direct ", 0) == 0) {
                // The fourth column is the limit; where the HTTP answer has -1 for a buffer pool,
                // the table shows a dash.
                EXPECT_EQ(fields(l)[3], "-") << l;
            }
        }

        std::string cl = t.command("classloader", prompt);
        auto cl_lines = split_lines(cl);
        // The least that makes sense: echoed command, heading, one loader, the Affect line and the
        // prompt.
        ASSERT_GE(cl_lines.size(), 5u) << cl;
        EXPECT_EQ(fields(cl_lines[1]), (std::vector<std::string>{"name", "numberOfInstances", "loadedCountTotal"}));
        EXPECT_EQ(fields(cl_lines[2])[0], "BootstrapClassLoader");
        // The last element is the prompt, so the summary line is the one before it.
        EXPECT_EQ(cl_lines[cl_lines.size() - 2].rfind("Affect(row-cnt:", 0), 0u);

        std::string dash = t.command("dashboard -n 1", prompt);
        // Without the clientFields switch the collector's name sits inside the key; the test with
        // the switch expects the other form.
        EXPECT_NE(dash.find("gc.g1_young_generation.count"), std::string::npos) << dash;
        EXPECT_TRUE(has_line_starting(dash, "java.version ")) << dash;

        std::string bad = t.command("nosuchcommand", prompt);
        EXPECT_NE(bad.find("command not found"), std::string::npos);

        // stop: a notice, then the console closes without a new prompt.
        t.send("stop\n");
        // No prompt follows a stop, so this returns when the connection closes. After a mere
        // time-out closed() would still be false.
        std::string last = t.read_until(prompt, 10s);
        EXPECT_TRUE(t.closed());
        EXPECT_NE(last.find("shutdown"), std::string::npos) << last;
    }
    EXPECT_TRUE(wait_port_closed(a.telnet_port));
    EXPECT_TRUE(wait_port_closed(a.http_port));
    // Stopping the agent must leave its JVM alive, and the loads below need it, hence ASSERT.
    ASSERT_TRUE(a.jvm->running());

    // The tools remove their store directory after a run; the next run loads another copy with
    // other settings. The new copy's properties count.
    fs::remove_all(a.agent_dir);
    const std::string second = *a.tmp / "second";
    // Other settings than the first copy had, console off and HTTP on, so the log shows which file
    // was read.
    deploy_agent(second, "arthas.telnetPort=-1\narthas.httpPort=0\n");
    auto r = jattach_load(a.pid(), second + "/arthas-agent.jar");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    std::string log = agent_log(a.home);
    EXPECT_NE(log.find("telnet port is -1, skip bind telnet server."), std::string::npos);
    // The log still holds the first load's HTTP port; logged_port gives the newest.
    auto port = logged_port(log, "http");
    ASSERT_TRUE(port);
    EXPECT_EQ(status_of(exec(*port, "version"))["statusCode"], 0);
    // The first load's console port must stay closed, since the new settings have no console.
    EXPECT_FALSE(port_open(a.telnet_port));

    // Loading into a JVM whose agent runs keeps the running one.
    r = jattach_load(a.pid(), second + "/arthas-agent.jar");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(agent_log(a.home).find("already bound"), std::string::npos);

    // stop over HTTP frees the port as well.
    exec(*port, "stop");
    EXPECT_TRUE(wait_port_closed(*port));
    EXPECT_TRUE(a.jvm->running());

    // A later run deploys to the first path again (already on the JVM's class path) with new
    // credentials: those of the fresh copy count, not the settings of the copy in between.
    deploy_agent(a.agent_dir, "arthas.telnetPort=-1\narthas.httpPort=0\narthas.username=u\narthas.password=fresh\n");
    // Uses the old path, which now holds freshly written files; the directory had been removed
    // above.
    r = jattach_load(a.pid(), a.jar);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    port = logged_port(agent_log(a.home), "http");
    ASSERT_TRUE(port);
    const std::string version = json{{"action", "exec"}, {"command", "version"}}.dump();
    // The copy loaded in between had no login, so a 401 can only come from the new settings.
    EXPECT_EQ(post_api(*port, version).status, 401);
    EXPECT_EQ(post_api(*port, version, std::make_pair(std::string("u"), std::string("fresh"))).status, 200);
}

TEST(ArthasAgentStandIn, ClientFieldNamesAndPromptPidBehindSwitches) {
    // The first switch adds a second set of field names, the second fixes the pid shown in the
    // prompt. Churn is needed for a collection count above 0.
    auto a = start_agent(RANDOM_PORTS + "arthas.standin.clientFields=true\narthas.standin.promptPid=1\n", {},
                         {"--churn"});
    json dash = result_of(exec(a.http_port, "dashboard -n 1"), "dashboard");
    ASSERT_TRUE(dash["gcInfo"].is_object()) << dash.dump();
    ASSERT_TRUE(dash["gcInfo"].contains("g1_young_generation"));
    EXPECT_GT(dash["gcInfo"]["g1_young_generation"]["gcCount"].get<int64_t>(), 0);
    EXPECT_TRUE(dash["gcInfo"]["g1_young_generation"].contains("gcTime"));
    // Both names carry the same data, so a reader of either sees the same threads.
    EXPECT_EQ(dash["threadInfoList"], dash["threads"]);
    EXPECT_TRUE(dash["gcInfos"].is_array());  // the real names stay

    json opts = result_of(exec(a.http_port, "vmoption"), "vmoption");
    EXPECT_TRUE(entry(opts["vmOption"], "HeapDumpPath").is_object());

    const std::string rec = *a.tmp / "teskel.jfr";
    // Long option names here, where the first test used -n and -f; both spellings must work.
    json start = exec(a.http_port, "jfr start --name quenlo_teskel --duration 30s --file " + rec);
    EXPECT_EQ(status_of(start)["statusCode"], 0) << start.dump();
    json stop = result_of(exec(a.http_port, "jfr stop --name quenlo_teskel"), "jfr");
    // With the switch on, the text of the recording command is also found under "output", a name
    // the first test expects to be absent.
    EXPECT_EQ(stop["output"].get<std::string>().rfind("Stop recording ", 0), 0u) << stop.dump();
    EXPECT_TRUE(fs::file_size(rec) > 0);

    // The console shows pid 1, puts GC figures on "<collector> <metric> <value>" lines and gives the
    // classloader table one more heading line with the instance count last.
    const std::string prompt = "[arthas@1]$ ";
    // The prompt above is written out because a.prompt() has the JVM's real pid, which this
    // console never shows.
    Telnet t(a.telnet_port);
    ASSERT_NE(t.read_until(prompt).find(prompt), std::string::npos);
    std::string tdash = t.command("dashboard -n 1", prompt);
    bool gc_line = false;
    for (const auto& l : split_lines(tdash)) {
        auto f = fields(l);
        // The length is tested first, so indexes 1 and 2 exist. A matching line looks like
        // "g1_young_generation gc.count 12".
        if (f.size() == 3 && f[0] == "g1_young_generation" && f[1] == "gc.count") gc_line = std::stoll(f[2]) > 0;
    }
    EXPECT_TRUE(gc_line) << tdash;
    EXPECT_EQ(tdash.find("gc.g1_young_generation.count"), std::string::npos);

    auto cl = split_lines(t.command("classloader", prompt));
    // One more than in the plain table: the extra heading line moves the first loader from index 2
    // to 3.
    ASSERT_GE(cl.size(), 6u);
    EXPECT_EQ(fields(cl[1]), (std::vector<std::string>{"name", "loadedCountTotal", "numberOfInstances"}));
    EXPECT_EQ(fields(cl[3])[0], "BootstrapClassLoader");
    // The instance count is now the last column, and there is a single bootstrap loader.
    EXPECT_EQ(fields(cl[3]).back(), "1");
}

TEST(ArthasAgentStandIn, HttpPortMinusOneLeavesOnlyTheConsole) {
    // The mirror image of the load with telnetPort=-1: here http_port stays -1 and only the
    // console can be asked.
    auto a = start_agent("arthas.telnetPort=0\narthas.httpPort=-1\n");
    std::string log = agent_log(a.home);
    EXPECT_NE(log.find("[arthas-binding-thread] INFO  q.testagent.AgentBootstrap -http port is -1, skip bind http server."),
              std::string::npos) << log;
    // The skip message alone would not show that no bind was tried, so the bind line must be
    // absent too.
    EXPECT_EQ(log.find("try to bind http server"), std::string::npos);
    Telnet t(a.telnet_port);
    t.read_until(a.prompt());
    EXPECT_EQ(t.command("version", a.prompt()), "version\r\n1.0.0-test-stand-in\r\n" + a.prompt());
}

TEST(ArthasAgentStandIn, TakenPortFailsTheLoadAndLeavesNothingBound) {
    // Hold a port so the agent's HTTP bind fails after its console is bound.
    int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // addr has port 0, so the kernel picks one; getsockname below writes the choice back into
    // addr.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(holder, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
    const int taken = ntohs(addr.sin_port);

    TempDir tmp("agent-taken");
    // The console may take any free port and gets bound; the HTTP port is the one held above, so
    // the load fails halfway.
    deploy_agent(tmp / "agent", "arthas.telnetPort=0\narthas.httpPort=" + std::to_string(taken) + "\n");
    // Declared after `tmp`, so the JVM is stopped before its home and jar are removed.
    auto jvm = testsupport::start_sample_jvm({"-Duser.home=" + (tmp / "home")}, {"--exit-after", "300"});
    auto r = jattach_load(jvm.pid(), tmp / "agent/arthas-agent.jar");
    EXPECT_EQ(r.out.find("return code: 0"), std::string::npos) << r.out;
    std::string log = agent_log(tmp / "home");
    // The bind line is logged before the attempt, so a port in the log does not prove that a
    // server listens on it.
    EXPECT_EQ(logged_port(log, "http"), taken);
    EXPECT_NE(log.find("ERROR q.testagent.AgentBootstrap -http server bind failed\njava.net.BindException"),
              std::string::npos) << log;
    auto telnet = logged_port(log, "telnet");
    // The port is dereferenced next, and without a console bound first there would be no clean-up
    // to check.
    ASSERT_TRUE(telnet);
    EXPECT_FALSE(port_open(*telnet));  // the console bound first is closed again
    ::close(holder);

    // The failed load left no state behind: the next load binds.
    r = jattach_load(jvm.pid(), tmp / "agent/arthas-agent.jar");
    // Same jar and same settings as in the failed load; the only change is that the port is free
    // now.
    EXPECT_NE(r.out.find("return code: 0"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(status_of(exec(taken, "version"))["statusCode"], 0);
    EXPECT_TRUE(jvm.running());
}

// The JVMs share the jar and its settings but have separate homes, so each log shows the ports of
// one JVM.
TEST(ArthasAgentStandIn, SeveralJvmsLoadOneJarAtOnce) {
    TempDir shared("agent-shared");
    deploy_agent(shared.path(), RANDOM_PORTS);
    const std::string jar = shared / "arthas-agent.jar";
    std::vector<ChildProcess> jvms;
    std::vector<std::string> homes;
    for (int i = 0; i < 3; ++i) {
        homes.push_back(shared / ("home" + std::to_string(i)));
        jvms.push_back(testsupport::start_sample_jvm({"-Duser.home=" + homes.back()}, {"--exit-after", "300"}));
    }
    std::vector<std::future<common::CmdResult>> loads;
    // launch::async starts a thread for each load at once; the default policy could put them off
    // until get() and run them in turn. The lambdas refer to elements of `jvms`, so the vector
    // must not grow from here on. The JVMs themselves were started in the test's own thread, whose
    // end would kill them.
    for (auto& j : jvms) loads.push_back(std::async(std::launch::async, [&j, &jar] { return jattach_load(j.pid(), jar); }));
    for (auto& l : loads) {
        // Waits for every load before a log is read, and EXPECT lets the remaining ones be
        // collected after a failure.
        auto r = l.get();
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }
    for (size_t i = 0; i < jvms.size(); ++i) {
        std::string log = agent_log(homes[i]);
        auto telnet = logged_port(log, "telnet");
        auto http = logged_port(log, "http");
        ASSERT_TRUE(telnet && http) << log;
        EXPECT_EQ(status_of(exec(*http, "version"))["statusCode"], 0);
        Telnet t(*telnet);
        std::string prompt = "[arthas@" + std::to_string(jvms[i].pid()) + "]$ ";
        EXPECT_NE(t.read_until(prompt).find(prompt), std::string::npos);  // each console is its own JVM's
    }
}

TEST(ArthasAgentStandIn, WithoutTheNativeLibraryOtherCommandsStillAnswer) {
    // The jar is deployed without the library beside it. The load itself must still succeed, or
    // start_agent would throw.
    auto a = start_agent(RANDOM_PORTS, {}, {}, /*with_native=*/false);
    EXPECT_TRUE(result_of(exec(a.http_port, "memory"), "memory").is_object());
    json trim = exec(a.http_port, "vmtool --action mallocTrim");
    EXPECT_NE(status_of(trim)["statusCode"], 0);
    // The message has to name the missing file, so a user can see what to put beside the jar.
    EXPECT_NE(status_of(trim)["message"].get<std::string>().find("arthas-agent-native.so"), std::string::npos);
    // Unlike mallocTrim, this command answers with an ordinary vmtool result that says it cannot.
    EXPECT_EQ(result_of(exec(a.http_port, "vmtool --action mallinfo"), "vmtool")["output"], "not supported");
}

TEST(ArthasAgentStandIn, MallocTrimGivesFreedNativeMemoryBack) {
    TempDir tmp("agent-trim");
    deploy_agent(tmp / "agent", RANDOM_PORTS);
    ChildProcess::Options opts;
    // Spawned directly, because start_sample_jvm can run only the class Sample. The wait for READY
    // and the load, which that helper and start_agent otherwise do, therefore follow by hand.
    auto jvm = ChildProcess::spawn({testsupport::java_bin(), "-Duser.home=" + (tmp / "home"), "-cp", CHURN_CLASSES_DIR,
                                    "NativeChurn", "256", "300"},
                                   opts);
    // The memory may be measured only after READY, when the program has finished preparing its
    // heap.
    ASSERT_TRUE(jvm.wait_for_line("READY", 60s)) << jvm.output();
    auto r = jattach_load(jvm.pid(), tmp / "agent/arthas-agent.jar");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto port = logged_port(agent_log(tmp / "home"), "http");
    ASSERT_TRUE(port);

    // Taken right before the command, after the load, so memory the agent itself needed is in both
    // figures.
    long before = testsupport::rss_kb(jvm.pid());
    json trim = exec(*port, "vmtool --action mallocTrim");
    EXPECT_EQ(status_of(trim)["statusCode"], 0);
    EXPECT_EQ(result_of(trim, "message")["message"], "mallocTrim result: true");
    long after = testsupport::rss_kb(jvm.pid());
    std::printf("RSS before malloc_trim: %ld KB, after: %ld KB, given back: %ld KB\n", before, after, before - after);
    // About 252 MiB were freed into glibc's bins; most of it must leave the resident set.
    EXPECT_GT(before - after, 150 * 1024);
}

TEST(ArthasAgentStandIn, LoadsAsJavaagentAtStart) {
    TempDir tmp("agent-premain");
    deploy_agent(tmp / "agent", RANDOM_PORTS);
    // No jattach here: the JVM runs the agent before the sample's main, so once READY has been
    // seen the log can be read without another wait.
    auto jvm = testsupport::start_sample_jvm(
        {"-javaagent:" + (tmp / "agent/arthas-agent.jar"), "-Duser.home=" + (tmp / "home")}, {"--exit-after", "300"});
    auto port = logged_port(agent_log(tmp / "home"), "http");
    ASSERT_TRUE(port);
    EXPECT_EQ(status_of(exec(*port, "version"))["statusCode"], 0);
}

TEST(ArthasAgentStandIn, LoadsIntoJdk25) {
    auto home25 = testsupport::jdk25_home();
    // GTEST_SKIP leaves the test at this point, so the dereference of home25 below is reached only
    // with a JDK present.
    if (!home25) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
    TempDir tmp("agent-jdk25");
    deploy_agent(tmp / "agent", RANDOM_PORTS);
    // The JVM runs on the JDK found above, while the agent jar is the same as in the other tests.
    auto jvm = testsupport::start_sample_jvm({"-Duser.home=" + (tmp / "home")}, {"--exit-after", "300"},
                                             *home25 + "/bin/java");
    auto r = jattach_load(jvm.pid(), tmp / "agent/arthas-agent.jar");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    auto port = logged_port(agent_log(tmp / "home"), "http");
    ASSERT_TRUE(port);
    json reply = exec(*port, "dashboard -n 1");
    // Shows that the answer really comes from the JDK 25 process and not from the default java.
    EXPECT_EQ(result_of(reply, "dashboard")["runtimeInfo"]["javaVersion"].get<std::string>().rfind("25", 0), 0u);
    json mem = result_of(exec(*port, "memory"), "memory")["memoryInfo"];
    // No collector is named in the options, so this pool appears only where the JVM chooses G1 by
    // default.
    EXPECT_TRUE(entry(mem["heap"], "g1_eden_space").is_object());
    json trim = exec(*port, "vmtool --action mallocTrim");
    // Status 0 needs the native library, so this shows that it loads under this JDK too.
    EXPECT_EQ(status_of(trim)["statusCode"], 0);
}

}  // namespace
