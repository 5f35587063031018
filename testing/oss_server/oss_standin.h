#pragma once
// The object storage stand-in for tests: started on a free loopback port with a key id, a secret
// and an optional security token, stopped with the object. Stored objects and their ACLs are read
// straight from its directory.

#include <optional>
#include <string>
#include <vector>

#include "testing/support/test_support.h"

namespace testsupport {

class OssStandin {
public:
    struct Settings {
        std::string access_key_id = "STS.standinKeyId0001";
        std::string access_key_secret = "standinSecret0123456789abcdefXYZ";
        std::string security_token;  // required in every request when non-empty
        std::string region;          // the region the scope must name (empty allowed)
        long clock_offset_s = 0;     // the stand-in's clock runs this far ahead
    };

    OssStandin();
    explicit OssStandin(Settings settings);
    OssStandin(const OssStandin&) = delete;

    const Settings& settings() const { return settings_; }
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // The stored object's bytes, or nothing when it was never stored.
    std::optional<std::string> object(const std::string& bucket, const std::string& key) const;
    // The x-oss-object-acl header it was stored with ("" when none was sent).
    std::optional<std::string> object_acl(const std::string& bucket, const std::string& key) const;
    // Keys of every stored object of the bucket, sorted.
    std::vector<std::string> keys(const std::string& bucket) const;
    // PUT requests seen so far, refused ones included.
    size_t request_count() const;
    // Error codes of the refused requests, in order.
    std::vector<std::string> refusal_codes() const;

    // The next `count` uploads (all when -1) are answered with `status` (5xx: ServiceUnavailable,
    // otherwise AccessDenied).
    void refuse_uploads(int status, long count = -1);
    void accept_uploads() { refuse_uploads(0, 0); }

private:
    std::string object_base(const std::string& bucket, const std::string& key) const;
    Settings settings_;
    TempDir dir_;
    std::optional<ChildProcess> child_;
    int port_ = 0;
};

}  // namespace testsupport
