/*
 * Runs uploads against an OSS test server and checks the returned key, the stored bytes, the log
 * lines and what remains on disk. Each table case gets its own server and directory, takes working
 * credentials from that server and then spoils or changes what the case is about. The log file is
 * shared by the whole process, so a case looks only at the part written during its own call.
 * Separate tests examine the gzip copy byte by byte and unpack the archive made from rotated logs.
 */
#include "teskel/artefact_upload.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/run_cmd.h"
#include "testing/oss_server/oss_standin.h"
#include "testing/support/test_support.h"

using testsupport::OssStandin;
using testsupport::TempDir;
using testsupport::gunzip;
using testsupport::read_file;
using testsupport::write_file;
namespace fs = std::filesystem;

namespace {

// A static inside the function is created on first use, so the directory exists by the time the
// global log_setup asks for its path.
const TempDir& log_dir() {
    static TempDir dir("teskel-upload-log");
    return dir;
}
// The global instance runs its constructor before main, so both variables are set before a test
// writes its first log line. The final argument 1 replaces values inherited from the environment.
struct LogSetup {
    LogSetup() {
        ::setenv("TARVIK_VORLAN_LOG_DIR", log_dir().path().c_str(), 1);
        ::setenv("TARVIK_VORLAN_LOG_LEVEL", "DEBUG", 1);
    }
} const log_setup;
// Gives empty text while no log file exists, so a position taken before the first line is simply
// 0.
std::string log_text() {
    std::string path = log_dir() / "vorlan.log";
    return fs::exists(path) ? read_file(path) : "";
}

const std::string BUCKET = "diag-artifacts";
const std::string TOKEN = "CAIStoken/with+plus==";

// Copies the credentials from the server itself, so an upload with unchanged options is accepted
// and each failing case has one deliberate cause.
teskel::Options settings_for(const OssStandin& s, const std::string& task = "task-0001") {
    teskel::Options o;
    o.access_key_id = common::Secret(s.settings().access_key_id);
    o.access_key_secret = common::Secret(s.settings().access_key_secret);
    o.security_token = common::Secret(s.settings().security_token);
    o.endpoint = s.endpoint();
    o.bucket = BUCKET;
    o.task_id = task;
    o.region = s.settings().region;
    return o;
}

OssStandin::Settings with_token(const std::string& region = "") {
    OssStandin::Settings st;
    st.security_token = TOKEN;
    st.region = region;
    return st;
}

// Numbered lines cut to exactly n bytes, so the last line may be incomplete. The exact length
// matters for the cases on both sides of 1 MiB.
std::string text_of_size(size_t n) {
    std::string s;
    s.reserve(n);
    for (size_t i = 0; s.size() < n; ++i) s += "{\"line\":" + std::to_string(i) + "}\n";
    s.resize(n);
    return s;
}

TEST(ArtefactUpload, Cases) {
    struct Case {
        std::string name;
        std::string file;         // relative to the case's directory; "" for an empty path
        std::string content;
        std::string kind;
        // Runs after the options are filled and before the upload. It gets the directory as well,
        // because the row with failing compression puts a non-empty directory at the name of the
        // copy, which a file cannot replace.
        std::function<void(teskel::Options&, const std::string& dir)> adjust;
        std::optional<gc_log::LogRotation> rotation;
        // Without a value, try_upload must return no key.
        std::optional<std::string> key;  // expected; the stored object is checked against the file
        bool stored_compressed = false;
        // Has to occur in the log written during the call; an empty text matches anything and so
        // checks nothing.
        std::string logged;
        bool regional_standin = false;
    };
    const std::string small = "{\"a\":1}\n{\"a\":2}\n";
    // The rotation is detected but its files are missing. The upload is then given up, and gc.log
    // itself is not sent in their place although it exists.
    gc_log::LogRotation none_exist;
    none_exist.detected = true;
    none_exist.rotating_paths = {"/nonexistent/gc.log.0", "/nonexistent/gc.log.1"};
    // Compression depends on the kind: a tiny events file is gzipped and a jfr recording is not,
    // while a gc_log goes as it is at 1048576 bytes and gzipped at 1048577. The first row has a
    // bad bucket name besides the empty task id, yet expects the skip message, so the credentials
    // check has to come first.
    const Case cases[] = {
        {"task id missing: no client", "gc_events.jsonl", small, "gc_events",
         [](auto& s, auto&) { s.task_id = ""; s.bucket = "Not A Bucket"; }, {}, std::nullopt, false,
         "INFO - oss_uploader: no OSS credentials, skip upload"},
        {"token missing", "gc_events.jsonl", small, "gc_events", [](auto& s, auto&) { s.security_token = {}; }, {},
         std::nullopt, false, "oss_uploader: no OSS credentials, skip upload"},
        {"events file gzipped", "gc_events.jsonl", small, "gc_events", nullptr, {},
         "app-mem-profiling/task-0001/gc_events.jsonl.gz", true,
         "INFO - oss_uploader: uploaded "},
        {"region missing: upload proceeds", "jvm_metrics.jsonl", small, "jvm_metrics",
         [](auto& s, auto&) { s.region = ""; }, {}, "app-mem-profiling/task-0001/jvm_metrics.jsonl.gz", true, ""},
        {"region derived from the endpoint", "rec.jfr", "JFR\x01\x02", "jfr",
         [](auto& s, auto&) {
             s.region = "";
             // Keeps the server's port, the part after the last colon, and puts a host name in
             // front that carries the region. With the region option empty, the name is the only
             // place to learn it from.
             s.endpoint = "http://oss-xx-region-1.localhost:" + s.endpoint.substr(s.endpoint.rfind(':') + 1);
         },
         {}, "app-mem-profiling/task-0001/rec.jfr", false, "", true},
        {"gc_log of exactly 1 MiB as is", "gc.log", text_of_size(1048576), "gc_log", nullptr, {},
         "app-mem-profiling/task-0001/gc.log", false, ""},
        {"gc_log one byte more compressed", "gc.log", text_of_size(1048577), "gc_log", nullptr, {},
         "app-mem-profiling/task-0001/gc.log.gz", true, ""},
        {"rotated paths none of which exist", "gc.log", small, "gc_log", nullptr, none_exist, std::nullopt, false,
         "WARNING - oss_uploader: no valid rotating log files found"},
        {"os metrics whose compression fails go as they are", "os_metrics.jsonl", small, "os_metrics",
         [](auto&, const std::string& dir) { fs::create_directories(dir + "/os_metrics.jsonl.gz/x"); }, {},
         "app-mem-profiling/task-0001/os_metrics.jsonl", false, "ERROR - oss_uploader: failed to gzip file "},
        {"os metrics gzipped", "os_metrics.jsonl", small, "os_metrics", nullptr, {},
         "app-mem-profiling/task-0001/os_metrics.jsonl.gz", true, ""},
        {"missing file", "absent.jsonl", "", "gc_events", nullptr, {}, std::nullopt, false,
         "WARNING - oss_uploader: file not found: "},
        {"empty path", "", "", "jfr", nullptr, {}, std::nullopt, false, "WARNING - oss_uploader: file not found: "},
        {"client cannot be created", "rec.jfr", "x", "jfr", [](auto& s, auto&) { s.endpoint = "ftp://host"; }, {},
         std::nullopt, false, "ERROR - oss_uploader: failed to create OSS client: invalid endpoint"},
        {"refused upload", "rec.jfr", "x", "jfr", [](auto& s, auto&) { s.access_key_secret = common::Secret("nope"); },
         {}, std::nullopt, false, "WARNING - oss_uploader: upload failed for "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OssStandin server(with_token(c.regional_standin ? "xx-region-1" : ""));
        TempDir dir;
        std::string path = c.file.empty() ? "" : dir / c.file;
        // A case with no content gets no file, which is how the rows for a missing file are made.
        if (!c.content.empty()) write_file(path, c.content);
        auto settings = settings_for(server);
        if (c.adjust) c.adjust(settings, dir.path());
        // Marks where the shared log ends now, so lines of earlier cases cannot satisfy this one.
        const size_t log_before = log_text().size();

        auto key = teskel::try_upload(path, settings, c.rotation, c.kind);

        EXPECT_EQ(key, c.key);
        std::string logged = log_text().substr(log_before);
        EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
        if (c.key) {
            EXPECT_EQ(server.keys(BUCKET), std::vector<std::string>{*c.key});
            auto stored = server.object(BUCKET, *c.key);
            ASSERT_TRUE(stored);
            EXPECT_EQ(c.stored_compressed ? gunzip(*stored) : *stored, c.content);
            EXPECT_EQ(server.object_acl(BUCKET, *c.key), "private");
        } else if (c.name != "refused upload") {
            // The refused upload is exempt because it is the server that turns it down. The other
            // cases without a key must stop before sending a request.
            EXPECT_EQ(server.request_count(), 0u);
        }
        // The row with failing compression is left out, since its own setup created the .gz name
        // as a directory.
        if (!path.empty() && c.name.find("compression fails") == std::string::npos) {
            EXPECT_FALSE(fs::exists(path + ".gz")) << "a compressed copy was left behind";
        }
        if (!c.content.empty()) {
            EXPECT_EQ(read_file(path), c.content) << "the source changed";
        }
    }
}

TEST(ArtefactUpload, GzipHeaderNamesTheFileAndTheTime) {
    TempDir dir;
    write_file(dir / "gc_events.jsonl", "{\"x\":1}\n");
    // The header holds whole seconds, so the time is bracketed by two readings and may equal
    // either of them.
    const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
    auto copy = teskel::gzip_file(dir / "gc_events.jsonl");
    const uint32_t after = static_cast<uint32_t>(std::time(nullptr));
    ASSERT_EQ(copy, dir / "gc_events.jsonl.gz");
    std::string gz = read_file(*copy);
    // The fixed gzip header takes 10 bytes, and the checks below index into it, so a shorter file
    // has to end the test here.
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    EXPECT_EQ(gz[2], 8);                      // deflate
    EXPECT_TRUE(gz[3] & 0x08);                // FNAME
    EXPECT_EQ(static_cast<unsigned char>(gz[8]), 2);  // XFL: maximum compression
    // The time is stored in bytes 4 to 7, lowest byte first. The top byte is widened to unsigned
    // before the shift by 24, which could otherwise run into the sign bit of an int.
    uint32_t mtime = static_cast<unsigned char>(gz[4]) | static_cast<unsigned char>(gz[5]) << 8 |
                     static_cast<unsigned char>(gz[6]) << 16 | static_cast<uint32_t>(static_cast<unsigned char>(gz[7])) << 24;
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, after);
    // The name follows the fixed header and ends with a zero byte, where the conversion from a C
    // string stops.
    EXPECT_EQ(std::string(gz.c_str() + 10), "gc_events.jsonl");
    EXPECT_EQ(gunzip(gz), "{\"x\":1}\n");
    EXPECT_EQ(fs::status(*copy).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A link planted at the copy's name is replaced, never written through.
    write_file(dir / "victim", "keep");
    fs::remove(*copy);
    // Points the copy's name at another file, so opening that name for writing in the ordinary way
    // would overwrite victim.
    fs::create_symlink(dir / "victim", *copy);
    ASSERT_TRUE(teskel::gzip_file(dir / "gc_events.jsonl"));
    EXPECT_EQ(read_file(dir / "victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(*copy));
}

TEST(ArtefactUpload, RotatedLogsTravelAsOneTarGzInListOrder) {
    OssStandin server(with_token());
    TempDir dir;
    write_file(dir / "a/gc.log.2", "third\n");
    write_file(dir / "b/gc.log.0", "first\n");
    write_file(dir / "gc.log.1", "second\n");
    write_file(dir / "gc.log", "current\n");
    gc_log::LogRotation rotation;
    rotation.detected = true;
    rotation.rotation_type = "numbered";
    // The paths are neither in numeric order nor in one directory, and one does not exist. The
    // archive must keep this order and pass over the missing file.
    rotation.rotating_paths = {dir / "a/gc.log.2", dir / "missing.log", dir / "b/gc.log.0", dir / "gc.log.1"};

    // The rotation decides here, although the kind is gc_events and gc.log exists. The current log
    // is not in the list, so it does not travel.
    auto key = teskel::try_upload(dir / "gc.log", settings_for(server), rotation, "gc_events");
    ASSERT_EQ(key, "app-mem-profiling/task-0001/teskel_rotating_logs.tar.gz");
    EXPECT_FALSE(fs::exists(teskel::ROTATING_LOGS_ARCHIVE));
    auto stored = server.object(BUCKET, *key);
    ASSERT_TRUE(stored);
    std::string tar = gunzip(*stored);
    ASSERT_GT(tar.size(), 265u);
    // The magic stands at offset 257 of the first header. The length 8 is given because the text
    // ends in a zero byte, which a plain literal would lose.
    EXPECT_EQ(tar.substr(257, 8), std::string("ustar  \0", 8));  // GNU format

    write_file(dir / "out.tar.gz", *stored);
    auto listing = common::run_cmd({"tar", "-tvzf", dir / "out.tar.gz"});
    ASSERT_EQ(listing.code, 0) << listing.err;
    std::vector<std::string> names;
    // The name is the last column of the verbose listing, which works because these names contain
    // no blanks.
    for (auto line : common::split_lines(listing.out)) names.push_back(std::string(common::split_fields(line).back()));
    // Entries carry bare file names: a/gc.log.2 is stored as gc.log.2, without its directory.
    EXPECT_EQ(names, (std::vector<std::string>{"gc.log.2", "gc.log.0", "gc.log.1"}));
    auto extracted = common::run_cmd({"tar", "-xzOf", dir / "out.tar.gz", "gc.log.0"});
    // The file ends in a newline but the expected text does not, so this relies on run_cmd
    // dropping the trailing newline of the output.
    EXPECT_EQ(extracted.out, "first");
}

}  // namespace
