// teskel runs on a live JVM with its artefacts uploaded to the object storage stand-in:
// credentials from options or from the environment alone, a refused secret, and a debug-level run
// whose every output is searched for the credentials.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "common/logging.h"
#include "teskel/command_line.h"
#include "teskel/teskel_app.h"
#include "testing/oss_server/oss_standin.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using testsupport::ChildProcess;
using testsupport::OssStandin;
using testsupport::TempDir;
using testsupport::gunzip;
using testsupport::read_file;
namespace fs = std::filesystem;

namespace {

const std::string BUCKET = "diag-artifacts";
const std::string TASK = "task-live-0001";
const std::string SECRET = "liveSecretKey0123456789abcdefLIVE";
const std::string TOKEN = "CAISliveToken/with+plus=and/slash==";
const std::string REGION = "xx-region-1";
constexpr int WINDOW_SECONDS = 6;

// SetUp and TearDown clear these, so neither the shell nor an earlier test can supply a credential
// that a test means to pass as an option. A variable added to the environment test's map belongs
// here too, or its value would outlive that test.
const char* const OSS_VARIABLES[] = {"TARVIK_TESKEL_ACCESS_KEY_ID", "TARVIK_TESKEL_ACCESS_KEY_SECRET",
                                     "TARVIK_TESKEL_SECURITY_TOKEN", "TARVIK_TESKEL_ENDPOINT",
                                     "TARVIK_TESKEL_BUCKET",        "TARVIK_TESKEL_TASK_ID",
                                     "TARVIK_TESKEL_REGION"};

// The tests hand teskel these same constants, and read the key id back through server.settings(),
// so a run is refused only when a test alters a value on purpose.
OssStandin::Settings standin_settings() {
    OssStandin::Settings s;
    s.access_key_id = "STS.liveKeyId0001";
    s.access_key_secret = SECRET;
    s.security_token = TOKEN;
    s.region = REGION;
    return s;
}

// Loggers live as long as the process, so every test of it writes to this one directory.
const TempDir& log_dir() {
    static TempDir dir("teskel-upload-live-log");
    return dir;
}

class UploadLive : public testing::Test {
public:
    void SetUp() override {
        testsupport::make_tools_dir(dir / "work");
        ::setenv("TARVIK_WORK_PATH", (dir / "work").c_str(), 1);
        ::setenv("TARVIK_VORLAN_LOG_DIR", log_dir().path().c_str(), 1);
        ::setenv("TARVIK_VORLAN_LOG_LEVEL", "DEBUG", 1);
        for (const char* v : OSS_VARIABLES) ::unsetenv(v);
        const std::string log_path = dir / "gc.log";
        target.emplace(testsupport::start_sample_jvm({"-Xmx256m", "-XX:+UseG1GC", "-Xlog:gc*:file=" + log_path},
                                                     {"--churn", "--exit-after", "300"}));
        pid = std::to_string(target->pid());
    }
    void TearDown() override {
        for (const char* v : OSS_VARIABLES) ::unsetenv(v);
        // This directory is named after the JVM's pid and lies outside `dir`, so it has to be
        // removed separately.
        fs::remove_all("/tmp/quenlo/teskel/" + pid);
    }

    std::vector<std::string> credential_args(const std::string& secret) const {
        return {"--access-key-id", server.settings().access_key_id, "--access-key-secret", secret,
                "--security-token", TOKEN, "--endpoint", server.endpoint(), "--bucket", BUCKET,
                "--task-id", TASK, "--region", REGION};
    }

    // One run of teskel with a window of seconds; the exit status, the document in `doc`.
    int run(std::vector<std::string> args) {
        std::vector<std::string> all = {"-p", pid, "-j", dir / "result.json", "--store-path", dir / "store"};
        // The caller's options come last, which lets a test repeat an option already in its list,
        // as the gclog_only run does with --task-id.
        all.insert(all.end(), args.begin(), args.end());
        teskel::TeskelApp app(teskel::parse_command_line(all));
        int status = app.run(stdout_text, WINDOW_SECONDS);
        // Each run replaces `doc`, whereas stdout_text keeps growing over several runs. A missing
        // or malformed result file makes the parse throw, which fails the test.
        doc = json::parse(read_file(dir / "result.json"));
        return status;
    }

    std::string log_text() const { return read_file(log_dir() / "vorlan.log"); }

    // The object behind a key of the document, decompressed when the key says so.
    std::string stored(const std::string& key) const {
        auto data = server.object(BUCKET, key);
        // ASSERT_TRUE needs a function returning void, so a missing object is recorded as a
        // failure here and read as empty text.
        EXPECT_TRUE(data) << key;
        if (!data) return "";
        EXPECT_EQ(server.object_acl(BUCKET, key), "private") << key;
        return key.ends_with(".gz") ? gunzip(*data) : *data;
    }

