#include "common/oss_client.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/text.h"
#include "testing/oss_server/oss_standin.h"
#include "common/logging.h"
#include "testing/support/test_support.h"

using common::OssClient;
using testsupport::OssStandin;
using testsupport::TempDir;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// Every line of the "vorlan" logger goes to a file of this test program, at debug level.
const TempDir& log_dir() {
    // A function-local static is built at the first call, so the LogSetup constructor can already
    // use it during static initialization, and later calls get the same directory.
    static TempDir dir("oss-log");
    return dir;
}
// The object defined with this type sets both variables before the test bodies run. The last
// argument of setenv, 1, replaces values inherited from the caller's environment.
struct LogSetup {
    LogSetup() {
        ::setenv("TARVIK_VORLAN_LOG_DIR", log_dir().path().c_str(), 1);
        ::setenv("TARVIK_VORLAN_LOG_LEVEL", "DEBUG", 1);
    }
} const log_setup;
// Reads the file anew at each call. Lines from tests that ran earlier in the same process are in
// it too, so a search should look for text specific to its own test.
std::string log_text() { return testsupport::read_file(log_dir() / "vorlan.log"); }

const std::string BUCKET = "diag-artifacts";

// Leaves the access key id and secret at the defaults of Settings; client_for reads them back from
// the server, so the two sides agree. The clock offset is in seconds.
OssStandin::Settings standin(const std::string& token, const std::string& region = "", long clock_offset = 0) {
    OssStandin::Settings s;
    s.security_token = token;
    s.region = region;
    s.clock_offset_s = clock_offset;
    return s;
}

OssClient client_for(const OssStandin& s, const std::string& task = "task-1", std::string secret = "",
                     std::string token = "") {
    const auto& st = s.settings();
    OssClient c(BUCKET, st.region, s.endpoint(), st.access_key_id, secret.empty() ? st.access_key_secret : secret,
                token.empty() ? st.security_token : token, task);
    // A short wait between attempts keeps the retry tests fast; the other transport settings keep
    // their defaults.
    common::OssTransport fast;
    fast.backoff = std::chrono::milliseconds(10);
    c.set_transport(fast);
    return c;
}

// ---- signing ----

common::OssV4Input worked_example() {
    common::OssV4Input in;
    in.bucket = "diag-artifacts";
    in.key = "app-mem-profiling/task-0001/gc_events.jsonl.gz";
    in.date_time = "20250314T080910Z";
    in.region = "xx-region-1";
    in.access_key_id = "STS.EXAMPLEaccessKeyId0123";
    in.access_key_secret = "ExampleSecretKey0123456789abcdefEXAMPLE";
    // Names come in mixed case and unsorted, and Host and Content-Length are included on purpose:
    // the expected canonical request has lower-case sorted names and leaves those two out. The
    // x-oss-date value must equal date_time above.
    in.headers = {{"Content-Type", "application/octet-stream"},
                  {"x-oss-content-sha256", "UNSIGNED-PAYLOAD"},
                  {"x-oss-date", "20250314T080910Z"},
                  {"x-oss-object-acl", "private"},
                  {"x-oss-security-token", "CAISexampleSecurityToken/with+plus=and/slash=="},
                  {"Host", "diag-artifacts.oss-xx-region-1.example.test"},
                  {"Content-Length", "1234"}};
    return in;
}

// Compares each stage of the signature in the order it is computed, so the first failing
// expectation shows which stage changed.
TEST(OssSigning, WorkedExampleReproducedExactly) {
    auto sig = common::oss_v4_sign(worked_example());
    // The empty line after the path is the empty query string. After the last header come its own
    // line end, the separator and an empty list of additional headers, hence three line breaks
    // before the payload marker.
    EXPECT_EQ(sig.canonical_request,
              "PUT\n/diag-artifacts/app-mem-profiling/task-0001/gc_events.jsonl.gz\n\n"
              "content-type:application/octet-stream\nx-oss-content-sha256:UNSIGNED-PAYLOAD\n"
              "x-oss-date:20250314T080910Z\nx-oss-object-acl:private\n"
              "x-oss-security-token:CAISexampleSecurityToken/with+plus=and/slash==\n\n\nUNSIGNED-PAYLOAD");
    EXPECT_EQ(sig.canonical_request.size(), 283u);
    // The scope line begins with the first eight characters of the date, 20250314, and the last
    // line is the SHA-256 of the canonical request in hex, so any change to that request changes
    // this too.
    EXPECT_EQ(sig.string_to_sign,
              "OSS4-HMAC-SHA256\n20250314T080910Z\n20250314/xx-region-1/oss/aliyun_v4_request\n"
              "71fe4185873b971a3c263f8842815ce2c4e5300a26672d0478f9253ff864751f");
    EXPECT_EQ(common::hex_lower(sig.signing_key), "dd70f26c9b088fc3fc4aeb64f5104e49d61e2d17e8d40c097f6cf573224c3f69");
    EXPECT_EQ(sig.signature, "bb430fed2ebac1f72f9bf8bc2334c6aa81786414e6fe5690f2a4c62d37a907b7");
    EXPECT_EQ(sig.authorization,
              "OSS4-HMAC-SHA256 Credential=STS.EXAMPLEaccessKeyId0123/20250314/xx-region-1/oss/aliyun_v4_request,"
              "Signature=bb430fed2ebac1f72f9bf8bc2334c6aa81786414e6fe5690f2a4c62d37a907b7");
}

