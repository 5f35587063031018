// Report pages in one headless Chromium: the real GC logs of the fixtures through the real
// teskel-gclog --html, and pages whose texts are hostile (class names, GC causes, paths with
// "</script>", quotes and control characters), which must show as text and run nothing.

#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/html_report.h"
#include "common/run_cmd.h"
#include "teskel/gc_log/gc_report_html.h"
#include "teskel/gc_log/log_parser.h"
#include "tests/html/browser_check.h"
#include "testing/support/test_support.h"
#include "vorlan/report/report_html.h"

using json = nlohmann::ordered_json;
using htmltest::figure;

namespace {

const std::string LOGS = std::string(QUENLO_SOURCE_DIR) + "/tests/gc_log/fixtures/gclogs/logs/";
// A unified G1 log with dates, a classic Serial log with uptimes, a Shenandoah log.
const std::vector<std::string> FIXTURES = {"gen_jdk25_g1_time.log", "tk_serial180.log", "gv_u_shenandoah_jdk17.txt"};

// Taken as markup, the end tag would close the surrounding script element and the next one would
// set window.pwned. The quotes try JSON and attribute quoting, the comment opener the special
// parsing rules inside script elements, and the control bytes JSON escaping.
const std::string HOSTILE = "</script><script>window.pwned=1</script> \"q\" 'a' <!-- \x01\x1b[2J";
// Gives "undefined" as long as the script inside HOSTILE has not run, and "number" once it has set
// window.pwned to 1.
const std::string PROBE = "typeof window.pwned";

// Filled in two steps: file and document when the page is written, result after the browser run.
// Until then result is null, which page() uses to notice a page that was not checked.
struct Page {
    std::string file;
    json document;  // what the page's figures must equal
    json result;    // what the browser saw
};

// Writes the pages and runs the browser once for the whole suite, then hands the results to the
// tests through page(). The shared state is static because GoogleTest creates a new fixture object
// for each test.
class Pages : public testing::Test {
public:
    static void SetUpTestSuite() {
        if (auto missing = htmltest::browser_missing()) {
            // The reason is stored here and the skip itself happens in SetUp, before each test.
            // work_ stays null on this path, which the delete in TearDownTestSuite accepts.
            skip_reason_ = new std::string(*missing);
            return;
        }
        work_ = new testsupport::TempDir("quenlo-html-browser");
        for (const auto& log : FIXTURES) {
            const std::string html = *work_ / (log + ".html");
            // One run of the tool gives both sides of the comparison: the page goes to the html
            // file, the JSON document to standard output.
            const auto run = common::run_cmd(
                std::vector<std::string>{TESKEL_GCLOG_BIN, "--analysis", "--html", html, LOGS + log}, 120);
            ASSERT_EQ(run.code, 0) << run.err;
            pages_[log] = {html, json::parse(run.out), json()};
        }
        write_hostile_gc_page();
        write_hostile_memory_page();

        std::vector<std::string> files;
        for (auto& [name, page] : pages_) files.push_back(page.file);
        const json results = htmltest::check_pages(files, work_->path(), PROBE);
        // Matched by file name, not by position: pages_ is ordered by its keys, so the hostile
        // pages come between or after the logs regardless of the order in which they were written.
        for (const auto& r : results)
            for (auto& [name, page] : pages_)
                if (r["file"] == page.file) page.result = r;
    }
    static void TearDownTestSuite() {
        delete work_;
        work_ = nullptr;
    }
    void SetUp() override {
        if (skip_reason_) GTEST_SKIP() << *skip_reason_;
    }

protected:
    static const Page& page(const std::string& name) {
        // An unknown name throws from at(), while a page without a result is recorded as a failure
        // and still returned.
        const Page& p = pages_.at(name);
        EXPECT_FALSE(p.result.is_null()) << name << " was not checked";
        return p;
    }

private:
    // Builds the report input directly, so that HOSTILE can stand in fields that a real log would
    // not fill with such text, such as the title, the strategy and the error message.
    static void write_hostile_gc_page() {
        gc_log::GcEvent e;
        e.gc_type = "young_gc";
        e.gc_cause = HOSTILE;
        std::string events;
        // Twenty events one second apart, with pauses from 1.5 to 1.5 + 19 = 20.5 ms. The test
        // expects exactly this count and maximum, so change them together.
        for (int i = 0; i < 20; ++i) {
            e.timestamp_ms = 1'765'000'000'000 + i * 1000;
            e.pause_ms = 1.5 + i;
            e.heap_before_mb = 100 + i;
            e.heap_after_mb = 20;
            e.heap_capacity_mb = 256;
            events += e.to_jsonl();
        }
        gc_log::GcReportInput in;
        in.title = HOSTILE;
        in.subtitle = "/tmp/" + HOSTILE;
        // The last line is no event and must be passed over: the page still has to count 20
        // pauses.
        in.events_text = events + "not an event\n";
        in.collector = "G1";
        // Braces decide the JSON type here: {"gc_log", HOSTILE} is an array of two strings,
        // {{"version", HOSTILE}} an object. One of the two local rules has hit set, which is the
        // "1" expected for rules_hit.
        in.run_document = {{"pid", 42},
                           {"strategy", HOSTILE},
                           {"channels", {"gc_log", HOSTILE}},
                           {"jvm", {{"version", HOSTILE}}},
                           {"gc_log", {{"path", "/var/log/" + HOSTILE}, {"format_hint", "unified"}}},
                           {"local_rules", {{{"id", "GC008"}, {"hit", true}, {"evidence", HOSTILE}},
                                            {{"id", "GC009"}, {"hit", false}, {"evidence", ""}}}},
                           {"errors", {{{"stage", "probe"}, {"message", HOSTILE}}}}};
        // A container's window: JVM metrics and cgroup series beside the events.
        for (int i = 0; i < 3; ++i) {
            // Three samples ten seconds apart, starting with the first event. The JVM series takes
            // t in milliseconds, the cgroup series divides it by 1000 to get seconds.
            const int64_t t = 1'765'000'000'000 + i * 10'000;
            in.jvm_metrics_text += json{{"timestamp_ms", t},
                                        {"heap_structured", {{"young_used_kb", 1000 * i}, {"young_committed_kb", 4000},
                                                             {"old_used_kb", 2000}, {"old_committed_kb", 8000},
                                                             {"metaspace_used_kb", 900}, {"metaspace_committed_kb", 1000}}},
                                        {"text", HOSTILE}}.dump() + "\n";
            in.os_metrics_text += json{{"t", t / 1000.0}, {"cpu_throttle_ms", 5.0 * i}, {"psi_memory_some", -1.0},
                                       {"cgroup_mem_used_bytes", (100 + i) << 20}}.dump() + "\n";
        }
        in.run_document["os_probe"] = {{"is_container", true}, {"cgroup_mem_limit", 256 << 20}};
        const std::string file = *work_ / "hostile_gc.html";
        common::write_html_report(file, gc_log::build_gc_report_html(in), false);
        pages_["hostile_gc"] = {file, in.run_document, json()};
    }