    // The keys the document names must be exactly the stored objects, each private and holding
    // the local file's bytes (the metrics files only while they are kept).
    void check_uploads(bool kept) {
        const std::string events = "/tmp/quenlo/teskel/" + pid + "/gc_events.jsonl";
        std::vector<std::string> keys;
        ASSERT_TRUE(doc["gc_log"].is_object()) << doc.dump();
        EXPECT_EQ(doc["gc_log"]["oss_object_key"], "app-mem-profiling/" + TASK + "/gc_events.jsonl.gz");
        // The events file is compared even when `kept` is false: it stays on disk without
        // --keep-artifacts, unlike the metrics file.
        EXPECT_EQ(stored("app-mem-profiling/" + TASK + "/gc_events.jsonl.gz"), read_file(events));
        // The compressed copy exists just for the upload and must be gone afterwards, while the
        // plain file stays.
        EXPECT_FALSE(fs::exists(events + ".gz"));
        keys.push_back("app-mem-profiling/" + TASK + "/gc_events.jsonl.gz");
        // The analysis of the events goes with them; the document does not name its key.
        const std::string analysis = "/tmp/quenlo/teskel/" + pid + "/gc_analysis.json";
        EXPECT_EQ(stored("app-mem-profiling/" + TASK + "/gc_analysis.json.gz"), read_file(analysis));
        EXPECT_FALSE(fs::exists(analysis + ".gz"));
        keys.push_back("app-mem-profiling/" + TASK + "/gc_analysis.json.gz");

        const std::string metrics = dir / ("store/" + pid + "/jvm_metrics.jsonl");
        const std::string metrics_key = "app-mem-profiling/" + TASK + "/jvm_metrics.jsonl.gz";
        EXPECT_EQ(doc["jvm_metrics_oss_key"], metrics_key);
        // This relies on ordered_json, which keeps the document's own key order; plain json would
        // sort the keys. It must also stay ahead of the jfr and os_metrics_oss_key lookups below,
        // because operator[] on a non-const document appends a missing key as null and would
        // change which key is last.
        EXPECT_EQ(doc.back(), metrics_key) << "jvm_metrics_oss_key is the document's last key";
        std::string metrics_text = stored(metrics_key);
        EXPECT_NE(metrics_text.find("\"timestamp_ms\""), std::string::npos);
        if (kept) {
            EXPECT_EQ(metrics_text, read_file(metrics));
        }
        EXPECT_FALSE(fs::exists(metrics + ".gz"));
        keys.push_back(metrics_key);

        // A JDK 17 records beside its GC log.
        ASSERT_TRUE(doc["jfr"].is_object() && doc["jfr"]["host_file_path"].is_string()) << doc["jfr"].dump();
        {
            const std::string host_path = doc["jfr"]["host_file_path"];
            // The recording is stored under its own file name with no .gz added: a host path
            // ending in /a.jfr gives app-mem-profiling/task-live-0001/a.jfr. stored() therefore
            // returns its bytes without decompressing them.
            const std::string key = "app-mem-profiling/" + TASK + "/" + fs::path(host_path).filename().string();
            EXPECT_EQ(doc["jfr"]["oss_object_key"], key);
            std::string recording = stored(key);
            EXPECT_GT(recording.size(), 0u);
            if (kept) {
                EXPECT_EQ(recording, read_file(host_path));
            }
            keys.push_back(key);
        }
        const std::string os_metrics = dir / ("store/" + pid + "/os_metrics.jsonl");
        // The series exists only in a container; whatever was written is uploaded.
        if (kept) {
            EXPECT_EQ(!doc["os_metrics_oss_key"].is_null(), fs::exists(os_metrics)) << doc.dump();
        }
        // An absent key and a null one look the same here, since the lookup yields null for both.
        if (!doc["os_metrics_oss_key"].is_null()) {
            EXPECT_EQ(doc["os_metrics_oss_key"], "app-mem-profiling/" + TASK + "/os_metrics.jsonl.gz");
            std::string text = stored(doc["os_metrics_oss_key"]);
            if (kept) {
                EXPECT_EQ(text, read_file(os_metrics));
            }
            keys.push_back(doc["os_metrics_oss_key"]);
        }
        // Whole lists are compared, so a stray object fails as surely as a missing one. For the
        // same reason this check has to run before a test uploads under a second task id.
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(server.keys(BUCKET), keys);
    }

