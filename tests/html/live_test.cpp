// The three --html outputs on live JDK 17 JVMs, checked in one headless Chromium: vorlan -g on a
// G1 JVM with NMT and on a ZGC JVM (one generation), teskel's collect flow (with its JVM metrics
// series) and its gclog_only run through the real program. Each page shows the figures of the
// document written beside it.

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/run_cmd.h"
#include "teskel/gc_collector.h"
#include "teskel/options.h"
#include "teskel/teskel_app.h"
#include "tests/html/browser_check.h"
#include "testing/support/test_support.h"

using json = nlohmann::ordered_json;
using htmltest::figure;
using namespace testsupport;
namespace fs = std::filesystem;

namespace {

json read_json(const std::string& path) { return json::parse(read_file(path)); }

common::CmdResult run_tool(const std::string& program, std::vector<std::string> args) {
    args.insert(args.begin(), program);
    return common::run_cmd(args, 180);
}

// The vorlan page shows the document's attribution, VmRSS and collector.
void expect_memory_figures(const json& page, const json& doc, const std::string& collector) {
    const json& keys = page["keys"];
    ASSERT_TRUE(doc["rssMemory"].is_object());
    for (auto& [part, value] : doc["rssMemory"].items())
        EXPECT_EQ(figure(keys["rss." + part]), value.get<double>()) << part;
    EXPECT_EQ(figure(keys["vmrss"]), doc["processMemory"]["rssTotal"].get<double>() * 1024);
    EXPECT_EQ(figure(keys["rss_total"]), doc["processMemory"]["rssTotal"].get<double>());
    EXPECT_EQ(keys["collector"], collector);
    EXPECT_EQ(keys["pid"], std::to_string(doc["pid"].get<int>()));
}

// The teskel page shows the scrape's counts and longest pause and the rules that hit.
void expect_gc_figures(const json& page, const json& doc) {
    const json& keys = page["keys"];
    const json& parsed = doc["gc_log"]["local_parsed"];
    ASSERT_TRUE(parsed.is_object()) << doc.dump();
    EXPECT_EQ(figure(keys["events"]), parsed["gc_events_count"].get<double>());
    EXPECT_EQ(figure(keys["pauses.max_ms"]), parsed["max_pause_ms"].get<double>());
    int hit = 0;
    for (const auto& r : doc["local_rules"]) hit += r["hit"] == true;
    EXPECT_EQ(figure(keys["rules_hit"]), hit);
    EXPECT_EQ(keys["strategy"], doc["strategy"]);
}

}  // namespace

TEST(HtmlLive, PagesOfRunningJvms) {
    if (auto missing = htmltest::browser_missing()) GTEST_SKIP() << *missing;
    if (!fs::exists(std::string(QUENLO_BINARY_DIR) + "/testing/arthas_agent/arthas-agent.jar"))
        GTEST_SKIP() << "stand-in agent not built";
    TempDir work("quenlo-html-live");
    make_tools_dir(work.path(), /*agent=*/true,
                   "arthas.httpPort=" + std::to_string(free_port()) +
                       "\narthas.telnetPort=" + std::to_string(free_port()) + "\narthas.ip=127.0.0.1\n");
    ::setenv("TARVIK_WORK_PATH", work.path().c_str(), 1);
    ::setenv("TARVIK_VORLAN_LOG_DIR", (work / "log").c_str(), 1);

    auto g1 = start_sample_jvm({"-XX:+UseG1GC", "-Xmx256m", "-XX:NativeMemoryTracking=detail",
                                "-Xlog:gc*:file=" + work / "gc-%p.log", "-Duser.home=" + work.path()},
                               {"--churn", "--heap-mb", "32", "--exit-after", "300"});
    auto zgc = start_sample_jvm({"-XX:+UseZGC", "-Xmx256m", "-Duser.home=" + work.path()},
                                {"--heap-mb", "32", "--exit-after", "300"});
    const std::string g1_pid = std::to_string(g1.pid());
    RemovedAtEnd g1_store("/tmp/quenlo/teskel/" + g1_pid);
    const std::string log_path = work / ("gc-" + g1_pid + ".log");
    ASSERT_TRUE(wait_until([&] { return read_file(log_path).find(") Pause Young") != std::string::npos; }))
        << "no collection reached the log";

    // teskel's collect flow, as the program runs it, with a window of seconds.
    teskel::Options options;
    options.pid = g1.pid();
    options.store_path = work / "store";
    options.html = work / "collect.html";
    teskel::GCCollector collector(g1.pid(), options);
    const json collect_doc = collector.run(11);
    teskel::write_html_report(options.html, g1.pid(), collect_doc, collector.report_series());

    auto run = run_tool(TESKEL_BIN, {"-p", g1_pid, "--mode", "gclog_only", "--store-path", work / "store2", "-j",
                                     work / "gclog_only.json", "--html", work / "gclog_only.html"});
    ASSERT_EQ(run.code, 0) << run.err;
    run = run_tool(VORLAN_BIN, {"-p", g1_pid, "-g", "-j", work / "g1.json", "--html", work / "g1.html"});
    ASSERT_EQ(run.code, 0) << run.err;
    run = run_tool(VORLAN_BIN,
                   {"-p", std::to_string(zgc.pid()), "-g", "-j", work / "zgc.json", "--html", work / "zgc.html"});
    ASSERT_EQ(run.code, 0) << run.err;

    const json pages = htmltest::check_pages(
        {work / "g1.html", work / "zgc.html", work / "collect.html", work / "gclog_only.html"}, work.path());
    ASSERT_EQ(pages.size(), 4u);
    {
        SCOPED_TRACE("vorlan, G1 with NMT");
        htmltest::expect_sound_page(pages[0], 1);  // NMT committed beside resident
        expect_memory_figures(pages[0], read_json(work / "g1.json"), "G1");
    }
    {
        SCOPED_TRACE("vorlan, ZGC");
        htmltest::expect_sound_page(pages[1], 0);
        expect_memory_figures(pages[1], read_json(work / "zgc.json"), "ZGC");
    }
    {
        SCOPED_TRACE("teskel collect");
        htmltest::expect_sound_page(pages[2], 4);  // pauses, heap, histogram, JVM metrics
        expect_gc_figures(pages[2], collect_doc);
        EXPECT_EQ(pages[2]["keys"]["pid"], g1_pid);
    }
    {
        SCOPED_TRACE("teskel gclog_only");
        htmltest::expect_sound_page(pages[3], 3);
        expect_gc_figures(pages[3], read_json(work / "gclog_only.json"));
    }
}
