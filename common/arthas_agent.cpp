#include "common/arthas_agent.h"
#include "common/text.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/confine.h"
#include "common/target_fs.h"
#include "common/fd.h"
#include "common/logging.h"
#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/trusted_path.h"

namespace fs = std::filesystem;

namespace common::arthas {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

std::string base64(std::string_view data) {
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::string random_password() {
    unsigned char raw[18];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the agent password");
    std::string text = base64(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
    // Keep it to characters that need no escaping in a properties file or a URL.
    for (char& c : text) {
        if (c == '+') c = '-';
        if (c == '/') c = '_';
    }
    return text;
}

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Past MAX_REPLY_BYTES the transfer fails ("Failure writing output"): a flood never grows us.
size_t append_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    if (body->size() + size * count > MAX_REPLY_BYTES) return 0;
    body->append(data, size * count);
    return size * count;
}

// Reads a regular file of `owner` (at most the last `limit` bytes) through the open every file a
// target names gets: links, FIFOs, devices and other users' files are refused.
std::optional<std::string> read_regular_file_in_root(const TargetRoot& root, const std::string& path, uid_t owner,
                                                     size_t limit) {
    int fd = open_owned_file(root, path, owner);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        off_t start = st.st_size > static_cast<off_t>(limit) ? st.st_size - static_cast<off_t>(limit) : 0;
        std::string data;
        char buf[65536];
        off_t pos = start;
        for (;;) {
            ssize_t n = pread(fd, buf, sizeof buf, pos);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            data.append(buf, static_cast<size_t>(n));
            pos += n;
            if (data.size() >= limit) break;
        }
        out = std::move(data);
    }
    close(fd);
    return out;
}

std::vector<std::string> list_dir_in_root(const TargetRoot& root, const std::string& path) {
    std::vector<std::string> names;
    int fd = root.open_for_read(path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return names;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return names;
    }
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The agent's files go into the target as root's copies: each must be trusted (trusted_file).
void copy_trusted_file_in(const TargetRoot& root, const fs::path& source, const std::string& target,
                          std::optional<mode_t> mode = std::nullopt) {
    root.copy_file_in(trusted_file(source.string()), target, mode);
}

void copy_tree_in(const TargetRoot& root, const fs::path& source, const std::string& target) {
    trusted_directory(source.string());
    root.make_directories(target);
    std::vector<fs::directory_entry> entries{fs::directory_iterator(source), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end());
    for (const auto& entry : entries) {
        std::string dst = target + "/" + entry.path().filename().string();
        std::error_code ec;
        // Below the top level, directory links are not followed (no loops); file links are.
        if (entry.is_symlink(ec)) {
            if (fs::is_regular_file(entry.path(), ec)) copy_trusted_file_in(root, entry.path(), dst);
        } else if (entry.is_directory(ec)) {
            copy_tree_in(root, entry.path(), dst);
        } else if (entry.is_regular_file(ec)) {
            copy_trusted_file_in(root, entry.path(), dst);
        }
    }
}

}  // namespace

// ---- text helpers

// ---- properties

AgentProperties parse_properties(std::string_view text) {
    AgentProperties props;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = strip(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = strip(line.substr(0, eq));
        std::string value(strip(line.substr(eq + 1)));
        if (key == "arthas.httpPort") {
            props.http_port = value;
        } else if (key == "arthas.username") {
            props.username = value;
        } else if (key == "arthas.password") {
            props.password = value;
        }
        if (end == text.size()) break;
    }
    return props;
}

std::string basic_authorization(const std::string& username, const std::string& password) {
    return "Basic " + base64(username + ":" + password);
}

OwnAgentSettings prepare_own_agent_settings(const TargetRoot& root, const std::string& properties_file,
                                            const std::string& store_dir) {
    const std::string text = read_host_file(properties_file).value_or("");
    AgentProperties props = parse_properties(text);
    std::string username = props.username.value_or("");
    if (username.empty()) username = DEFAULT_USERNAME;
    OwnAgentSettings settings;
    settings.http_port = props.http_port.empty() ? DEFAULT_HTTP_PORT : props.http_port;
    if (props.password && !props.password->empty()) {
        settings.authorization = basic_authorization(username, *props.password);
        return settings;
    }
    std::string password = random_password();
    // Rewrite the store copy: the given lines minus any credentials, then ours.
    std::string copy;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::string_view key = strip(line);
        if (starts_with(key, "arthas.username") || starts_with(key, "arthas.password")) continue;
        copy += line + "\n";
    }
    copy += "arthas.username=" + username + "\n";
    copy += "arthas.password=" + password + "\n";
    const std::string target = store_dir + "/" + PROPERTIES_FILE;
    root.remove_tree(target);
    root.write_file(target, copy, 0600);
    settings.authorization = basic_authorization(username, password);
    return settings;
}

// ---- deployment

