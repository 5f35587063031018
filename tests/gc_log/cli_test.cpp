// Runs teskel-gclog over the real log corpus and compares with the expected records.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/run_cmd.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::TempDir;

namespace {

// The corpus kept with the tests (its SOURCES.md names where each log comes from).
std::optional<std::string> corpus_dir() {
    const std::string dir = std::string(QUENLO_SOURCE_DIR) + "/tests/gc_log/fixtures/gclogs";
    // Tests for the manifest and not just the directory. The canonical path is absolute, so it
    // still holds in the test that runs the tool from another directory.
    if (fs::exists(dir + "/manifest.json")) return fs::canonical(dir).string();
    return std::nullopt;
}

// A file that cannot be opened gives an empty string and no error, so callers check for existence
// themselves or let the JSON parser fail.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The search goes on after the inserted text, so a replacement that contains the searched text
// cannot loop. from must not be empty.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
    for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

// Integers exactly, reals to 1e-6 relative with the corpus's allowance of 0.001 at rounding ties,
// uptime-derived timestamps within 1 ms.
void expect_close(const json& got, const json& want, const std::string& where, bool timestamp = false) {
    // One real number on either side is enough for this branch, so 10 and 10.0 match. The
    // allowance grows with the value: for 2000 it is 0.002 + 0.0011 = 0.0031.
    if (want.is_number_float() || got.is_number_float()) {
        ASSERT_TRUE(got.is_number()) << where;
        double g = got.get<double>(), w = want.get<double>();
        EXPECT_LE(std::fabs(g - w), 1e-6 * std::max(1.0, std::fabs(w)) + 0.0011) << where;
    } else if (want.is_object()) {
        ASSERT_TRUE(got.is_object()) << where;
        std::vector<std::string> gk, wk;
        for (auto& [k, v] : got.items()) gk.push_back(k);
        for (auto& [k, v] : want.items()) wk.push_back(k);
        // The key sets must match exactly, so an extra field fails as well as a missing one;
        // nlohmann's json keeps keys sorted, so their order in the text is irrelevant. Being
        // fatal, this check also guards got[k] below, which must not be used with a missing key on
        // a const object.
        ASSERT_EQ(gk, wk) << where;
        for (auto& [k, v] : want.items()) expect_close(got[k], v, where + "." + k, k == "timestamp_ms");
    } else if (want.is_array()) {
        ASSERT_EQ(got.size(), want.size()) << where;
        for (size_t i = 0; i < want.size(); ++i) expect_close(got[i], want[i], where + "[" + std::to_string(i) + "]");
    } else if (timestamp && want.is_number_integer()) {
        EXPECT_LE(std::llabs(got.get<int64_t>() - want.get<int64_t>()), 1) << where;
    } else {
        EXPECT_EQ(got, want) << where;
    }
}

}  // namespace

TEST(TeskelGclog, RealLogsGiveTheExpectedRecordsAndEventFiles) {
    auto corpus = corpus_dir();
    ASSERT_TRUE(corpus) << "GC log corpus missing from tests/gc_log/fixtures";
    json manifest = json::parse(slurp(*corpus + "/manifest.json"));
    const std::string data = *corpus + "/" + manifest["data_dir"].get<std::string>();
    for (const auto& c : manifest["cases"]) {
        const std::string name = c["name"];
        // Every log runs with both windows, and each has expected files of its own, such as
        // name.w5.scrape.json.
        for (int window : {1440, 5}) {
            SCOPED_TRACE(name + " window " + std::to_string(window));
            // A new store for each run, so events written by one run cannot show up in the next.
            TempDir store("gclog-cli");
            auto r = common::run_cmd({TESKEL_GCLOG_BIN, "--window", std::to_string(window), "--store-path", store.path(),
                                      data + "/" + c["log"].get<std::string>()},
                                     60);
            ASSERT_EQ(r.code, 0) << r.err;
            const std::string base = *corpus + "/golden/" + name + ".w" + std::to_string(window);
            std::string expected = slurp(base + ".scrape.json");
            // The record contains paths that depend on the checkout and the temporary store, so
            // the expected files hold placeholders that are filled in before parsing.
            replace_all(expected, "$DATA", data);
            replace_all(expected, "$STORE", store.path());
            expect_close(json::parse(r.out), json::parse(expected), name);

            const std::string events = store / "gc_events.jsonl";
            // An expected events file that does not exist is a statement too: the tool must not
            // have written one.
            if (!fs::exists(base + ".events.jsonl")) {
                EXPECT_FALSE(fs::exists(events));
                continue;
            }
            std::istringstream want(slurp(base + ".events.jsonl")), got(slurp(events));
            std::string w, g;
            size_t n = 0;
            while (std::getline(want, w)) {
                ASSERT_TRUE(std::getline(got, g)) << "missing event line " << n;
                // Equal lines are not parsed; only a line that differs goes through the comparison
                // with tolerances.
                if (w != g) expect_close(json::parse(g), json::parse(w), "event " + std::to_string(n));
                ++n;
            }
            // The loop ends with the expected lines, so surplus output would go unnoticed without
            // this.
            EXPECT_FALSE(std::getline(got, g)) << "extra event line: " << g;
        }
    }
}

