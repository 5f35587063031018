#pragma once
// The exchange with the Arthas agent shared by vorlan and teskel: the agent's files and
// properties, the HTTP API request, the shape of a telnet reply, port discovery from the
// agent's own logs and detection of an agent that a JVM has already loaded.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {
class TargetRoot;
}

namespace common::arthas {

inline constexpr const char* AGENT_JAR = "arthas-agent.jar";
inline constexpr const char* PROPERTIES_FILE = "arthas.properties";
inline constexpr const char* DEFAULT_HTTP_PORT = "8563";
inline constexpr const char* DEFAULT_TELNET_PORT = "3658";
inline constexpr const char* DEFAULT_USERNAME = "arthas";

// ---- properties and credentials

struct AgentProperties {
    std::string http_port = DEFAULT_HTTP_PORT;
    std::optional<std::string> username;
    std::optional<std::string> password;
};

// "key=value" lines; empty lines and "#" comments skipped. Only the keys the tools read are kept.
AgentProperties parse_properties(std::string_view text);

// "Basic " + Base64(user ":" password).
std::string basic_authorization(const std::string& username, const std::string& password);

// The HTTP port and credentials of the tools' own agent from the given arthas.properties (a host
// file, possibly missing). When it names no password, a random one is made for this run and
// written, with the user name, into the store directory's copy of arthas.properties (mode 0600),
// which the agent reads beside its jar: a fixed built-in password would let anyone on the
// target's loopback drive the agent.
struct OwnAgentSettings {
    std::string http_port;
    std::string authorization;  // secret: never log it
};
OwnAgentSettings prepare_own_agent_settings(const TargetRoot& root, const std::string& properties_file,
                                            const std::string& store_dir);

// ---- deployment

// Copies into store_dir (a path inside the target root) every regular file of java_packages
// whose name starts with "arthas" or is "logback.xml" (mode and times kept), and every
// sub-directory, replacing a directory of the same name. Creates store_dir with its parents.
// Each file and directory taken must be trusted (see trusted_path.h): UntrustedPath otherwise.
// Returns the names written directly into store_dir.
std::vector<std::string> deploy_agent_files(const TargetRoot& root, const std::string& java_packages,
                                            const std::string& store_dir);

// ---- detection of a loaded agent

// Link texts under <root>/proc/<pid>/fd, in listing order; unreadable links are passed over and a
// missing or unlistable directory gives none.
std::vector<std::string> fd_link_targets(int pid);
// The first link text naming arthas-agent.jar outside the tools' own store directories (any path
// containing "vorlan" or "teskel", in any case).
std::optional<std::string> find_user_agent_jar(const std::vector<std::string>& link_targets);
std::optional<std::string> find_loaded_agent_jar(int pid);

// ---- listeners in a target's network namespace

// Whether a kernel TCP table (the text of /proc/<pid>/net/tcp or tcp6) holds a socket listening
// on `port`, whatever its local address.
bool tcp_table_listens(std::string_view table, uint16_t port);
// Whether something listens on TCP `port` in pid's network namespace, read from the tables the
// kernel shows for that namespace under <root>/proc/<pid>/net. A table that cannot be read
// counts as no listener.
bool port_listening(int pid, uint16_t port);

// ---- port discovery from the agent's logs

struct AgentPorts {
    std::optional<std::string> telnet;
    std::optional<std::string> http;
};

// Feeds log lines in file order; per port the line with the latest time stamp wins, the first
// seen on a tie. Only lines starting with "yyyy-MM-dd HH:mm:ss" count.
class LogPortScan {
public:
    // telnet_skip: whether "telnet port is -1, skip bind telnet server" clears the telnet port;
    // with it each line is tested for the HTTP and the telnet pair independently (teskel),
    // without it only the first pattern that matches counts (vorlan).
    explicit LogPortScan(bool telnet_skip) : telnet_skip_(telnet_skip) {}
    void add_line(std::string_view line);
    void add_text(std::string_view text);
    AgentPorts result() const { return {telnet_.value, http_.value}; }

private:
    struct Slot {
        std::optional<std::string> stamp;
        std::optional<std::string> value;
        void offer(std::string_view at, std::optional<std::string> v);
    };
    bool telnet_skip_;
    Slot telnet_, http_;
};

// Scans every *.log file (name order) in <root>/proc/<pid>/root<home>/logs/arthas, home being
// the target user's home directory or "/root". No directory gives no ports.
AgentPorts discover_agent_ports(int pid, bool telnet_skip);

// ---- HTTP API

// A port number as the agent's settings and logs give it: 1 to 65535, digits only.
std::optional<uint16_t> parse_port(std::string_view text);

nlohmann::ordered_json exec_body(const std::string& action, const std::string& command);

// A failure of the HTTP exchange itself (connection, time-out, an error status when asked).
class AgentHttpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The most an agent reply (HTTP body or telnet answer) may hold; larger ones fail.
inline constexpr size_t MAX_REPLY_BYTES = size_t{64} << 20;

// Arrays and objects nested deeper than this in a reply are refused: no agent answer needs it,
// and copying or printing such a value would recurse once per level.
inline constexpr int MAX_REPLY_DEPTH = 64;
// The JSON document of a reply. Throws AgentHttpError when it is not JSON or nested too deep.
nlohmann::ordered_json parse_agent_reply(std::string_view body);

struct HttpReply {
    long status = 0;
    std::string body;
};

// One POST to http://127.0.0.1:<port>/api with a JSON body, prepared in full up front so that it
// can be performed in a forked child: perform() neither logs nor throws. Proxies are never used.
class AgentHttpRequest {
public:
    AgentHttpRequest(const std::string& port, const std::optional<std::string>& authorization, std::string body,
                     double timeout_seconds);
    ~AgentHttpRequest();
    AgentHttpRequest(const AgentHttpRequest&) = delete;
    AgentHttpRequest& operator=(const AgentHttpRequest&) = delete;

    // false on a transport failure, with its text in `error`.
    bool perform(HttpReply& reply, std::string& error) noexcept;
    const std::string& url() const { return url_; }

private:
    void* curl_ = nullptr;
    void* headers_ = nullptr;
    std::string url_;
    std::string body_;
    std::string auth_header_;
    std::string response_;
};

// Performs the request in this process; throws AgentHttpError on a transport failure and, with
// fail_on_status, on an HTTP status of 400 or more.
HttpReply post_agent_api(const std::string& port, const std::optional<std::string>& authorization,
                         const nlohmann::ordered_json& body, double timeout_seconds, bool fail_on_status);

// ---- telnet

// The bytes the agent's prompt starts with, and the prompt of a JVM whose own pid is 1.
inline constexpr std::string_view PROMPT_START = "arthas@";
inline constexpr std::string_view PID1_PROMPT = "[arthas@1]$";

// Turns what arrived after a command into its answer: UTF-8 with undecodable bytes replaced,
// stripped; with more than two lines the first (echo) and the last (prompt) are dropped and the
// rest joined with "\n" (the agent's CR LF survive); otherwise empty. Stripped again.
std::string telnet_reply_text(std::string_view raw);

}  // namespace common::arthas