TEST(OssSigning, WorkedExampleVariants) {
    auto odd_key = worked_example();
    odd_key.key = "app-mem-profiling/task 7+\xce\xb1/heap(1)*~.jfr";
    auto sig = common::oss_v4_sign(odd_key);
    // Element 1 is the path, after the "PUT" line. Slashes and the tilde stay, while other special
    // bytes become upper-case escapes one by one: the blank gives %20, "+" gives %2B and the two
    // bytes of the Greek letter give %CE%B1.
    EXPECT_EQ(common::split_lines(sig.canonical_request)[1],
              "/diag-artifacts/app-mem-profiling/task%207%2B%CE%B1/heap%281%29%2A~.jfr");
    EXPECT_EQ(sig.signature, "0557a589765e77cc39fce7c8cd7fac527d47675e4fb0de62dfe9851b8eed7677");

    // With no region the scope keeps its empty place, visible as the double slash below, and the
    // signing key differs because the region takes part in deriving it.
    auto no_region = worked_example();
    no_region.region = "";
    sig = common::oss_v4_sign(no_region);
    EXPECT_EQ(common::hex_lower(sig.signing_key), "7892a70f8f4e9da3f04e43783ff52d41ed2dc3217e9d1a0a6911f370533fe6dc");
    EXPECT_EQ(sig.signature, "cad05a0d7021daafe3b94d087a9d17215866eff4c9ff5e09ce95790a556ae801");
    EXPECT_NE(sig.authorization.find("Credential=STS.EXAMPLEaccessKeyId0123/20250314//oss/aliyun_v4_request,"),
              std::string::npos);

    // A configured "oss-" region signs as the bare region.
    auto client = OssClient("diag-artifacts", "oss-xx-region-1", "oss-xx-region-1.example.test", "id", "s", "t", "x");
    EXPECT_EQ(client.region(), "xx-region-1");
}

