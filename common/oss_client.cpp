/*
 * Uploads a regular file to an object store with one signed HTTP PUT per attempt, and logs the
 * outcome instead of throwing it. The constructor validates its text arguments and works out
 * endpoint and signing region, so uploads can build URLs and headers from them without checking
 * again. An upload opens the file, takes its size once, then loops over put_once, which signs,
 * sends and classifies the answer as done, final or worth a retry. The curl callbacks share one
 * BodySource and one Answer per attempt. Secrets are wiped from working copies after use and
 * redacted from error texts.
 */
#include "common/oss_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "common/confine.h"
#include "common/logging.h"
#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/text.h"

namespace common {
namespace {

constexpr std::string_view ALGORITHM = "OSS4-HMAC-SHA256";
// Goes both into the x-oss-content-sha256 header and into the last line of the canonical request;
// the two must agree. It lets an upload start without first reading the whole file for a hash.
constexpr std::string_view UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD";
// Upper bound on the answer bytes kept in memory; write_answer drops the rest.
constexpr size_t MAX_ERROR_BODY = 64 * 1024;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7f can be.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Gives the 32 raw digest bytes, not hex; callers that need text pass the result through
// hex_lower.
std::string sha256(std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<char*>(out), len);
}

// Gives 32 raw bytes, so that one result can directly serve as the key of the next call.
std::string hmac(std::string_view key, std::string_view message) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(message.data()), message.size(), out, &len))
        throw std::runtime_error("HMAC-SHA256 failed");
    std::string result(reinterpret_cast<char*>(out), len);
    // The result may be a signing key, so the stack copy must not outlive the call.
    OPENSSL_cleanse(out, sizeof out);
    return result;
}