std::vector<std::string> deploy_agent_files(const TargetRoot& root, const std::string& java_packages,
                                            const std::string& store_dir) {
    root.make_directories(store_dir);
    std::vector<fs::directory_entry> entries{fs::directory_iterator(java_packages), fs::directory_iterator()};
    std::sort(entries.begin(), entries.end());
    std::vector<std::string> written;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const std::string dst = store_dir + "/" + name;
        std::error_code ec;
        if (fs::is_regular_file(entry.path(), ec)) {
            // The agent's settings may hold its password: for the target's user alone.
            if (name == PROPERTIES_FILE) copy_trusted_file_in(root, entry.path(), dst, 0600);
            else if (starts_with(name, "arthas") || name == "logback.xml") copy_trusted_file_in(root, entry.path(), dst);
            else continue;
        } else if (fs::is_directory(entry.path(), ec)) {
            root.remove_tree(dst);
            copy_tree_in(root, entry.path(), dst);
        } else {
            continue;
        }
        written.push_back(name);
    }
    return written;
}

// ---- detection of a loaded agent

std::vector<std::string> fd_link_targets(int pid) {
    std::vector<std::string> links;
    const std::string dir = host_path("/proc/" + std::to_string(pid) + "/fd");
    DIR* d = opendir(dir.c_str());
    if (!d) return links;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        char buf[4096];
        ssize_t n = readlink((dir + "/" + e->d_name).c_str(), buf, sizeof buf);
        if (n > 0) links.emplace_back(buf, static_cast<size_t>(n));
    }
    closedir(d);
    return links;
}

std::optional<std::string> find_user_agent_jar(const std::vector<std::string>& link_targets) {
    for (const auto& link : link_targets) {
        if (link.find(AGENT_JAR) == std::string::npos) continue;
        std::string l = lower(link);
        if (l.find("vorlan") != std::string::npos || l.find("teskel") != std::string::npos) continue;
        return link;
    }
    return std::nullopt;
}

std::optional<std::string> find_loaded_agent_jar(int pid) { return find_user_agent_jar(fd_link_targets(pid)); }

// ---- listeners

bool tcp_table_listens(std::string_view table, uint16_t port) {
    static constexpr std::string_view LISTEN = "0A";
    bool listens = false;
    for_each_line(table, [&](std::string_view line) {
        auto fields = split_fields(line);
        if (fields.size() < 4 || fields[3] != LISTEN) return true;
        const std::string_view local = fields[1];
        const size_t colon = local.rfind(':');
        if (colon == std::string_view::npos) return true;
        unsigned value = 0;
        const char* begin = local.data() + colon + 1;
        const char* end = local.data() + local.size();
        auto [ptr, ec] = std::from_chars(begin, end, value, 16);
        listens = ec == std::errc() && ptr == end && value == port;
        return !listens;
    });
    return listens;
}

bool port_listening(int pid, uint16_t port) {
    const std::string net = host_path("/proc/" + std::to_string(pid) + "/net/");
    for (const char* table : {"tcp", "tcp6"}) {
        auto text = read_host_file(net + table);
        if (!text) {
            get_logger("arthas")->debug("Cannot read {}{}: {}", net, table, std::strerror(errno));
            continue;
        }
        if (tcp_table_listens(*text, port)) return true;
    }
    return false;
}

// ---- ports from logs

void LogPortScan::Slot::offer(std::string_view at, std::optional<std::string> v) {
    if (stamp && std::string_view(*stamp) >= at) return;
    stamp = std::string(at);
    value = std::move(v);
}

void LogPortScan::add_line(std::string_view line) {
    static const Pattern STAMP(R"((\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}))");
    static const Pattern TELNET_BIND(R"(try to bind telnet server, host: [\d.]+, port: (\d+))");
    static const Pattern HTTP_BIND(R"(try to bind http server, host: [\d.]+, port: (\d+))");
    static const Pattern HTTP_SKIP(R"(http port is -1, skip bind http server)");
    static const Pattern TELNET_SKIP(R"(telnet port is -1, skip bind telnet server)");
    auto stamp = STAMP.match(line);
    if (!stamp) return;
    std::string at = stamp->str(1);
    if (telnet_skip_) {
        // Each pair on its own: a bind or skip of one server says nothing about the other.
        if (auto m = TELNET_BIND.search(line)) {
            telnet_.offer(at, m->str(1));
        } else if (TELNET_SKIP.test(line)) {
            telnet_.offer(at, std::nullopt);
        }
        if (auto m = HTTP_BIND.search(line)) {
            http_.offer(at, m->str(1));
        } else if (HTTP_SKIP.test(line)) {
            http_.offer(at, std::nullopt);
        }
        return;
    }
    if (auto m = TELNET_BIND.search(line)) {
        telnet_.offer(at, m->str(1));
    } else if (auto m2 = HTTP_BIND.search(line)) {
        http_.offer(at, m2->str(1));
    } else if (HTTP_SKIP.test(line)) {
        http_.offer(at, std::nullopt);
    }
}

