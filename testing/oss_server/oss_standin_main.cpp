// Object storage stand-in on loopback. Accepts PutObject in both addressing styles, checks each
// request as the service does (signature version 4 recomputed from the secret it was given, the
// key id, the scope's region, a clock skew of at most 15 minutes, the security token when it was
// started with one, x-oss-content-sha256, a Content-Length) and refuses in the service's XML error
// form. Objects go to <dir>/objects, one line per request to <dir>/requests.jsonl.
//
//   oss_standin --dir DIR --key-id ID [--region R] [--clock-offset SECONDS]
//   secret in OSS_STANDIN_SECRET, token (optional) in OSS_STANDIN_TOKEN
//
// Prints "LISTENING <port>" once it accepts connections. POST /.standin/refuse with the body
// "<status> <count>" answers the next count uploads (all for -1) with that status; "0 0" ends it.

#include <arpa/inet.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "common/oss_client.h"
#include "common/pattern.h"
#include "common/text.h"

namespace {

// Values fixed at startup. An empty token switches the token check off, whereas an empty region is
// still compared with the one in the credential scope. The clock offset is in seconds and may be
// negative.
struct Config {
    std::string dir;
    std::string key_id;
    std::string secret;
    std::string token;
    std::string region;
    long clock_offset = 0;
};

// The forced answer for coming uploads, set by the POST handler and used up by handle_put, both
// under the mutex. It is active only while status and count are both non-zero; a negative count
// never runs out.
struct Refusal {
    std::mutex mutex;
    int status = 0;
    long count = 0;
};

// Decodes %XX in either letter case and copies an incomplete or invalid escape unchanged: "a%2Fb"
// becomes "a/b", while "a%2" and "%zz" stay as they are. A plus sign is not turned into a space.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            auto hex = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string sha256_hex(const std::string& s) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(s.data(), s.size(), out, &len, EVP_sha256(), nullptr);
    return common::hex_lower(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string xml_escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

// Expects the host without port or brackets. An IP address or localhost has no room for a bucket
// label, so the bucket must then come from the path. The buffer is sized for IPv6, which also fits
// an IPv4 address.
bool is_path_style_host(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return host == "localhost" || ::inet_pton(AF_INET, host.c_str(), buf) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Accepts only the full form, such as 20250102T030405Z, read as UTC. The length test is needed
// because strptime also takes numbers with fewer digits, and the end test rejects trailing text.
std::optional<std::time_t> parse_stamp(const std::string& s) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    if (!end || *end != '\0' || s.size() != 16) return std::nullopt;
    return ::timegm(&tm);
}

// Handlers may run on several threads at once, so the refusal and the log each have a mutex and
// the request counter is atomic; config_ is only read after construction. handle_put can take
// log_mutex_ while holding the refusal mutex, so log_request must never lock the latter.
class Server {
public:
    explicit Server(Config config) : config_(std::move(config)) {}

    void run() {
        std::filesystem::create_directories(config_.dir + "/objects");
        http_.Put(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
            handle_put(req, res, reader);
        });
        http_.Post("/.standin/refuse", [this](const httplib::Request& req, httplib::Response& res) {
            int status = 0;
            long count = 0;
            // A body that does not parse leaves zeros in place, which ends a refusal just as "0 0"
            // does.
            std::sscanf(req.body.c_str(), "%d %ld", &status, &count);
            std::lock_guard lock(refusal_.mutex);
            refusal_.status = status;
            refusal_.count = count;
            res.set_content("ok\n", "text/plain");
        });
        int port = http_.bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            std::fprintf(stderr, "oss_standin: cannot listen on loopback\n");
            std::exit(1);
        }
        std::printf("LISTENING %d\n", port);
        // Standard output is fully buffered when it is a pipe, so without the flush the parent
        // would wait for the line until its timeout.
        std::fflush(stdout);
        http_.listen_after_bind();
    }

private:
    // Works out bucket and key, applies a forced refusal, then checks the request step by step and
    // stores the body only after the signature matches. The first failed check decides the error
    // code, so the order matters to tests that expect a particular one. Each path writes one log
    // line before the response goes out, so a client that has its answer can already find the
    // line.
    void handle_put(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        const std::string request_id = "standin-" + std::to_string(++request_counter_);
        std::string target = req.target.substr(0, req.target.find('?'));
        std::string path = percent_decode(target);
        std::string host = req.get_header_value("Host");
        if (host.starts_with("[")) {
            host = host.substr(1, host.find(']') - 1);
        } else if (size_t colon = host.rfind(':'); colon != std::string::npos) {
            host.resize(colon);
        }
        std::string bucket, key;
        // Path style reads "/bkt/a/b" as bucket "bkt" and key "a/b"; only the first slash
        // separates them. Otherwise the bucket is the first host label and the whole path after
        // its leading slash is the key. "/bkt" alone gives an empty key, which is refused below.
        if (is_path_style_host(host)) {
            std::string rest = path.substr(path.empty() ? 0 : 1);
            size_t slash = rest.find('/');
            bucket = rest.substr(0, slash);
            key = slash == std::string::npos ? "" : rest.substr(slash + 1);
        } else {
            bucket = host.substr(0, host.find('.'));
            key = path.substr(path.empty() ? 0 : 1);
        }

        // The extra text goes into the XML as it is, so the caller must escape it; message and
        // host are escaped here.
        auto refuse = [&](int status, const std::string& code, const std::string& message,
                          const std::string& extra = "") {
            // Drain the body so the client reads the answer rather than a reset.
            reader([](const char*, size_t) { return true; });
            res.status = status;
            res.set_header("x-oss-request-id", request_id);
            res.set_content("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + code +
                                "</Code>\n  <Message>" + xml_escape(message) + "</Message>\n  <RequestId>" +
                                request_id + "</RequestId>\n  <HostId>" + xml_escape(host) + "</HostId>\n" + extra +
                                "</Error>\n",
                            "application/xml");
            log_request(bucket, key, status, code);
        };

        {
            std::lock_guard lock(refusal_.mutex);
            // Runs before the other checks, so even a malformed upload uses up the count. After
            // "503 2" the next two uploads get ServiceUnavailable and the third is checked
            // normally. The lock is held throughout, so concurrent uploads cannot both take the
            // last refusal.
            if (refusal_.status && refusal_.count != 0) {
                if (refusal_.count > 0) --refusal_.count;
                int status = refusal_.status;
                bool server_side = status >= 500;
                refuse(status, server_side ? "ServiceUnavailable" : "AccessDenied",
                       server_side ? "Please reduce your request rate." : "Access denied by the stand-in.");
                return;
            }
        }
        if (bucket.empty() || key.empty()) return refuse(400, "InvalidObjectName", "The object name is empty.");
        if (!req.has_header("Content-Length"))
            return refuse(411, "MissingContentLength", "You must provide the Content-Length HTTP header.");

        static const common::Pattern AUTH(
            "OSS4-HMAC-SHA256 Credential=([^,]*),\\s*Signature=([0-9a-f]{64})(,\\s*AdditionalHeaders=.*)?");
        const std::string authorization = req.get_header_value("Authorization");  // the match points into it
        auto auth = AUTH.fullmatch(authorization);
        if (!auth) return refuse(403, "AccessDenied", "The authorization header is missing or malformed.");
        if (auth->has(3)) return refuse(400, "InvalidArgument", "AdditionalHeaders are not supported here.");
        std::string credential = auth->str(1);
        auto parts = common::split(credential, '/');
        // The scope is read from the end, so a key id that contains slashes stays whole.
        if (parts.size() < 5 || parts[parts.size() - 2] != "oss" || parts.back() != "aliyun_v4_request")
            return refuse(400, "InvalidArgument", "Invalid credential in Authorization header.");
        std::string day(parts[parts.size() - 4]);
        std::string region(parts[parts.size() - 3]);
        // Cuts the scope off the end; the final 2 stands for the slashes before day and region.
        // For "id/20250102/r1/oss/aliyun_v4_request" that is 36 - 8 - 2 - 22 - 2 = 2 characters,
        // "id".
        std::string key_id = credential.substr(0, credential.size() - day.size() - region.size() -
                                                      std::string_view("/oss/aliyun_v4_request").size() - 2);
        if (key_id != config_.key_id) return refuse(403, "InvalidAccessKeyId", "The OSS Access Key Id you provided does not exist in our records.");
        if (region != config_.region)
            return refuse(403, "SignatureDoesNotMatch", "Invalid signing region in Authorization header.");

        std::string date = req.get_header_value("x-oss-date");
        auto when = parse_stamp(date);
        // The day in the scope must equal the first eight characters of the stamp. A stamp that
        // parsed has 16 characters, so the substring is in range.
        if (!when || date.substr(0, 8) != day)
            return refuse(403, "AccessDenied", "Invalid date in x-oss-date or the credential scope.");
        std::time_t now = std::time(nullptr) + config_.clock_offset;
        // The limit is 900 seconds in either direction, and exactly 900 still passes. With a clock
        // offset of 1000, a request stamped with the real time is refused.
        if (std::labs(static_cast<long>(now - *when)) > 15 * 60)
            return refuse(403, "RequestTimeTooSkewed", "The difference between the request time and the current time is too large.");
        if (req.get_header_value("x-oss-content-sha256") != "UNSIGNED-PAYLOAD")
            return refuse(400, "InvalidArgument", "x-oss-content-sha256 must be UNSIGNED-PAYLOAD.");
        if (!config_.token.empty() && req.get_header_value("x-oss-security-token") != config_.token)
            return refuse(403, "InvalidSecurityToken", "The security token you provided is invalid.");

        common::OssV4Input in;
        in.method = req.method;
        in.bucket = bucket;
        in.key = key;
        in.date_time = date;
        in.region = region;
        in.access_key_id = key_id;
        in.access_key_secret = config_.secret;
        // Passes on all headers as received, so a signed header changed on the way shows up as a
        // signature mismatch.
        for (const auto& [name, value] : req.headers) in.headers.emplace_back(name, value);
        auto expected = common::oss_v4_sign(in);
        if (expected.signature != auth->str(2))
            return refuse(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided.",
                          "  <StringToSign>" + xml_escape(expected.string_to_sign) + "</StringToSign>\n");

        // Hashing gives a flat file name of fixed length, whatever slashes the key contains.
        // OssStandin::object_base derives the same name.
        const std::string base = config_.dir + "/objects/" + sha256_hex(bucket + "/" + key);
        // The body goes to a .part file that is renamed when complete, so a reader of .data never
        // sees half an object. A repeated upload of the same key replaces the earlier one.
        std::ofstream out(base + ".part", std::ios::binary | std::ios::trunc);
        uint64_t size = 0;
        reader([&](const char* data, size_t len) {
            out.write(data, static_cast<std::streamsize>(len));
            size += len;
            return true;
        });
        // Closing flushes the buffered bytes, so the check that follows also catches a write that
        // fails only at this point.
        out.close();
        if (!out) return refuse(500, "InternalError", "The stand-in could not store the object.");
        std::filesystem::rename(base + ".part", base + ".data");
        nlohmann::ordered_json meta = {{"bucket", bucket},
                                       {"key", key},
                                       {"acl", req.get_header_value("x-oss-object-acl")},
                                       {"content_type", req.get_header_value("Content-Type")},
                                       {"size", size}};
        // Written after the data is in place, because OssStandin::keys finds objects by this file.
        std::ofstream(base + ".json") << meta.dump() << "\n";
        res.status = 200;
        res.set_header("x-oss-request-id", request_id);
        // Derived from the key, not the content, so uploading different bytes under the same key
        // returns the same ETag.
        res.set_header("ETag", "\"" + sha256_hex(key).substr(0, 32) + "\"");
        log_request(bucket, key, 200, "");
    }