// OPENSSL_cleanse is used because a plain memset on memory about to be dropped may be optimised
// away. It has to run before clear(), while size() still covers the secret.
void wipe(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// Expects a name already in lower case; oss_v4_sign lowers it first.
bool is_signed_header(const std::string& lower_name) {
    return lower_name == "content-type" || lower_name == "content-md5" || lower_name.starts_with("x-oss-");
}

// Takes an IPv6 address without brackets, the form in which OssEndpoint stores it. The buffer is
// sized for the larger of the two address families.
bool is_ip_address(const std::string& host) {
    unsigned char buf[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Guards text that ends up in header lines or the object key: a CR or LF there would start a new
// header. Bytes from 0x80 up pass.
bool has_control_characters(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// UTC in the form YYYYMMDDThhmmssZ. The first eight characters must stay the day, since
// oss_v4_sign cuts them out for the scope.
std::string utc_stamp(std::time_t now) {
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

// call_once makes concurrent uploads wait until the global set-up is finished, before one of them
// creates a handle.
void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Works in a single pass, so output is not decoded again: "&amp;lt;" becomes "&lt;", not "<". An
// ampersand that starts none of the five entities, numeric references included, is copied as it
// stands.
std::string xml_unescape(std::string_view s) {
    static const std::pair<std::string_view, char> ENTITIES[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    for (size_t i = 0; i < s.size();) {
        bool done = false;
        if (s[i] == '&') {
            for (auto [entity, c] : ENTITIES) {
                if (s.substr(i).starts_with(entity)) {
                    out += c;
                    i += entity.size();
                    done = true;
                    break;
                }
            }
        }
        if (!done) out += s[i++];
    }
    return out;
}

// A value from the service's answer as one short printable line.
std::string printable(std::string_view s, size_t max = 300) {
    // The cut counts bytes and may split a multi-byte character, so it comes before the UTF-8
    // clean-up. Line ends become spaces before strip, which then removes them at the edges.
    std::string out = sanitize_utf8(s.substr(0, max));
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return std::string(strip(out));
}

// Knows two elements: "Code" selects the first pattern and every other name the Message one. Gives
// an empty string when the element is absent, which put_once reads as "not supplied".
std::string xml_element(std::string_view body, std::string_view name) {
    static const Pattern CODE("<Code>([^<]*)</Code>");
    static const Pattern MESSAGE("<Message>([^<]*)</Message>");
    auto m = (name == "Code" ? CODE : MESSAGE).search(body);
    return m ? printable(xml_unescape(m->str(1))) : std::string();
}

}  // namespace

std::string hex_lower(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

// Percent-encodes with upper-case digits: "a b/c" becomes "a%20b/c" with keep_slash and
// "a%20b%2Fc" without. The canonical request and object_url both use it, because the service
// recomputes the signature from the path it receives; encoding them differently would make the
// signatures disagree.
std::string oss_uri_encode(std::string_view text, bool keep_slash) {
    static constexpr char DIGITS[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the worst case, so the string does not grow again.
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += DIGITS[c >> 4];
            out += DIGITS[c & 15];
        }
    }
    return out;
}

// Builds the signature in four steps: canonical request, string to sign, derived key, HMAC of the
// string with that key. The result also carries the signing key, which the caller has to wipe, as
// put_once does.
OssV4Signature oss_v4_sign(const OssV4Input& in) {
    std::vector<std::pair<std::string, std::string>> signed_headers;
    for (const auto& [name, value] : in.headers) {
        std::string n = lower(strip(name));
        if (is_signed_header(n)) signed_headers.emplace_back(n, std::string(strip(value)));
    }
    // The canonical form needs the headers ordered by name; the order in which the caller listed
    // them does not matter.
    std::sort(signed_headers.begin(), signed_headers.end());

    // The signed path contains the bucket even when the URL carries it in the host name. Without a
    // bucket the path is just "/".
    std::string uri = "/";
    if (!in.bucket.empty()) uri += in.bucket + "/" + in.key;
    OssV4Signature sig;
    std::string& cr = sig.canonical_request;
    // The empty string in the middle is the query line: there are no parameters, but the line
    // itself must be present.
    cr = in.method + "\n" + oss_uri_encode(uri, true) + "\n" + "" + "\n";
    for (const auto& [n, v] : signed_headers) cr += n + ":" + v + "\n";
    cr += "\n";  // additional headers: none
    cr += "\n";
    cr += UNSIGNED_PAYLOAD;

    const std::string day = in.date_time.substr(0, 8);
    // Day, region, service and request type appear here in the same order in which they are fed
    // into the key derivation below; both must change together.
    const std::string scope = day + "/" + in.region + "/oss/aliyun_v4_request";
    sig.string_to_sign = std::string(ALGORITHM) + "\n" + in.date_time + "\n" + scope + "\n" + hex_lower(sha256(cr));

    std::string secret_key = "aliyun_v4" + in.access_key_secret;
    // Each HMAC result is the key for the next one, which ties the final key to one day and one
    // region.
    std::string k = hmac(secret_key, day);
    wipe(secret_key);
    k = hmac(k, in.region);
    k = hmac(k, "oss");
    sig.signing_key = hmac(k, "aliyun_v4_request");
    wipe(k);
    sig.signature = hex_lower(hmac(sig.signing_key, sig.string_to_sign));
    sig.authorization = std::string(ALGORITHM) + " Credential=" + in.access_key_id + "/" + scope +
                        ",Signature=" + sig.signature;
    return sig;
}

// An explicit region wins, with a leading "oss-" removed; a region of just "oss-" counts as none.
// Otherwise the first host label is used: "oss-cn-hangzhou-internal" gives "cn-hangzhou". An IP
// address, a host without a further label or a label without the prefix gives an empty string.
std::string oss_signing_region(std::string_view region, std::string_view endpoint_host) {
    std::string r(strip(region));
    if (r.starts_with("oss-")) r.erase(0, 4);
    if (!r.empty()) return r;
    std::string host(endpoint_host);
    if (is_ip_address(host)) return "";
    size_t dot = host.find('.');
    if (dot == std::string::npos || dot + 1 >= host.size()) return "";
    std::string label = lower(host.substr(0, dot));
    if (!label.starts_with("oss-")) return "";
    label.erase(0, 4);
    // 9 is the length of "-internal".
    if (label.ends_with("-internal")) label.erase(label.size() - 9);
    return label;
}

// Puts back the brackets that parse_oss_endpoint took off an IPv6 address, without which its
// colons would run into the port. Port 0 means none was given and is left out.
std::string OssEndpoint::authority() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port) h += ":" + std::to_string(port);
    return h;
}

// Path style puts the bucket after the host; otherwise it becomes the first label of the host
// name. The bucket goes in unencoded, which relies on the constructor's pattern check.
std::string OssEndpoint::object_url(const std::string& bucket, const std::string& key) const {
    std::string encoded_key = oss_uri_encode(key, true);
    if (path_style) return scheme + "://" + authority() + "/" + bucket + "/" + encoded_key;
    return scheme + "://" + bucket + "." + authority() + "/" + encoded_key;
}

OssEndpoint parse_oss_endpoint(std::string_view text) {
    auto bad = [&](const std::string& why) -> std::invalid_argument {
        return std::invalid_argument("invalid endpoint '" + printable(text) + "': " + why);
    };
    std::string_view rest = strip(text);
    OssEndpoint ep;
    ep.scheme = "https";
    if (size_t sep = rest.find("://"); sep != std::string_view::npos) {
        std::string scheme = lower(rest.substr(0, sep));
        if (scheme != "http" && scheme != "https") throw bad("only http:// and https:// are supported");
        ep.scheme = scheme;
        rest.remove_prefix(sep + 3);
    }
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    // A single trailing slash is tolerated; longer rests, or a "?" or "#", are refused because
    // object_url appends its own path.
    if (end != std::string_view::npos && rest.substr(end) != "/") throw bad("an endpoint has no path or query");
    if (authority.find('@') != std::string_view::npos) throw bad("user information is not allowed");
    std::string_view port_text;
    if (authority.starts_with("[")) {
        size_t close = authority.find(']');
        if (close == std::string_view::npos) throw bad("unclosed IPv6 address");
        ep.host = std::string(authority.substr(1, close - 1));
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw bad("text after the IPv6 address");
            port_text = after.substr(1);
            if (port_text.empty()) throw bad("empty port");
        }
        if (!is_ip_address(ep.host)) throw bad("not an IPv6 address");
    } else {
        // Without a colon, rfind gives npos and substr takes the whole text as host. An IPv6
        // address without brackets is split at its last colon and then fails the character check,
        // since its host part still holds a colon.
        size_t colon = authority.rfind(':');
        ep.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            port_text = authority.substr(colon + 1);
            if (port_text.empty()) throw bad("empty port");
        }
        if (ep.host.empty()) throw bad("no host");
        for (unsigned char c : ep.host)
            if (!std::isalnum(c) && c != '.' && c != '-' && c != '_') throw bad("bad character in host name");
    }
    if (!port_text.empty()) {
        auto port = to_number<int>(port_text);
        if (!port || *port < 1 || *port > 65535) throw bad("bad port");
        ep.port = *port;
    }
    // A bucket label cannot be put in front of an IP address, and for localhost it would yield a
    // name that may not resolve.
    ep.path_style = is_ip_address(ep.host) || lower(ep.host) == "localhost";
    return ep;
}

// Recognises a path that leads through a process's root link: below the proc directory,
// "42/root/var/log/a" gives 42 and "/var/log/a". The whole remainder must match, so "42/rootfs/a"
// is an ordinary path.
std::optional<std::pair<int, std::string>> split_target_view(const std::string& path) {
    const std::string proc = host_path("/proc/");
    if (!path.starts_with(proc)) return std::nullopt;
    static const Pattern VIEW("(\\d+)/root(/.*)?");
    auto m = VIEW.fullmatch(std::string_view(path).substr(proc.size()));
    if (!m) return std::nullopt;
    auto pid = to_number<int>(m->str(1));
    if (!pid) return std::nullopt;
    return std::make_pair(*pid, m->str(2, "/"));
}

// Returns an empty Fd on failure. Paths inside a target's root go through TargetRoot, the others
// straight to open. O_NONBLOCK keeps the open of a FIFO without a writer from hanging;
// upload_open_file then rejects it as not a regular file.
Fd open_for_upload(const std::string& path, int flags) {
    // O_PATH takes no other flags.
    if (!(flags & O_PATH)) flags |= O_NONBLOCK;
    if (auto view = split_target_view(path)) {
        try {
            return Fd(TargetRoot::for_pid(view->first).open_for_read(view->second, flags));
        } catch (const ConfineError&) {
            // The exception may come without a system error; callers that look at errno after an
            // empty Fd still need a non-zero value.
            if (errno == 0) errno = ENOENT;
            return Fd{};
        }
    }
    return Fd(::open(path.c_str(), flags | O_CLOEXEC));
}

// Held through a unique_ptr, so moving a client hands over the pointer and leaves no second copy
// of the strings behind.
struct OssClient::Credentials {
    std::string access_key_id;
    std::string access_key_secret;
    std::string security_token;
    ~Credentials() {
        wipe(access_key_secret);
        wipe(security_token);
    }
};

// The defaults describe a final failure: an attempt that throws before filling this in is not
// repeated.
struct OssClient::Attempt {
    bool ok = false;
    bool retryable = false;
    std::string error;  // already free of credentials
};

OssClient::OssClient(std::string bucket, std::string region, std::string endpoint, std::string access_key_id,
                     std::string access_key_secret, std::string security_token, std::string task_id)
    : bucket_(std::move(bucket)), endpoint_(std::move(endpoint)), task_id_(std::move(task_id)),
      credentials_(std::make_unique<Credentials>()) {
    credentials_->access_key_id = std::string(strip(access_key_id));
    credentials_->access_key_secret = std::string(strip(access_key_secret));
    credentials_->security_token = std::string(strip(security_token));
    // The parameters are by-value copies of their own, and the members now hold the stripped text.
    wipe(access_key_secret);
    wipe(security_token);
    // Bucket names of the service: 3 to 63 lower-case letters, digits and hyphens. Anything else
    // would also change the host name or path the request goes to.
    static const Pattern BUCKET("[a-z0-9][a-z0-9-]{1,61}[a-z0-9]");
    if (!BUCKET.fullmatch(bucket_)) throw std::invalid_argument("invalid bucket name '" + printable(bucket_) + "'");
    target_ = parse_oss_endpoint(endpoint_);
    if (credentials_->access_key_id.empty() || has_control_characters(credentials_->access_key_id))
        throw std::invalid_argument("invalid access key id");
    // The messages for credentials leave out the offending value, unlike the one for the bucket
    // name.
    if (has_control_characters(credentials_->access_key_secret))
        throw std::invalid_argument("access key secret holds control characters");
    if (has_control_characters(credentials_->security_token))
        throw std::invalid_argument("security token holds control characters");
    if (has_control_characters(task_id_)) throw std::invalid_argument("task id holds control characters");
    // Comes last because the fallback needs the host that was parsed above.
    region_ = oss_signing_region(region, target_.host);
}

// Destructor and moves are defaulted here, where Credentials is a complete type, as unique_ptr
// needs to delete it. A moved-from client has no credentials left and must not upload.
OssClient::~OssClient() = default;
OssClient::OssClient(OssClient&&) noexcept = default;
OssClient& OssClient::operator=(OssClient&&) noexcept = default;

// Only the last path component is kept, so files of the same name from different directories share
// one key within a task.
std::string OssClient::object_key(const std::filesystem::path& file_path) const {
    return OSS_PATH_PREFIX + "/" + task_id_ + "/" + file_path.filename().string();
}

std::string OssClient::redact(std::string text) const {
    for (const std::string* secret : {&credentials_->access_key_secret, &credentials_->security_token}) {
        // An empty needle is found at position 0 each time, so the loop below would not end.
        if (secret->empty()) continue;
        for (size_t pos; (pos = text.find(*secret)) != std::string::npos;) text.replace(pos, secret->size(), "******");
    }
    return text;
}

// The descriptor is opened once and stays open across the retries, so each attempt reads the same
// file even if the path is replaced meanwhile.
bool OssClient::upload_file_to_oss(const std::filesystem::path& file_path) const {
    Fd fd = open_for_upload(file_path.string());
    if (!fd) {
        get_logger("vorlan")->error("File {} does not exist", file_path.string());
        return false;
    }
    return upload_open_file(fd.get(), file_path);
}

// Does not close fd; that stays with the caller. file_path serves only for the object key and the
// log. The size from fstat is fixed for all attempts, and at least one attempt is made even if the
// configured number is below 1.
bool OssClient::upload_open_file(int fd, const std::filesystem::path& file_path) const {
    auto log = get_logger("vorlan");
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log->error("File {} does not exist", file_path.string());
        return false;
    }
    const std::string key = object_key(file_path);
    std::string last_error;
    for (int attempt = 1;; ++attempt) {
        log->debug("OSS PUT {} bytes of {} to {} (attempt {})", st.st_size, file_path.string(),
                   target_.object_url(bucket_, key), attempt);
        Attempt result;
        try {
            result = put_once(fd, st.st_size, key);
        } catch (const std::exception& e) {
            // retryable is still false here, so an exception ends the loop at the check below.
            result.error = redact(e.what());
        }
        if (result.ok) {
            log->debug("OSS PUT of {} accepted", key);
            return true;
        }
        if (!result.retryable || attempt >= transport_.attempts) {
            log->error("Failed to upload file to oss: {}", result.error);
            return false;
        }
        // Doubles per attempt: a backoff of 500 ms gives 500, 1000, 2000. The exponent stops at
        // 10, a factor of 1024, which keeps the shift in range.
        auto wait = transport_.backoff * (1 << std::min(attempt - 1, 10));
        log->warn("OSS upload of {} failed ({}), retrying in {} ms", file_path.string(), result.error, wait.count());
        std::this_thread::sleep_for(wait);
    }
}