    static void write_hostile_memory_page() {
        vorlan::MemoryReport r;
        r.pid = 4242;
        // HOSTILE is a key as well as a value here, and again in the heap pools below, so names
        // have to be escaped just like values.
        r.flags = {{"UseG1GC", "true"}, {"MaxHeapSize", "268435456"}, {HOSTILE, HOSTILE}};
        r.jvm_memory = {{"heap", {{"used", 50 << 20}, {"total", 64 << 20}, {"max", 256 << 20},
                                  {HOSTILE, {{"used", 1}, {"total", 2}, {"max", 3}}}}},
                        {"jvmUsedTotal", 90 << 20}};
        // These sizes are in kB, while the parts of rss_memory below are in bytes. The page shows
        // bytes for both: 200 * 1024 kB must appear as 209715200.
        r.process = {.vm_rss_kb = 200 * 1024, .rss_anon_kb = 180 * 1024, .rss_file_kb = 20 * 1024};
        r.rss_memory = {{"JNIMemory", 30 << 20}, {"glibcCached", 5 << 20}, {"heap", 48 << 20},
                        {"nonheap", 40 << 20}, {"buffer_pool", 8 << 20}};
        r.heap_instances = {{"instanceData", {{{"className", HOSTILE}, {"instances", 7}, {"bytes", 700}}}}};
        r.class_loaders = {{{"classLoaderName", HOSTILE}, {"loadedCount", 3}, {"numberOfInstance", 1}}};
        vorlan::ReportContext context{.command_line = "java -Dx=" + HOSTILE,
                                      .executable = "/opt/" + HOSTILE + "/bin/java",
                                      .cgroup_limit = int64_t{512} << 20,
                                      .generated_at = 1'765'000'000};
        const std::string file = *work_ / "hostile_memory.html";
        common::write_html_report(file, vorlan::build_report_html(r, context), false);
        // Built from the same report as the page, so the test can compare the rss parts with it
        // instead of repeating their numbers.
        pages_["hostile_memory"] = {file, vorlan::build_report_document(r), json()};
    }

    static inline std::string* skip_reason_ = nullptr;
    static inline testsupport::TempDir* work_ = nullptr;
    static inline std::map<std::string, Page> pages_;
};

}  // namespace

// One test, so that one browser start serves every page.
TEST_F(Pages, FixtureLogsAndHostileTexts) {
    for (const auto& log : FIXTURES) {
        SCOPED_TRACE(log);
        const Page& p = page(log);
        htmltest::expect_sound_page(p.result, 3);  // pauses, heap, histogram
        const json& keys = p.result["keys"];
        const json& all = p.document["pauses"]["all"];
        // These comparisons have no tolerance, so a cell has to carry the unrounded number
        // somewhere in its text, in parentheses if the leading one is rounded.
        EXPECT_EQ(figure(keys["events"]), p.document["events"].get<double>());
        EXPECT_EQ(figure(keys["pauses.count"]), all["count"].get<double>());
        EXPECT_EQ(figure(keys["pauses.p99_ms"]), all["p99_ms"].get<double>());
        EXPECT_EQ(figure(keys["pauses.max_ms"]), all["max_ms"].get<double>());
        EXPECT_EQ(figure(keys["findings"]), static_cast<double>(p.document["findings"].size()));
    }

    // Hostile texts show as text and run nothing.
    for (const char* name : {"hostile_gc", "hostile_memory"}) {
        SCOPED_TRACE(name);
        const Page& p = page(name);
        // GC: pauses, heap, histogram, JVM metrics, CPU throttling, memory against the limit.
        htmltest::expect_sound_page(p.result, name == std::string("hostile_gc") ? 6 : 0);
        EXPECT_EQ(p.result["probe"], "undefined");
        // The three are the data, the chart library and the page script; a fourth would mean that
        // HOSTILE had been parsed as markup.
        EXPECT_EQ(p.result["script_elements"], 3);
        // The text itself is in the page (innerText drops nothing but the escape character's look).
        EXPECT_NE(p.result["text"].get<std::string>().find("</script><script>window.pwned=1</script>"),
                  std::string::npos);
        if (name == std::string("hostile_gc")) {
            EXPECT_NE(p.result["title"].get<std::string>().find("</script><script>"), std::string::npos);
        }
    }
    const json& gc = page("hostile_gc").result["keys"];
    // Compared in full, control characters included, where the check of the page text above looks
    // for the script part alone.
    EXPECT_EQ(gc["strategy"], HOSTILE);
    EXPECT_EQ(gc["rules_hit"], "1");
    EXPECT_EQ(figure(gc["pauses.count"]), 20);
    EXPECT_EQ(figure(gc["pauses.max_ms"]), 20.5);

    const Page& memory = page("hostile_memory");
    const json& keys = memory.result["keys"];
    EXPECT_EQ(keys["command_line"], "java -Dx=" + HOSTILE);
    for (auto& [part, value] : memory.document["rssMemory"].items())
        EXPECT_EQ(figure(keys["rss." + part]), value.get<double>()) << part;
    // The kB value of the report times 1024; the cgroup limit on the next line was already given
    // in bytes.
    EXPECT_EQ(figure(keys["vmrss"]), 200.0 * 1024 * 1024);
    EXPECT_EQ(figure(keys["cgroup_limit"]), 512.0 * 1024 * 1024);
}
