#pragma once
// Uploads of local files to the OSS object storage service: one PUT per file, signed with
// signature version 4 under temporary credentials, the object made private, the body streamed
// from disk (recordings reach tens of MB). Refused connections, resets and 5xx answers are retried
// a few times with back-off; a 4xx answer is final.
//
// The access key secret, the security token and the Authorization value stay inside the client:
// no log line (libcurl's verbose output is never switched on), error text or exception carries
// them. Construction rejects malformed settings (std::invalid_argument) without contacting the
// service; an upload never throws and reports failure as false, logged on "vorlan".

#include <chrono>
#include <filesystem>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"

namespace common {

inline const std::string OSS_PATH_PREFIX = "app-mem-profiling";

// ---- signature version 4 (also used by the test stand-in to check requests) ----

// Percent-encoding of the signing rules: A-Z a-z 0-9 - _ . ~ stay as they are, '/' too when
// keep_slash; every other byte becomes %XX with capital hex digits.
std::string oss_uri_encode(std::string_view text, bool keep_slash);

struct OssV4Input {
    std::string method = "PUT";
    std::string bucket;
    std::string key;                                            // raw, no leading slash
    std::vector<std::pair<std::string, std::string>> headers;  // as sent; the signed ones are picked
    std::string date_time;                                      // the x-oss-date value
    std::string region;                                         // as it goes into the scope
    std::string access_key_id;
    std::string access_key_secret;
};

struct OssV4Signature {
    std::string canonical_request;
    std::string string_to_sign;
    std::string signing_key;  // raw 32 bytes
    std::string signature;    // lower-case hex
    std::string authorization;
};

OssV4Signature oss_v4_sign(const OssV4Input& input);
std::string hex_lower(std::string_view bytes);

// The region named in the scope: a leading "oss-" dropped; when none is configured, taken from an
// endpoint host "oss-<region>.<domain>" or "oss-<region>-internal.<domain>"; otherwise empty.
std::string oss_signing_region(std::string_view region, std::string_view endpoint_host);

// An endpoint as configured: "[http://|https://]host[:port][/]". Without a scheme it is reached
// over HTTPS. A host that is an IP address or "localhost" is addressed path style
// (/<bucket>/<key>), any other virtual-host style (<bucket>.<host>/<key>).
struct OssEndpoint {
    std::string scheme;  // "http" or "https"
    std::string host;    // IPv6 without brackets
    int port = 0;        // 0: the scheme's default
    bool path_style = false;

    std::string authority() const;  // host[:port], IPv6 in brackets
    std::string object_url(const std::string& bucket, const std::string& key) const;
};
// Throws std::invalid_argument for anything else (user info, a path, a query, a bad port).
OssEndpoint parse_oss_endpoint(std::string_view endpoint);

// ---- sources ----

// A host view of a path inside a target's root, <host root>/proc/<pid>/root/<path>: the pid and
// the path as the target sees it.
std::optional<std::pair<int, std::string>> split_target_view(const std::string& path);
// Opens a file to upload (flags such as O_RDONLY or O_PATH). A host view is resolved inside the
// target's root, so a link the container planted never leads to a host file; other paths are
// opened as they stand. Never blocks on a FIFO. An invalid Fd with errno set on failure.
Fd open_for_upload(const std::string& path, int flags = O_RDONLY);

// ---- the client ----

struct OssTransport {
    long connect_timeout_s = 10;
    long transfer_timeout_s = 900;  // the whole request, body included
    long low_speed_time_s = 60;     // gives up when under 1 KiB/s for this long
    int attempts = 3;
    std::chrono::milliseconds backoff{1000};  // doubled before each further attempt
};

class OssClient {
public:
    // Throws std::invalid_argument on an empty or malformed bucket or endpoint, or on credentials
    // holding control characters (they would break the request's header lines).
    OssClient(std::string bucket, std::string region, std::string endpoint, std::string access_key_id,
              std::string access_key_secret, std::string security_token, std::string task_id);
    ~OssClient();
    OssClient(OssClient&&) noexcept;
    OssClient& operator=(OssClient&&) noexcept;
    OssClient(const OssClient&) = delete;
    OssClient& operator=(const OssClient&) = delete;

    // True when the service accepted the object "<prefix>/<task id>/<base name>". The file is
    // opened with open_for_upload.
    bool upload_file_to_oss(const std::filesystem::path& file_path) const;
    // The same for a file the caller has opened (for instance inside a target's root); `file_path`
    // names it in log lines and gives the key its base name. The descriptor is not closed.
    bool upload_open_file(int fd, const std::filesystem::path& file_path) const;

    std::string object_key(const std::filesystem::path& file_path) const;

    const std::string& bucket() const { return bucket_; }
    const std::string& region() const { return region_; }  // the signing region
    const std::string& endpoint() const { return endpoint_; }
    const std::string& task_id() const { return task_id_; }
    const std::string& oss_path_prefix() const { return OSS_PATH_PREFIX; }

    void set_transport(const OssTransport& transport) { transport_ = transport; }

private:
    struct Credentials;
    struct Attempt;
    Attempt put_once(int fd, int64_t size, const std::string& key) const;
    std::string redact(std::string text) const;

    std::string bucket_;
    std::string region_;
    std::string endpoint_;
    std::string task_id_;
    OssEndpoint target_;
    std::unique_ptr<Credentials> credentials_;
    OssTransport transport_;
};

}  // namespace common