namespace {

// Position and read error of one attempt. The error is kept here because a curl callback can only
// signal an abort, not the errno behind it.
struct BodySource {
    int fd;
    curl_off_t size;
    curl_off_t offset = 0;
    int error = 0;
};

// Feeds the body to curl. pread with its own offset leaves the descriptor's file position alone,
// so a new attempt starts at 0 without a seek. With size 100, offset 90 and room for 64 bytes it
// asks for 10.
size_t read_body(char* buf, size_t size, size_t n, void* user) {
    auto* src = static_cast<BodySource*>(user);
    // A file still growing sends the length announced in Content-Length, no more.
    size_t want = static_cast<size_t>(std::min<curl_off_t>(static_cast<curl_off_t>(size * n),
                                                           std::max<curl_off_t>(src->size - src->offset, 0)));
    // 0 tells curl that the body is complete.
    if (want == 0) return 0;
    for (;;) {
        ssize_t got = ::pread(src->fd, buf, want, src->offset);
        if (got >= 0) {
            src->offset += got;
            return static_cast<size_t>(got);
        }
        if (errno == EINTR) continue;
        src->error = errno;
        return CURL_READFUNC_ABORT;
    }
}

// Curl calls this to rewind when it has to send the body again on its own. Setting the offset is
// enough, as read_body uses no other position.
int seek_body(void* user, curl_off_t offset, int origin) {
    auto* src = static_cast<BodySource*>(user);
    if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    src->offset = offset;
    return CURL_SEEKFUNC_OK;
}

struct Answer {
    std::string body;
    std::string request_id;
};

// Reports the full length even when bytes were dropped; a smaller count would make curl fail the
// transfer.
size_t write_answer(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    size_t len = size * n;
    if (a->body.size() < MAX_ERROR_BODY) a->body.append(data, std::min(len, MAX_ERROR_BODY - a->body.size()));
    return len;
}

size_t header_answer(char* data, size_t size, size_t n, void* user) {
    auto* a = static_cast<Answer*>(user);
    std::string_view line(data, size * n);
    constexpr std::string_view NAME = "x-oss-request-id:";
    // Header names are case-insensitive, so the start of the line is lowered before the
    // comparison. If several responses arrive in one transfer, the last id stays.
    if (line.size() > NAME.size() && lower(line.substr(0, NAME.size())) == NAME)
        a->request_id = printable(strip(line.substr(NAME.size())), 100);
    return size * n;
}

// Owns the handle and the header list. Curl does not copy the list, so it has to live until the
// transfer is over, which the scope of put_once ensures.
struct CurlHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle() {
        // The list nodes hold their own copies of the Authorization and security token lines, so
        // they are wiped before being freed.
        for (curl_slist* h = headers; h; h = h->next) OPENSSL_cleanse(h->data, std::strlen(h->data));
        curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

}  // namespace

// One complete attempt with its own handle, time stamp and signature, so a retry after a long wait
// does not reuse an old date.
OssClient::Attempt OssClient::put_once(int fd, int64_t size, const std::string& key) const {
    curl_init_once();
    CurlHandle h;
    if (!h.curl) return {false, false, "cannot create an HTTP client"};

    OssV4Input in;
    in.bucket = bucket_;
    in.key = key;
    in.date_time = utc_stamp(std::time(nullptr));
    in.region = region_;
    in.access_key_id = credentials_->access_key_id;
    in.access_key_secret = credentials_->access_key_secret;
    // The same list is signed and sent. A content or x-oss header added only after signing would
    // be missing from the signature.
    in.headers = {{"Content-Type", "application/octet-stream"},
                  {"x-oss-content-sha256", std::string(UNSIGNED_PAYLOAD)},
                  {"x-oss-date", in.date_time},
                  {"x-oss-object-acl", "private"}};
    // Added before signing, because the token is an x-oss header and must be covered.
    if (!credentials_->security_token.empty())
        in.headers.emplace_back("x-oss-security-token", credentials_->security_token);
    OssV4Signature sig = oss_v4_sign(in);
    wipe(in.access_key_secret);
    wipe(sig.signing_key);
    for (const auto& [name, value] : in.headers) {
        std::string line = name + ": " + value;
        h.headers = curl_slist_append(h.headers, line.c_str());
        wipe(line);
    }
    std::string auth = "Authorization: " + sig.authorization;
    h.headers = curl_slist_append(h.headers, auth.c_str());
    wipe(auth);
    wipe(sig.authorization);
    for (auto& [name, value] : in.headers) wipe(value);
    if (!h.headers) return {false, false, "cannot build the request headers"};

    BodySource body{fd, static_cast<curl_off_t>(size)};
    Answer answer;
    // Starts empty so that the check after the transfer can tell whether curl wrote a detailed
    // message.
    char errbuf[CURL_ERROR_SIZE] = "";
    const std::string url = target_.object_url(bucket_, key);
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which would be unsuitable in a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(c, CURLOPT_READDATA, &body);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seek_body);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &body);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_answer);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_answer);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &answer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, transport_.connect_timeout_s);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, transport_.transfer_timeout_s);
    // Gives up when the rate stays below 1024 bytes per second for low_speed_time_s, so a stalled
    // connection ends before the overall limit.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1024L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, transport_.low_speed_time_s);
    // The signature covers this bucket and path, so a redirect is not followed; a 3xx answer ends
    // below as a final failure.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

    CURLcode rc = curl_easy_perform(c);
    // Stays 0 when no response came, which skips the 4xx branch and leaves the decision to rc.
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    const std::string request_id = answer.request_id.empty() ? "" : " (request id " + answer.request_id + ")";
    // An answer that arrived before the body was sent out still decides.
    if (status >= 400 && status < 500) {
        std::string code = xml_element(answer.body, "Code");
        std::string message = xml_element(answer.body, "Message");
        return {false, false,
                redact("HTTP " + std::to_string(status) + " " + (code.empty() ? "(no error code)" : code) +
                       (message.empty() ? "" : ": " + message) + request_id)};
    }
    if (rc != CURLE_OK) {
        // Checked before curl's own message, which would only say that a callback aborted. Reading
        // the file failed locally, so another attempt is not made.
        if (body.error) return {false, false, "cannot read the file: " + std::string(std::strerror(body.error))};
        std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // Only connection, send and receive failures and an empty reply are worth a retry; a
        // time-out is final.
        bool retry = rc == CURLE_COULDNT_CONNECT || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
                     rc == CURLE_GOT_NOTHING;
        return {false, retry, redact(printable(text))};
    }
    if (status == 200) return {true, false, ""};
    std::string code = xml_element(answer.body, "Code");
    std::string message = xml_element(answer.body, "Message");
    // Server errors such as 503 are retried; other unexpected statuses, such as 302 or 204, are
    // final.
    return {false, status >= 500,
            redact("HTTP " + std::to_string(status) + (code.empty() ? "" : " " + code) +
                   (message.empty() ? "" : ": " + message) + request_id)};
}

}  // namespace common