// A configured region wins over the host and loses an "oss-" prefix. Otherwise the region is taken
// from a host of the form oss-REGION.domain, ignoring case and cutting "-internal"; other hosts
// give an empty region.
TEST(OssSigning, RegionFromSettingOrEndpoint) {
    struct Case {
        std::string region, host, expected;
    } cases[] = {
        {"xx-region-1", "anything.example.test", "xx-region-1"},
        {"oss-xx-region-1", "127.0.0.1", "xx-region-1"},
        {"", "oss-xx-region-1.example.test", "xx-region-1"},
        {"", "oss-xx-region-1-internal.example.test", "xx-region-1"},
        {"", "OSS-XX-REGION-1.example.test", "xx-region-1"},
        {"", "storage.example.test", ""},
        {"", "oss-xx-region-1", ""},  // no domain: not the service's host form
        {"", "127.0.0.1", ""},
        {"", "localhost", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::oss_signing_region(c.region, c.host), c.expected) << c.region << " / " << c.host;
}

// Without a scheme https is used. A named service host gets the bucket as a subdomain, while an IP
// address or localhost gets it as the first path segment, since a bucket cannot be put in front of
// an address. A port is kept in both forms.
TEST(OssAddressing, EndpointForms) {
    struct Case {
        std::string endpoint, url;
    } cases[] = {
        {"oss-xx-region-1.example.test", "https://diag-artifacts.oss-xx-region-1.example.test/a/b%20c.gz"},
        {"https://oss-xx-region-1.example.test/", "https://diag-artifacts.oss-xx-region-1.example.test/a/b%20c.gz"},
        {"http://oss-xx-region-1.example.test:8080", "http://diag-artifacts.oss-xx-region-1.example.test:8080/a/b%20c.gz"},
        {"http://127.0.0.1:9000", "http://127.0.0.1:9000/diag-artifacts/a/b%20c.gz"},
        {"localhost:9000", "https://localhost:9000/diag-artifacts/a/b%20c.gz"},
        {"HTTP://[::1]:9000", "http://[::1]:9000/diag-artifacts/a/b%20c.gz"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(common::parse_oss_endpoint(c.endpoint).object_url("diag-artifacts", "a/b c.gz"), c.url) << c.endpoint;

    // An endpoint may hold just scheme, host and port: user info, a path or a query is refused.
    // Ports 0 and 65536 lie just outside the valid range of 1 to 65535.
    for (std::string bad : {"", "ftp://host", "http://user:pw@host", "http://host/path", "http://host?x=1",
                            "http://host:0", "http://host:65536", "http://ho st", "http://[::1"})
        EXPECT_THROW(common::parse_oss_endpoint(bad), std::invalid_argument) << bad;
}

// The bucket ends up in the host or path and the token in a header, so characters with a meaning
// there must be stopped at construction.
TEST(OssClientConstruction, RejectsSettingsThatWouldBendTheRequest) {
    EXPECT_THROW(OssClient("Bad_Bucket", "", "127.0.0.1", "id", "s", "t", "x"), std::invalid_argument);
    EXPECT_THROW(OssClient("evil.com/x", "", "127.0.0.1", "id", "s", "t", "x"), std::invalid_argument);
    EXPECT_THROW(OssClient("bucket", "", "http://a@b", "id", "s", "t", "x"), std::invalid_argument);
    // Written with try and catch because the message is examined as well: it must not quote the
    // token it rejects.
    try {
        OssClient("bucket", "", "127.0.0.1", "id", "s", "Xq7tok\r\nX-Injected: 1", "x");
        FAIL() << "a token with a line break was taken";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()).find("Xq7tok"), std::string::npos) << e.what();
    }
    OssClient ok("bucket", "", "127.0.0.1:1", "id", "", "", "task");  // construction contacts nothing
    EXPECT_EQ(ok.object_key("/var/tmp/deep/dir/rec.jfr"), "app-mem-profiling/task/rec.jfr");
}

// ---- uploads against the stand-in ----

TEST(OssUpload, StoresPrivateObjectUnderPrefixTaskAndBaseName) {
    OssStandin server(standin("CAIStoken/with+plus==", "xx-region-1"));
    TempDir dir;
    write_file(dir / "a/nested/gc_events.jsonl.gz", "first");
    // The length is given because the text holds a zero byte: 6 + 1 + 5 = 12. Without it the
    // string would end after "second".
    write_file(dir / "b/gc_events.jsonl.gz", std::string("second\0bytes", 12));
    auto client = client_for(server, "task-0001");
    EXPECT_EQ(client.region(), "xx-region-1");

    ASSERT_TRUE(client.upload_file_to_oss(dir / "a/nested/gc_events.jsonl.gz"));
    const std::string key = "app-mem-profiling/task-0001/gc_events.jsonl.gz";
    EXPECT_EQ(server.keys(BUCKET), std::vector<std::string>{key});
    EXPECT_EQ(server.object(BUCKET, key), "first");
    EXPECT_EQ(server.object_acl(BUCKET, key), "private");

    // The same base name from elsewhere replaces the object.
    ASSERT_TRUE(client.upload_file_to_oss(dir / "b/gc_events.jsonl.gz"));
    EXPECT_EQ(server.object(BUCKET, key), std::string("second\0bytes", 12));
    EXPECT_EQ(server.keys(BUCKET).size(), 1u);
}

TEST(OssUpload, VirtualHostStyleWithRegionFromEndpoint) {
    // *.localhost names loopback, so this endpoint takes the service's own host form.
    OssStandin server(standin("", "xx-region-1"));
    TempDir dir;
    write_file(dir / "rec.jfr", "recording");
    const auto& st = server.settings();
    OssClient client(BUCKET, "", "http://oss-xx-region-1.localhost:" + std::to_string(server.port()),
                     st.access_key_id, st.access_key_secret, "", "t");
    EXPECT_EQ(client.region(), "xx-region-1");
    ASSERT_TRUE(client.upload_file_to_oss(dir / "rec.jfr"));
    EXPECT_EQ(server.object(BUCKET, "app-mem-profiling/t/rec.jfr"), "recording");
}

TEST(OssUpload, KeyWithBytesThatNeedEncoding) {
    OssStandin server;
    TempDir dir;
    write_file(dir / "heap(1)*~ +\xce\xb1.jfr", "x");
    auto client = client_for(server, "task 7+\xce\xb1");
    ASSERT_TRUE(client.upload_file_to_oss(dir / "heap(1)*~ +\xce\xb1.jfr"));
    // The key is looked up unencoded: the escapes belong to the URL, and the object is stored
    // under the original bytes.
    EXPECT_EQ(server.object(BUCKET, "app-mem-profiling/task 7+\xce\xb1/heap(1)*~ +\xce\xb1.jfr"), "x");
}

TEST(OssUpload, MissingFileOrDirectoryGivesFalseWithoutRequest) {
    OssStandin server;
    TempDir dir;
    auto client = client_for(server);
    EXPECT_FALSE(client.upload_file_to_oss(dir / "absent.jsonl"));
    EXPECT_FALSE(client.upload_file_to_oss(dir.path()));
    // A count of zero shows that both paths were turned down before anything was sent.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_NE(log_text().find("File " + (dir / "absent.jsonl") + " does not exist"), std::string::npos);
}

// In each case one thing is wrong and the empty fields fall back to the right values, so the code
// returned can be tied to that one cause.
TEST(OssUpload, RefusalsAreFinalAndLoggedWithTheServiceCode) {
    struct Case {
        std::string name, secret, token;
        long clock_offset;
        std::string code;
    } cases[] = {
        {"wrong secret", "notTheSecret", "", 0, "SignatureDoesNotMatch"},
        {"wrong token", "", "otherToken", 0, "InvalidSecurityToken"},
        {"clock 20 minutes off", "", "", 20 * 60, "RequestTimeTooSkewed"},
    };
    for (const auto& c : cases) {
        OssStandin server(standin("rightToken", "xx-region-1", c.clock_offset));
        TempDir dir;
        write_file(dir / "f.jsonl", "data");
        EXPECT_FALSE(client_for(server, "t", c.secret, c.token).upload_file_to_oss(dir / "f.jsonl")) << c.name;
        EXPECT_EQ(server.refusal_codes(), std::vector<std::string>{c.code}) << c.name;  // no retry
        EXPECT_FALSE(server.object(BUCKET, "app-mem-profiling/t/f.jsonl")) << c.name;
        EXPECT_NE(log_text().find("Failed to upload file to oss: HTTP 403 " + c.code + ": "), std::string::npos)
            << c.name;
    }
}

TEST(OssUpload, ServerErrorsAndRefusedConnectionsAreRetriedBoundedly) {
    OssStandin server;
    TempDir dir;
    write_file(dir / "f.jsonl", "data");
    auto client = client_for(server);

    // Two refusals and then a success make three requests, which is also the most the client makes
    // for one upload, as the next block shows.
    server.refuse_uploads(503, 2);
    EXPECT_TRUE(client.upload_file_to_oss(dir / "f.jsonl"));
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(server.object(BUCKET, "app-mem-profiling/task-1/f.jsonl"), "data");

    // Without a count the refusals do not run out during the upload. The client gives up after
    // three more attempts, so the total goes from 3 to 6.
    server.refuse_uploads(503);
    EXPECT_FALSE(client.upload_file_to_oss(dir / "f.jsonl"));
    EXPECT_EQ(server.request_count(), 6u);
    EXPECT_NE(log_text().find("Failed to upload file to oss: HTTP 503 ServiceUnavailable"), std::string::npos);

    // Nobody listens on a port the stand-in just gave up.
    int closed_port;
    {
        OssStandin gone;
        closed_port = gone.port();
    }
    OssClient unreachable(BUCKET, "", "http://127.0.0.1:" + std::to_string(closed_port), "id", "secret", "", "t");
    common::OssTransport fast;
    fast.backoff = std::chrono::milliseconds(10);
    unreachable.set_transport(fast);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(unreachable.upload_file_to_oss(dir / "f.jsonl"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Starting from 10 ms, a logged wait of 20 ms shows that the wait grows and that a refused
    // connection is tried more than once.
    EXPECT_NE(log_text().find("retrying in 20 ms"), std::string::npos);
}

TEST(OssUpload, LargeFileIsStreamedNotHeldInMemory) {
    OssStandin server;
    TempDir dir;
    const std::string path = dir / "big.jfr";
    const off_t size = 64 << 20;
    {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // Writing just the last three bytes of the 64 MB leaves a hole that reads as zeros, so the
        // test itself needs no large buffer that would raise the peak before it is measured.
        ASSERT_EQ(::pwrite(fd, "end", 3, size - 3), 3);
        ::close(fd);
    }
    struct rusage before {}, after {};
    ::getrusage(RUSAGE_SELF, &before);
    ASSERT_TRUE(client_for(server).upload_file_to_oss(path));
    ::getrusage(RUSAGE_SELF, &after);
    // On Linux ru_maxrss is in KB and is a high-water mark, so the limit is 16 MB of growth, a
    // quarter of the file. The stored object is fetched after the measurement, since holding it
    // here would raise the peak.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024) << "peak RSS grew by " << (after.ru_maxrss - before.ru_maxrss) << " KB";
    auto stored = server.object(BUCKET, "app-mem-profiling/task-1/big.jfr");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), static_cast<size_t>(size));
    EXPECT_EQ(stored->substr(stored->size() - 3), "end");
}

TEST(OssUpload, NoCredentialReachesTheLogAtDebugLevel) {
    const std::string secret = "leakCheckSecret9876543210";
    const std::string token = "leakCheckToken+/==";
    auto settings = standin(token);
    settings.access_key_secret = secret;
    OssStandin server(settings);
    TempDir dir;
    write_file(dir / "f.jsonl", "data");
    // Both the accepted and the refused upload run under the capture, because a failure logs
    // different text from a success.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client_for(server).upload_file_to_oss(dir / "f.jsonl"));
    // The wrong secret contains the real one, so a search for the real one also finds this one if
    // it is logged.
    EXPECT_FALSE(client_for(server, "t", "wrong" + secret).upload_file_to_oss(dir / "f.jsonl"));
    std::string console = testing::internal::GetCapturedStderr();
    // Returns the first forbidden text found, or an empty string if there is none, so that a
    // failure names what leaked.
    auto leaks = [&](const std::string& text) {
        for (const std::string& needle : {secret, token, std::string("Signature="), std::string("Authorization")})
            if (text.find(needle) != std::string::npos) return needle;
        return std::string();
    };
    std::string logged = log_text();
    EXPECT_NE(logged.find("DEBUG - OSS PUT"), std::string::npos);  // debug lines were written
    EXPECT_EQ(leaks(logged), "");
    EXPECT_EQ(leaks(console), "");
    // The check itself finds a planted leak.
    common::get_logger("vorlan")->debug("planted {}", token);
    // The planted line stays in the shared log, so it has to come after the real checks above.
    EXPECT_EQ(leaks(log_text()), token);
}

}  // namespace

