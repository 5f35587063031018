// Reports taken from live JVMs through jattach, parsed, correlated and printed by vorlan-nmt.
#include <gtest/gtest.h>


#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <nlohmann/json.hpp>

#include "common/proc_utils.h"
#include "common/run_cmd.h"
#include "testing/support/test_support.h"
#include "vorlan/nmt/nmt_report.h"

using namespace nmt;
using namespace std::chrono_literals;

namespace {

// Keeps the process with its report because the resident sizes are read from its smaps afterwards:
// it has to be running still at that point.
struct Jvm {
    testsupport::ChildProcess process;
    std::string report;
};

Jvm start_with_nmt(const std::string& java, const std::string& mode) {
    // Equal -Xms and -Xmx commit the whole heap from the start, which gives check_report a fixed
    // figure: 64 * 1024 = 65536 KB. The exit time lies well beyond the 30 seconds allowed to
    // jattach.
    auto child = testsupport::start_sample_jvm({"-XX:NativeMemoryTracking=" + mode, "-Xmx64m", "-Xms64m"},
                                               {"--heap-mb", "16", "--threads", "3", "--exit-after", "120"}, java);
    auto res = common::run_cmd({"jattach", std::to_string(child.pid()), "jcmd", "VM.native_memory " + mode}, 30);
    if (res.code != 0) throw std::runtime_error("jattach failed: " + res.out + res.err);
    return Jvm{std::move(child), res.out};
}

std::string vorlan_nmt() { return VORLAN_NMT_BIN; }

// Takes the report first and the smaps right after, from the same running JVM, and ties them
// together. A live JVM's figures vary, so the checks are lower bounds where no option fixes the
// value.
void check_report(const std::string& java, const std::string& mode) {
    SCOPED_TRACE(java + " " + mode);
    Jvm jvm = start_with_nmt(java, mode);
    auto segments = common::parse_smaps_file(jvm.process.pid());
    ASSERT_FALSE(segments.empty());
    NMTResult r = parse_nmt_with_smaps(jvm.report, segments);
    const NMTSummary& s = r.summary;

    EXPECT_GT(s.total_committed_kb, 0);
    const MemoryCategory* heap = s.categories.find("Java Heap");
    const MemoryCategory* cls = s.categories.find("Class");
    const MemoryCategory* thread = s.categories.find("Thread");
    // Ends the function before a missing category is dereferenced. ASSERT only leaves this call,
    // so the test goes on with the next mode.
    ASSERT_TRUE(heap && cls && thread);
    EXPECT_EQ(heap->reserved_kb, 65536);
    EXPECT_EQ(heap->mmap_committed_kb, 65536);
    EXPECT_GT(cls->classes_count, 100);
    EXPECT_GT(cls->malloc_kb, 0);
    EXPECT_GT(cls->metadata_used_kb, 0);
    EXPECT_GT(cls->metadata_committed_kb, 0);
    EXPECT_GT(cls->class_space_reserved_kb, 0);
    EXPECT_GT(cls->class_space_used_kb, 0);
    // The sample's three threads and its main thread make four; the JVM's own come on top.
    EXPECT_GE(thread->thread_count, 4);
    EXPECT_GT(thread->stack_reserved_kb, 0);
    EXPECT_GT(thread->stack_committed_kb, 0);
    EXPECT_GT(thread->malloc_kb, 0);
    EXPECT_GT(s.categories.find("Code")->mmap_reserved_kb, 0);
    EXPECT_GT(*r.total_rss_kb, 0);

    if (mode == "summary") {
        EXPECT_FALSE(s.is_detail_mode);
        EXPECT_TRUE(s.virtual_memory_regions.empty());
        // Without regions there are no address ranges to look up in the smaps, so the sum by
        // category is zero, while the process total above still comes from the smaps.
        EXPECT_EQ(r.total_nmt_rss_kb, 0);
        return;
    }
    EXPECT_TRUE(s.is_detail_mode);
    size_t with_subs = 0, stacks = 0, frames = 0;
    bool heap_region = false;
    for (const auto& region : s.virtual_memory_regions) {
        if (!region.sub_regions.empty()) ++with_subs;
        if (region.category == "Thread Stack") ++stacks;
        frames += region.stack_trace.size();
        if (region.category == "Java Heap" && region.size_kb == 65536) heap_region = true;
    }
    EXPECT_TRUE(heap_region);
    EXPECT_GE(stacks, 4u);
    // Not every region has to have a committed part. The division rounds down: with 9 stacks at
    // least 5 regions with parts are needed.
    EXPECT_GT(with_subs, stacks / 2);
    EXPECT_GT(frames, s.virtual_memory_regions.size());
    // The 16 MiB the sample keeps alive are touched, so they are resident.
    EXPECT_GT(heap->rss_kb, 16 * 1024);
    EXPECT_GT(thread->rss_kb, thread->malloc_kb);
    EXPECT_EQ(*s.category_rss.find("Java Heap"), heap->rss_kb);
    EXPECT_GT(*r.total_nmt_rss_kb, heap->rss_kb);
}

}  // namespace