void LogPortScan::add_text(std::string_view text) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        add_line(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

AgentPorts discover_agent_ports(int pid, bool telnet_skip) {
    static constexpr size_t LOG_TAIL_LIMIT = 32u << 20;
    LogPortScan scan(telnet_skip);
    std::string home = get_user_home_dir(pid).value_or("/root");
    const std::string dir = home + "/logs/arthas";
    const auto ids = get_process_uid_gid(pid);
    if (!ids.uid) return scan.result();
    try {
        TargetRoot root = TargetRoot::for_pid(pid);
        for (const auto& name : list_dir_in_root(root, dir)) {
            if (name.size() < 4 || name.compare(name.size() - 4, 4, ".log") != 0) continue;
            if (auto text = read_regular_file_in_root(root, dir + "/" + name, *ids.uid, LOG_TAIL_LIMIT)) {
                scan.add_text(sanitize_utf8(*text, true));
            }
        }
    } catch (const std::exception& e) {
        get_logger("arthas")->debug("Cannot read agent logs of pid {}: {}", pid, e.what());
    }
    return scan.result();
}

// ---- HTTP

nlohmann::ordered_json exec_body(const std::string& action, const std::string& command) {
    return nlohmann::ordered_json{{"action", action}, {"command", command}};
}

std::optional<uint16_t> parse_port(std::string_view text) {
    if (text.empty() || text.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

AgentHttpRequest::AgentHttpRequest(const std::string& port, const std::optional<std::string>& authorization,
                                   std::string body, double timeout_seconds)
    : url_("http://127.0.0.1:" + port + "/api"), body_(std::move(body)) {
    // Ports come from properties files and from the target's own logs.
    if (!parse_port(port)) throw AgentHttpError("invalid agent port '" + port + "'");
    curl_init_once();
    CURL* curl = curl_easy_init();
    if (!curl) throw AgentHttpError("cannot create an HTTP client");
    curl_ = curl;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (authorization) {
        auth_header_ = "Authorization: " + *authorization;
        headers = curl_slist_append(headers, auth_header_.c_str());
    }
    headers_ = headers;
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_seconds * 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response_);
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MAX_REPLY_BYTES));
}

AgentHttpRequest::~AgentHttpRequest() {
    curl_slist_free_all(static_cast<curl_slist*>(headers_));
    curl_easy_cleanup(static_cast<CURL*>(curl_));
}

bool AgentHttpRequest::perform(HttpReply& reply, std::string& error) noexcept {
    response_.clear();
    CURLcode rc = curl_easy_perform(static_cast<CURL*>(curl_));
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED) {
        error = "reply larger than " + std::to_string(MAX_REPLY_BYTES) + " bytes (" + url_ + ")";
        return false;
    }
    if (rc != CURLE_OK) {
        error = std::string(curl_easy_strerror(rc)) + " (" + url_ + ")";
        return false;
    }
    long status = 0;
    curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_RESPONSE_CODE, &status);
    reply.status = status;
    reply.body.swap(response_);
    return true;
}

HttpReply post_agent_api(const std::string& port, const std::optional<std::string>& authorization,
                         const nlohmann::ordered_json& body, double timeout_seconds, bool fail_on_status) {
    AgentHttpRequest request(port, authorization, body.dump(), timeout_seconds);
    HttpReply reply;
    std::string error;
    if (!request.perform(reply, error)) throw AgentHttpError(error);
    if (fail_on_status && reply.status >= 400) {
        throw AgentHttpError("HTTP status " + std::to_string(reply.status) + " from " + request.url());
    }
    return reply;
}

nlohmann::ordered_json parse_agent_reply(std::string_view body) {
    // Depth is measured before parsing, without recursion: brackets outside strings.
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > MAX_REPLY_DEPTH)
                throw AgentHttpError("reply nested deeper than " + std::to_string(MAX_REPLY_DEPTH) + " levels");
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw AgentHttpError(std::string("reply is not JSON: ") + e.what());
    }
}

// ---- telnet

std::string telnet_reply_text(std::string_view raw) {
    std::string text = sanitize_utf8(raw);
    std::string_view all = strip(text);
    std::vector<std::string_view> lines;
    size_t pos = 0;
    for (;;) {
        size_t end = all.find('\n', pos);
        if (end == std::string_view::npos) {
            lines.push_back(all.substr(pos));
            break;
        }
        lines.push_back(all.substr(pos, end - pos));
        pos = end + 1;
    }
    if (lines.size() <= 2) return {};
    std::string joined;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i > 1) joined += '\n';
        joined.append(lines[i]);
    }
    return std::string(strip(joined));
}

}  // namespace common::arthas