namespace {

// Uploads through /proc/PID/root of a process in its own root, where links must not lead out to
// the host's files. The test needs the right to call chroot.
TEST(OssUpload, FileInsideATargetIsReadWithinItsRoot) {
    OssStandin server;
    TempDir tree("oss-target"), host("oss-host");
    // After chroot the process sees just this tree, so the program has to be in it and must start
    // with nothing else from the host.
    fs::copy_file(std::string(std::getenv("PROJECT_BINARY_DIR")) + "/bin/rooted_pause", tree / "rooted_pause");
    fs::permissions(tree / "rooted_pause", fs::perms::owner_all);
    write_file(tree / "tmp/quenlo/rec.jfr.gz", "inside");
    write_file(host / "secret.txt", "host only");
    // Two ways out of the tree: here the file itself is a link to a host file, and below a
    // directory on the way to the file is one.
    fs::create_symlink(host / "secret.txt", tree / "tmp/quenlo/link.jfr.gz");
    fs::create_directory_symlink(host.path(), tree / "tmp/evil");
    auto target = testsupport::ChildProcess::spawn({"chroot", tree.path(), "/rooted_pause"});
    const std::string root = "/proc/" + std::to_string(target.pid()) + "/root";
    // The spawned process shows the host's root until chroot has taken effect, so this polls for
    // up to 100 * 50 ms = 5 s. Going on too early would test paths in the wrong root.
    for (int i = 0; i < 100 && fs::read_symlink(root) != tree.path(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(fs::read_symlink(root), tree.path());
    ASSERT_EQ(common::split_target_view(root + "/tmp/quenlo/rec.jfr.gz"),
              std::make_pair(static_cast<int>(target.pid()), std::string("/tmp/quenlo/rec.jfr.gz")));

    auto client = client_for(server);
    EXPECT_TRUE(client.upload_file_to_oss(root + "/tmp/quenlo/rec.jfr.gz"));
    EXPECT_FALSE(client.upload_file_to_oss(root + "/tmp/quenlo/link.jfr.gz"));
    EXPECT_FALSE(client.upload_file_to_oss(root + "/tmp/evil/secret.txt"));
    // The single key proves that neither link led to an upload, beyond the false results above.
    EXPECT_EQ(server.keys(BUCKET), std::vector<std::string>{"app-mem-profiling/task-1/rec.jfr.gz"});
    EXPECT_EQ(server.object(BUCKET, "app-mem-profiling/task-1/rec.jfr.gz"), "inside");
}

}  // namespace