TEST(TeskelGclog, UsageErrorsAndOutputForm) {
    // A usage error exits with 2, which keeps it apart from a run that fails, which exits with 1
    // at the end of this test.
    EXPECT_EQ(common::run_cmd(std::vector<std::string>{TESKEL_GCLOG_BIN}, 30).code, 2);
    EXPECT_EQ(common::run_cmd({TESKEL_GCLOG_BIN, "--window", "abc", "x.log"}, 30).code, 2);
    EXPECT_EQ(common::run_cmd({TESKEL_GCLOG_BIN, "--bogus", "x.log"}, 30).code, 2);
    EXPECT_EQ(common::run_cmd(std::vector<std::string>{TESKEL_GCLOG_BIN, "--help"}, 30).code, 0);

    // 2-space indentation, non-ASCII written as is; a missing file is a record, not a failure
    TempDir dir("gclog-cli");
    auto r = common::run_cmd({TESKEL_GCLOG_BIN, "--store-path", dir / "store", dir / "journal-\xC3\xA9t\xC3\xA9.log"}, 30);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\n  \"path\": \"" + dir.path() + "/journal-\xC3\xA9t\xC3\xA9.log\""), std::string::npos) << r.out;
    EXPECT_EQ(json::parse(r.out)["log_quality"]["issues"][0], "GC log file not found");

    // the store directory defaults to /tmp/quenlo/teskel/<pid>; --keep-artifacts keeps the cut log
    testsupport::write_file(dir / "gc.log", "[0.5s][info][gc] GC(0) Pause Full (System.gc()) 9M->1M(9M) 10.0ms\n");
    // Far above the highest pid Linux hands out (4194304), so the directory cannot belong to a
    // running process.
    const std::string pid = "2147480001";
    testsupport::RemovedAtEnd store("/tmp/quenlo/teskel/" + pid);
    r = common::run_cmd({TESKEL_GCLOG_BIN, "--pid", pid, "--keep-artifacts", dir / "gc.log"}, 30);
    ASSERT_EQ(r.code, 0) << r.err;
    json j = json::parse(r.out);
    EXPECT_EQ(j["gc_events_file_path"], "/tmp/quenlo/teskel/" + pid + "/gc_events.jsonl");
    EXPECT_EQ(j["local_file_path"], "/tmp/quenlo/teskel/" + pid + "/gc_log_truncated.log");
    EXPECT_EQ(j["local_parsed"]["full_gc_count"], 1);

    // a store directory that cannot be made is a failure with a message
    r = common::run_cmd({TESKEL_GCLOG_BIN, "--store-path", dir / "gc.log/sub", dir / "gc.log"}, 30);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("teskel-gclog: "), std::string::npos);
}

// A bare file name is a file of the current directory, rotated siblings included; numbers are
// decimal.
TEST(GcLogCli, BareFileNameFindsItsRotatedFilesAndNumbersAreDecimal) {
    auto corpus = corpus_dir();
    ASSERT_TRUE(corpus);
    TempDir dir("gclog-cli");
    for (const char* f : {"gc.log", "gc.log.0"})
        fs::copy_file(*corpus + "/logs/rot_small/" + f, dir / f);
    auto run = [&](std::vector<std::string> args) {
        // A bare name only means something relative to the current directory, so the tool is
        // started through a shell after a cd. The arguments are put in single quotes and must not
        // contain one.
        std::string cmd = "cd '" + dir.path() + "' && '" + TESKEL_GCLOG_BIN + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        return common::run_cmd({"sh", "-c", cmd}, 60);
    };
    auto bare = run({"--store-path", dir / "store1", "gc.log"});
    auto dotted = run({"--store-path", dir / "store2", "./gc.log"});
    ASSERT_EQ(bare.code, 0) << bare.err;
    ASSERT_EQ(dotted.code, 0) << dotted.err;
    json b = json::parse(bare.out), d = json::parse(dotted.out);
    // The path is reported as it was given, while the rotated files have to be the same list for
    // gc.log and ./gc.log.
    EXPECT_EQ(b["path"], "gc.log");
    EXPECT_TRUE(b["log_rotation"]["detected"]);
    EXPECT_EQ(b["log_rotation"]["rotating_paths"], d["log_rotation"]["rotating_paths"]);
    EXPECT_EQ(b["local_parsed"]["gc_events_count"], d["local_parsed"]["gc_events_count"]);

    // With C's prefix rules 09 would be read as octal and stop at the 9, leaving 0. Read as
    // decimal it is 9, so its result must equal that of the next run.
    auto octal_looking = run({"--store-path", dir / "store3", "--window", "09", "gc.log"});
    auto ten = run({"--store-path", dir / "store4", "--window", "9", "gc.log"});
    ASSERT_EQ(octal_looking.code, 0) << octal_looking.err;
    EXPECT_EQ(json::parse(octal_looking.out)["local_parsed"], json::parse(ten.out)["local_parsed"]);
    // Neither is a plain decimal number; reading only the leading digits would quietly give
    // windows of 0 and 5.
    for (const char* bad : {"0x10", "5m"}) EXPECT_EQ(run({"--window", bad, "gc.log"}).code, 2) << bad;
    EXPECT_EQ(run({"--pid", "0x1", "gc.log"}).code, 2);
}