    TempDir dir{"teskel-upload-live"};
    OssStandin server{standin_settings()};
    // Members are destroyed in reverse order, so the JVM handle goes before `dir`, which holds the
    // GC log the JVM writes.
    std::optional<ChildProcess> target;
    std::string pid;
    std::ostringstream stdout_text;
    json doc;
};

TEST_F(UploadLive, CredentialsFromOptions) {
    ASSERT_EQ(run([&] {
                  auto args = credential_args(SECRET);
                  args.push_back("--keep-artifacts");
                  return args;
              }()),
              0);
    // Errors from other stages are tolerated; just the upload stage has to be free of them.
    for (const auto& e : doc["errors"]) EXPECT_NE(e["stage"], "oss_uploader") << e.dump();
    check_uploads(true);

    // gclog_only reads the log without attaching: only the events file can go.
    auto args = credential_args(SECRET);
    // --task-id now appears twice, and the keys expected below show that the later value wins.
    args.insert(args.end(), {"--mode", "gclog_only", "--task-id", "task-gclog-only"});
    ASSERT_EQ(run(args), 0);
    EXPECT_EQ(doc["gc_log"]["oss_object_key"], "app-mem-profiling/task-gclog-only/gc_events.jsonl.gz");
    EXPECT_FALSE(doc.contains("jvm_metrics_oss_key"));
    EXPECT_EQ(stored("app-mem-profiling/task-gclog-only/gc_events.jsonl.gz"),
              read_file("/tmp/quenlo/teskel/" + pid + "/gc_events.jsonl"));
}

// Environment variables alone, a debug-level log, and nothing of the secret, the token or the
// Authorization value in the log, the console, the document or any file the run left.
TEST_F(UploadLive, CredentialsFromEnvironmentOnlyAndNoneLeaks) {
    const std::map<std::string, std::string> env = {
        {"TARVIK_TESKEL_ACCESS_KEY_ID", server.settings().access_key_id},
        {"TARVIK_TESKEL_ACCESS_KEY_SECRET", SECRET},
        {"TARVIK_TESKEL_SECURITY_TOKEN", TOKEN},
        {"TARVIK_TESKEL_ENDPOINT", server.endpoint()},
        {"TARVIK_TESKEL_BUCKET", BUCKET},
        {"TARVIK_TESKEL_TASK_ID", TASK},
        {"TARVIK_TESKEL_REGION", REGION}};
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    testing::internal::CaptureStderr();
    int status = run({});
    // The capture ends before the first ASSERT, so an early return cannot leave stderr redirected.
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_EQ(status, 0);
    check_uploads(false);
    EXPECT_FALSE(fs::exists(dir / ("store/" + pid + "/jvm_metrics.jsonl"))) << "not cleaned up";

    // Returns the string that was found, or an empty one, so a failed comparison shows what
    // leaked. The last two strings are parts of the Authorization value, which can appear without
    // the secret or the token.
    auto leak_in = [](const std::string& text) -> std::string {
        for (const std::string& needle : {SECRET, TOKEN, std::string("Signature="), std::string("OSS4-HMAC-SHA256")})
            if (text.find(needle) != std::string::npos) return needle;
        return "";
    };
    std::vector<std::string> files;
    for (const std::string& root : {dir.path(), log_dir().path(), "/tmp/quenlo/teskel/" + pid}) {
        // The iterator throws if a root does not exist, so a directory the run failed to create
        // fails the test instead of being passed over.
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file() && e.path().parent_path() != dir / "work/tools/java_packages") files.push_back(e.path());
    }
    // This and the next check keep the search from passing on nothing: the log must be among the
    // files, and must hold debug-level upload lines.
    ASSERT_NE(std::find(files.begin(), files.end(), log_dir() / "vorlan.log"), files.end());
    EXPECT_NE(log_text().find("DEBUG - OSS PUT"), std::string::npos);
    for (const auto& f : files) EXPECT_EQ(leak_in(read_file(f)), "") << f;
    EXPECT_EQ(leak_in(console), "");
    EXPECT_EQ(leak_in(stdout_text.str()), "");
    EXPECT_EQ(leak_in(doc.dump()), "");

    // The search finds a planted leak.
    common::get_logger("teskel")->debug("planted {}", TOKEN);
    EXPECT_EQ(leak_in(log_text()), TOKEN);
}

TEST_F(UploadLive, WrongSecretLeavesNoKeysAndTheRunSucceeds) {
    // The exit status is still 0: a refused upload costs the object keys, not the run.
    ASSERT_EQ(run(credential_args("wrong" + SECRET)), 0);
    ASSERT_TRUE(doc["gc_log"].is_object());
    EXPECT_TRUE(doc["gc_log"]["oss_object_key"].is_null());
    ASSERT_TRUE(doc["jfr"].is_object()) << doc.dump();
    EXPECT_TRUE(doc["jfr"]["oss_object_key"].is_null());
    EXPECT_TRUE(doc["os_metrics_oss_key"].is_null());
    // contains() is needed because operator[] would add the key. After a refusal this key is
    // absent, while those inside gc_log and jfr are null.
    EXPECT_FALSE(doc.contains("jvm_metrics_oss_key"));
    EXPECT_TRUE(server.keys(BUCKET).empty());
    EXPECT_FALSE(fs::exists("/tmp/quenlo/teskel/" + pid + "/gc_events.jsonl.gz")) << "the refused copy was left";
    EXPECT_NE(log_text().find("Failed to upload file to oss: HTTP 403 SignatureDoesNotMatch"), std::string::npos);
    EXPECT_NE(log_text().find("oss_uploader: upload failed for /tmp/quenlo/teskel/" + pid + "/gc_events.jsonl.gz"),
              std::string::npos);
}

}  // namespace