TEST(NMTLive, Jdk17SummaryAndDetail) {
    check_report(testsupport::java_bin(), "summary");
    check_report(testsupport::java_bin(), "detail");
}

TEST(NMTLive, Jdk25SummaryAndDetail) {
    auto home = testsupport::jdk25_home();
    if (!home) GTEST_SKIP() << "no JDK 25 under /usr/lib/jvm";
    check_report(*home + "/bin/java", "summary");
    check_report(*home + "/bin/java", "detail");
}

// Parallel GC commits its generations as parts of one reserved heap, and the kernel merges
// neighbouring parts into one mapping: the parts share that mapping's RSS, never take it twice.
TEST(NMTLive, ParallelHeapTakesNoMoreThanItsMappingsHold) {
    // -Xms below -Xmx leaves part of the reserved heap uncommitted, so the heap region covers
    // separately committed parts. Keeping 150 MB alive makes enough pages resident for the floor
    // of 100 MB below.
    auto child = testsupport::start_sample_jvm(
        {"-XX:+UseParallelGC", "-XX:NativeMemoryTracking=detail", "-Xms256m", "-Xmx512m"},
        {"--heap-mb", "150", "--churn", "--exit-after", "120"});
    auto res = common::run_cmd({"jattach", std::to_string(child.pid()), "jcmd", "VM.native_memory detail"}, 30);
    ASSERT_EQ(res.code, 0) << res.out << res.err;
    auto segments = common::parse_smaps_file(child.pid());
    NMTResult r = parse_nmt_with_smaps(std::string(res.out), segments);
    SmapsParser smaps = SmapsParser::from_segments(segments);
    const VirtualMemoryRegion* heap = nullptr;
    for (const auto& region : r.summary.virtual_memory_regions)
        if (region.category == "Java Heap") heap = &region;
    ASSERT_TRUE(heap);
    ASSERT_GE(heap->sub_regions.size(), 2u);
    // A set, so that a mapping found for several parts counts once: two parts in one mapping of
    // 120 MB add 120 MB, not 240.
    std::set<const SmapsRegion*> holding;
    for (const auto& sub : heap->sub_regions)
        if (const SmapsRegion* m = smaps.find_exact_region(sub.start_addr, sub.end_addr)) holding.insert(m);
    // One mapping found for the whole heap replaces those of the parts, since it holds their pages
    // already.
    if (const SmapsRegion* m = smaps.find_exact_region(heap->start_addr, heap->end_addr)) holding = {m};
    int64_t held_kb = 0;
    for (const SmapsRegion* m : holding) held_kb += m->rss_kb;
    const int64_t heap_kb = r.summary.categories.find("Java Heap")->rss_kb;
    std::printf("Parallel heap: NMT Java Heap RSS %lld KB, its mappings hold %lld KB\n", static_cast<long long>(heap_kb),
                static_cast<long long>(held_kb));
    // The floor keeps the next check from passing on an RSS of zero.
    EXPECT_GT(heap_kb, 100 * 1024);
    EXPECT_LE(heap_kb, held_kb);
}

TEST(NMTLive, CommandPrintsTablesWithResidentSizes) {
    Jvm jvm = start_with_nmt(testsupport::java_bin(), "detail");
    testsupport::TempDir dir("nmt-cmd");
    testsupport::write_file(dir / "report.txt", jvm.report);
    const std::string pid = std::to_string(jvm.process.pid());

    // Five regions are fewer than this detail report has, so the command must also print how many
    // it left out.
    auto text = common::run_cmd({vorlan_nmt(), dir / "report.txt", "--pid", pid, "--show-regions", "-l", "5"}, 30);
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("PID: " + pid + "\n"), std::string::npos);
    EXPECT_NE(text.out.find("\n  RSS:       "), std::string::npos);
    EXPECT_NE(text.out.find(" RSS"), std::string::npos);
    EXPECT_NE(text.out.find("Virtual Memory Regions (Detail Mode)"), std::string::npos);
    EXPECT_NE(text.out.find(" more regions"), std::string::npos);
    // The heap row carries a fourth column.
    auto row = text.out.find("\nJava Heap ");
    ASSERT_NE(row, std::string::npos);
    // The search for the line's end starts past the newline the match begins with; from row itself
    // it would find that same newline.
    std::string line = text.out.substr(row + 1, text.out.find('\n', row + 1) - row - 1);
    EXPECT_GT(line.size(), 30u + 16u + 16u + 2u) << line;

    // The same report again, now through standard input, which needs a shell for the redirection,
    // and with the short options.
    auto json = common::run_cmd({"sh", "-c", vorlan_nmt() + " - --json -r -l 10 -p " + pid + " < " + dir / "report.txt"}, 30);
    ASSERT_EQ(json.code, 0) << json.err;
    auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["pid"], jvm.process.pid());
    EXPECT_TRUE(doc["is_detail_mode"]);
    EXPECT_GT(doc["total_rss_kb"].get<int64_t>(), 0);
    EXPECT_GT(doc["categories"]["Java Heap"]["rss_kb"].get<int64_t>(), 16 * 1024);
    EXPECT_EQ(doc["virtual_memory_regions"].size(), 10u);
    EXPECT_TRUE(doc["virtual_memory_regions"][0]["start_addr"].get<std::string>().starts_with("0x"));
}

