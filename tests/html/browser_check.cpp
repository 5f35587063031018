/*
 * Runs a Node script that loads report pages in a browser, and turns what it prints into test
 * expectations. browser_missing should be asked first, because check_pages records a test failure
 * when the script cannot run. The JSON array from check_pages holds the objects that
 * expect_sound_page examines one at a time, and figure reads numbers out of the page texts.
 */
#include "tests/html/browser_check.h"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/run_cmd.h"

namespace htmltest {
namespace {

const std::string HARNESS_DIR = std::string(QUENLO_SOURCE_DIR) + "/testing/browser";
const std::string CHROMIUM = "/usr/bin/chromium";

}  // namespace

std::optional<std::string> browser_missing() {
    namespace fs = std::filesystem;
    if (!fs::exists(CHROMIUM)) return "chromium is not installed (scripts/install-deps.sh)";
    if (!fs::exists(HARNESS_DIR + "/node_modules/playwright-core"))
        return "playwright-core is not installed (scripts/install-web-deps.sh)";
    if (common::run_cmd(std::vector<std::string>{"node", "--version"}, 30).code != 0) return "node is not installed";
    return std::nullopt;
}

json check_pages(const std::vector<std::string>& files, const std::string& work, const std::string& probe) {
    std::filesystem::create_directories(work + "/shots");
    std::vector<std::string> argv = {"node",           HARNESS_DIR + "/check_reports.js",
                                     "--user-data-dir", work + "/chromium-profile",
                                     "--screenshots",   work + "/shots"};
    if (!probe.empty()) {
        argv.push_back("--probe");
        argv.push_back(probe);
    }
    argv.insert(argv.end(), files.begin(), files.end());
    const auto run = common::run_cmd(argv, 240);
    EXPECT_EQ(run.code, 0) << run.err;
    if (run.code != 0) return json::array();
    // With exceptions off, unreadable output becomes a discarded value, which fails the array
    // check below instead of throwing.
    json results = json::parse(run.out, nullptr, false);
    EXPECT_TRUE(results.is_array()) << run.out;
    return results.is_array() ? results : json::array();
}

void expect_sound_page(const json& r, int charts) {
    const std::string file = r.value("file", std::string());
    EXPECT_EQ(r["console_errors"], json::array()) << file;
    EXPECT_EQ(r["page_errors"], json::array()) << file;
    EXPECT_EQ(r["requests"], json::array()) << file;
    EXPECT_EQ(r["charts"], charts) << file;
    EXPECT_EQ(r["drawn"], charts) << file;
    // Each chart's canvas holds a picture: axes, grid and the series are thousands of pixels.
    for (const auto& ink : r["canvas_ink"]) EXPECT_GT(ink.get<int>(), 2000) << file;
    struct stat st {};
    // Fatal, unlike the checks above, because st_size means nothing when stat fails.
    ASSERT_EQ(::stat(r["screenshot"].get<std::string>().c_str(), &st), 0) << file;
    EXPECT_GT(st.st_size, 20000) << file << ": blank screenshot";
}

double figure(const std::string& text) {
    // The last parenthesis counts, and stod stops at the first character that does not belong to a
    // number: "1.5 MB (1572864 bytes)" gives 1572864. A text without a leading number there makes
    // stod throw.
    const size_t open = text.rfind('(');
    const std::string number = open != std::string::npos ? text.substr(open + 1) : text;
    return std::stod(number);
}

}  // namespace htmltest