    // Appends one JSON object per line. The stream is destroyed before the lock, so the line is
    // flushed while the mutex is still held and lines from parallel requests do not mix.
    void log_request(const std::string& bucket, const std::string& key, int status, const std::string& code) {
        std::lock_guard lock(log_mutex_);
        std::ofstream log(config_.dir + "/requests.jsonl", std::ios::app);
        log << nlohmann::ordered_json{{"bucket", bucket}, {"key", key}, {"status", status}, {"code", code}}.dump()
            << "\n";
    }

    Config config_;
    httplib::Server http_;
    Refusal refusal_;
    std::mutex log_mutex_;
    std::atomic<long> request_counter_{0};
};

}  // namespace

int main(int argc, char** argv) {
    Config config;
    CLI::App app{"object storage stand-in"};
    app.add_option("--dir", config.dir)->required();
    app.add_option("--key-id", config.key_id)->required();
    app.add_option("--region", config.region);
    app.add_option("--clock-offset", config.clock_offset);
    CLI11_PARSE(app, argc, argv);
    const char* secret = std::getenv("OSS_STANDIN_SECRET");
    const char* token = std::getenv("OSS_STANDIN_TOKEN");
    // An empty secret counts as missing. Exit code 2 sets this apart from the 1 used when no port
    // can be bound.
    if (!secret || !*secret) {
        std::fprintf(stderr, "oss_standin: OSS_STANDIN_SECRET is not set\n");
        return 2;
    }
    config.secret = secret;
    config.token = token ? token : "";
    Server(std::move(config)).run();
    return 0;
}