// Numbers are decimal ("010" is ten regions, not eight); a smaps the command may not read is
// said so, not taken for one without resident pages.
TEST(NMTCommand, DecimalNumbersAndUnreadableSmaps) {
    testsupport::TempDir dir("nmt-cmd");
    ::chmod(dir.path().c_str(), 0755);
    // A recorded report with more than ten regions: a result of exactly ten can then come only
    // from the -l option.
    std::string report = testsupport::read_file(std::string(QUENLO_SOURCE_DIR) + "/tests/nmt/fixtures/jdk17_detail.txt");
    testsupport::write_file(dir / "report.txt", report);
    ::chmod((dir / "report.txt").c_str(), 0644);

    auto ten = common::run_cmd({vorlan_nmt(), dir / "report.txt", "--json", "-r", "-l", "010"}, 30);
    ASSERT_EQ(ten.code, 0) << ten.err;
    EXPECT_EQ(nlohmann::json::parse(ten.out)["virtual_memory_regions"].size(), 10u);

    // A root process's smaps, read as nobody.
    auto root_process = testsupport::ChildProcess::spawn({"sleep", "60"});
    // The command runs as uid 65534 and writes its log here, so the directory is handed to that
    // user.
    testsupport::TempDir logs("nmt-cmd-log");
    ::chown(logs.path().c_str(), 65534, 65534);
    auto r = common::run_cmd({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "env",
                              "TARVIK_VORLAN_LOG_DIR=" + logs.path(), "TARVIK_VORLAN_LOG_LEVEL=WARNING", vorlan_nmt(),
                              dir / "report.txt", "--pid", std::to_string(root_process.pid())},
                             30);
    // An unreadable smaps is a warning and not an error: the command still ends with code 0, and
    // the RSS line is left out rather than shown as zero.
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("Could not read smaps for PID " + std::to_string(root_process.pid()) + ": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find("  RSS:"), std::string::npos) << r.out;
}

TEST(NMTCommand, MissingFileAndBadArguments) {
    auto missing = common::run_cmd({vorlan_nmt(), "/nonexistent/report.txt"}, 30);
    // Code 1 is for input that cannot be read, code 2 for wrong arguments. Nothing goes to
    // standard output, so a pipe behind the command gets no half result.
    EXPECT_EQ(missing.code, 1);
    EXPECT_NE(missing.err.find("File not found: /nonexistent/report.txt"), std::string::npos) << missing.err;
    EXPECT_TRUE(missing.out.empty());

    auto no_input = common::run_cmd({vorlan_nmt()}, 30);
    EXPECT_EQ(no_input.code, 2);
    for (const char* bad : {"0x10", "1e3", "ten"}) {
        // The file is missing here as well, so code 2 instead of 1 shows that the arguments are
        // checked before the file is opened.
        auto r = common::run_cmd({vorlan_nmt(), "/nonexistent/report.txt", "--pid", bad}, 30);
        EXPECT_EQ(r.code, 2) << bad << r.err;
    }
    auto help = common::run_cmd({vorlan_nmt(), "--help"}, 30);
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Parse Java NMT (Native Memory Tracking) output"), std::string::npos);
    EXPECT_NE(help.out.find("VM.native_memory detail | vorlan-nmt -"), std::string::npos);
}

// Names and frames are the JVM's bytes: invalid UTF-8 in them never ends the JSON output.
TEST(NMTCommand, InvalidUtf8NeverEndsTheOutput) {
    testsupport::TempDir dir;
    const std::string report = dir / "nmt.txt";
    // 0xff and 0xfe occur nowhere in valid UTF-8. They stand in three places: a category name, a
    // region's owner and a frame. Each escape must be followed by a character that is no hex
    // digit, or the compiler would read on.
    testsupport::write_file(report,
                            "Native Memory Tracking:\n\nTotal: reserved=100KB, committed=50KB\n\n"
                            "-                 Bad\xff\xfe Name (reserved=100KB, committed=50KB)\n"
                            "                            (mmap: reserved=100KB, committed=50KB) \n \n"
                            "Virtual memory map:\n\n"
                            "[0x0000000000010000 - 0x0000000000011000] reserved 4KB for Bad\xff Name from\n"
                            "    [0x00007f0000001000] some\xfe::frame+0x10\n\n");
    auto json = common::run_cmd({vorlan_nmt(), "--json", "-r", report}, 30);
    EXPECT_EQ(json.code, 0) << json.err;
    // The JSON parser rejects invalid UTF-8 in strings, so passing means that the command did not
    // copy those bytes through.
    EXPECT_NO_THROW(nlohmann::json::parse(json.out)) << json.out;
}
