// Parsers of the JVM queries over outputs captured from JDK 17 JVMs, jattach and the agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>

#include "common/arthas_agent.h"
#include "vorlan/arthas/jvm_parsers.h"

using namespace vorlan;

namespace {

// Read in binary, so the carriage returns and escape bytes of raw captures reach the parsers
// unchanged. Without PROJECT_SOURCE_DIR the path is taken from the current directory. A fixture
// that cannot be opened throws, so a wrong directory cannot pass for the "no output" cases, which
// expect an empty result.
std::string fixture(const std::string& name) {
    const char* src = std::getenv("PROJECT_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/tests/arthas_client/fixtures/" + name, std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the telnet exchange hands over for a captured console answer (echo and prompt dropped).
std::string console_answer(const std::string& raw_fixture) {
    return common::arthas::telnet_reply_text(fixture(raw_fixture));
}

}  // namespace

// The expected maps pair the lower bound of an area's address range, kept as the printed text,
// with the area's name. G1 and Shenandoah have one area called "heap", while Parallel and Serial
// give one entry per generation.
TEST(HeapAreas, CollectorLayouts) {
    struct Case {
        const char* name;
        std::string text;
        HeapVmaMap expected;
    };
    // Several cases must yield nothing. The CMS line has a well-formed range, but its generation
    // name is not one the parser takes. The bare "Collection set:" range shows that a range line
    // counts only under "Reserved region:".
    const Case cases[] = {
        {"G1 fixture", fixture("heap_info_g1.txt"), {{"0x00000000f0000000", "heap"}}},
        {"G1 line", " garbage-first heap   total 262144K, used 17291K [0x00000000c0000000, 0x0000000100000000)",
         {{"0x00000000c0000000", "heap"}}},
        {"Parallel", fixture("heap_info_parallel.txt"),
         {{"0x00000000fab00000", "PSYoungGen"}, {"0x00000000f0000000", "ParOldGen"}}},
        {"G1 JDK 25", fixture("heap_info_g1_jdk25.txt"), {{"0x00000000f0000000", "heap"}}},
        {"Parallel JDK 25", fixture("heap_info_parallel_jdk25.txt"),
         {{"0x00000000fab00000", "PSYoungGen"}, {"0x00000000f0000000", "ParOldGen"}}},
        {"Serial", fixture("heap_info_serial.txt"),
         {{"0x00000000f0000000", "new generation"}, {"0x00000000f5550000", "tenured generation"}}},
        {"CMS", " concurrent mark-sweep generation total 174784K, used 0K [0x00000000f5550000, 0x0000000100000000)",
         {}},
        {"Shenandoah", fixture("heap_info_shenandoah.txt"), {{"0x00000000e0000000", "heap"}}},
        {"a range not after Reserved region:", "Collection set:\n - [0x00000000e0000000, 0x0000000100000000)\n", {}},
        {"ZGC JDK 17, no address", fixture("heap_info_zgc_jdk17.txt"), {}},
        {"ZGC JDK 25, no address", fixture("heap_info_zgc_jdk25.txt"), {}},
        {"no output", "", {}},
    };
    // EXPECT rather than ASSERT lets the remaining layouts run after a mismatch, and the streamed
    // name tells which one failed.
    for (const auto& c : cases) EXPECT_EQ(parse_heap_areas(c.text), c.expected) << c.name;
}

TEST(ConsoleSize, SuffixesAndMissingValues) {
    // Suffixes are powers of 1024 and fractions are scaled before they become a count: 1.5G is 1.5
    // * 1073741824 = 1610612736. A bare number is bytes. Text that is no size gives -1, the same
    // value as a printed "-1", so callers cannot tell the two apart. A figure too large for 64
    // bits also gives -1 here and is not held at the top of the range.
    const std::pair<const char*, int64_t> cases[] = {
        {"20M", 20971520},   {"100M", 104857600}, {"4096M", 4294967296}, {"491K", 502784},
        {"1.5G", 1610612736}, {"0.5K", 512},      {"-", -1},              {"", -1},
        {"-1", -1},          {"123", 123},        {"12X", -1},            {"K", -1},
        {"abc", -1},         {"100.00%", -1},
        {"53593900000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000G", -1},  // found by fuzzing
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(console_size(text), bytes) << text;
}

TEST(JvmMemory, ConsoleSectionsPoolsAndTotals) {
    OrderedJson m = jvm_memory_from_console(console_answer("telnet_memory.raw"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    // The comparison is between vectors, so it pins the order of the keys as well as their
    // presence. For the console answer buffer_pool comes first, whereas the HTTP reply further
    // down puts it after nonheap.
    EXPECT_EQ(keys, (std::vector<std::string>{"buffer_pool", "heap", "nonheap", "jvmUsedTotal", "jvmMaxTotal",
                                              "jvmCommittedTotal"}));
    const int64_t M = 1024 * 1024;
    EXPECT_EQ(m["heap"]["used"], 2 * M);
    EXPECT_EQ(m["heap"]["max"], 128 * M);
    // A pool without a limit keeps -1 in its own entry; only the sums treat it specially.
    EXPECT_EQ(m["heap"]["g1_eden_space"]["max"], -1);
    EXPECT_EQ(m["nonheap"]["codeheap_'profiled_nmethods'"]["used"], 901 * 1024);
    EXPECT_EQ(m["nonheap"]["compressed_class_space"]["max"], 1024 * M);
    // All three buffer pools land in buffer_pool, whichever side of "direct" they are printed.
    EXPECT_FALSE(m["nonheap"].contains("mapped"));
    EXPECT_EQ(m["buffer_pool"]["mapped"]["max"], -1);
    EXPECT_TRUE(m["buffer_pool"].contains("mapped_-_'non-volatile_memory'"));
    EXPECT_EQ(m["buffer_pool"]["direct"]["used"], 4 * M);
    EXPECT_EQ(m["buffer_pool"]["used"], 4 * M);
    EXPECT_EQ(m["buffer_pool"]["max"], 0);  // "-" is left out of the sums
    // Totals: the two sections' own values (-1 left out) plus the buffer pool sums.
    EXPECT_EQ(m["jvmUsedTotal"], 2 * M + 6 * M + 4 * M);
    EXPECT_EQ(m["jvmCommittedTotal"], 128 * M + 11 * M + 4 * M);
    // Pool rows stay out of the totals, or the 1024M limit of compressed_class_space would show up
    // here. The buffer pools' maxima sum to 0, which leaves the heap section's 128M.
    EXPECT_EQ(m["jvmMaxTotal"], 128 * M);
}

TEST(JvmMemory, ConsoleLineWithAnsiAndBeforeFirstSection) {
    // The first row comes before any section heading, so it has no section to go to and is
    // dropped. The heading "heap" is wrapped in bold escapes, which must be stripped before the
    // name is compared, and the lines end in CRLF.
    OrderedJson m = jvm_memory_from_console(
        "stray_pool 1M 1M 1M 1%\r\n\x1b[1mheap\x1b[0m 30M 200M 4096M 1%\r\ng1_old_gen 20M 100M 4096M 0.49%\r\n");
    EXPECT_FALSE(m.contains("stray_pool"));
    // The console columns run used, total, max, so 20M 100M 4096M becomes used 20971520, total
    // 104857600 and max 4294967296. The expected object names its fields in another order.
    EXPECT_EQ(m["heap"]["g1_old_gen"], (OrderedJson{{"max", 4294967296}, {"used", 20971520}, {"total", 104857600}}));
    // Both rows show a max of 4096M, but the total holds it once: the section's own row counts and
    // g1_old_gen does not.
    EXPECT_EQ(m["jvmMaxTotal"], 4294967296);
}

TEST(JvmMemory, HttpResultsKeepAgentOrderAndCountMinusOne) {
    OrderedJson reply = OrderedJson::parse(fixture("http_memory_g1.json"));
    const auto& results = reply["body"]["results"];
    OrderedJson m = jvm_memory_from_results(results);
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"heap", "nonheap", "buffer_pool", "jvmUsedTotal", "jvmMaxTotal",
                                              "jvmCommittedTotal"}));
    // Expected totals straight from the reply: section totals plus buffer pools, -1 included.
    int64_t used = 0, max = 0, total = 0;
    // An item counts if it carries its section's name, since that row already sums up the
    // section's pools. The buffer_pool section has no such row, so each of its items is added
    // instead. Adding the pools of heap or nonheap too would count their memory twice.
    for (const auto& [section, items] : results[0]["memoryInfo"].items()) {
        for (const auto& item : items) {
            if (item["name"] == section || section == "buffer_pool") {
                used += item["used"].get<int64_t>();
                max += item["max"].get<int64_t>();
                total += item["total"].get<int64_t>();
            }
        }
    }
    EXPECT_EQ(m["jvmUsedTotal"], used);
    // Unlike the console path, a max of -1 is added as it stands, so each unlimited entry that
    // counts lowers this total by one byte.
    EXPECT_EQ(m["jvmMaxTotal"], max);
    EXPECT_EQ(m["jvmCommittedTotal"], total);
    EXPECT_EQ(m["heap"]["used"], 5165056);
    EXPECT_EQ(m["heap"]["g1_eden_space"], (OrderedJson{{"max", -1}, {"used", 4194304}, {"total", 7340032}}));
    EXPECT_FALSE(m["buffer_pool"].contains("used"));  // buffer_pool has no entry of its own
    // A reply with no memory entry is an error and throws; it does not come back as an empty
    // document that could be read as zero usage.
    EXPECT_THROW(jvm_memory_from_results(OrderedJson::array({{{"type", "status"}, {"statusCode", 0}}})),
                 std::runtime_error);
}

// Figures no 64-bit count holds (a fraction of 1e80, a huge unsigned, sums past the range) are
// held at the range's end instead of converting or adding out of range.
TEST(JvmMemory, HttpFiguresBeyondTheRangeAreHeld) {
    const int64_t top = std::numeric_limits<int64_t>::max();
    // The three heap figures take different routes through the JSON parser: 1.3e80 and -2e300
    // arrive as floating point, and 18446744073709551615 (2^64 - 1) as an unsigned integer above
    // the signed range. The nonheap used figure is exactly the largest int64_t, so adding it to an
    // already held heap value must not wrap round to a negative total.
    OrderedJson results = OrderedJson::parse(R"([{"type":"memory","memoryInfo":{
        "heap":[{"type":"heap","name":"heap","used":1.3e80,"total":18446744073709551615,"max":-2e300}],
        "nonheap":[{"type":"nonheap","name":"nonheap","used":9223372036854775807,"total":5,"max":1}]}}])");
    OrderedJson m = jvm_memory_from_results(results);
    EXPECT_EQ(m["heap"]["used"], top);
    EXPECT_EQ(m["heap"]["total"], top);
    EXPECT_EQ(m["heap"]["max"], std::numeric_limits<int64_t>::min());
    EXPECT_EQ(m["jvmUsedTotal"], top);
    EXPECT_EQ(m["jvmCommittedTotal"], top);

    // The console's buffer pools add up the same way.
    OrderedJson c = jvm_memory_from_console("Memory used total max\nheap 1K 2K 3K\n"
                                            "direct 8000000000G 1K 1K\nmapped 8000000000G 1K 1K\n");
    // One pool fits: 8000000000G is about 8.59e18 bytes, below the limit of about 9.22e18. Only
    // the sum of the two passes it, so this checks the addition and not the conversion of a single
    // size.
    EXPECT_EQ(c["buffer_pool"]["used"], top);
    EXPECT_EQ(c["jvmUsedTotal"], top);
}

TEST(ClassHistogram, RowsTotalsAndTop) {
    HeapInstances h = parse_class_histogram(fixture("inspectheap.txt"), 10);
    // ASSERT stops the test here if rows are missing, because the lines below index into the
    // vector.
    ASSERT_EQ(h.instance_data.size(), 10u);
    EXPECT_EQ(h.instance_data[0].instances, 7327);
    EXPECT_EQ(h.instance_data[0].bytes, 338008);
    // The class name is the rest of the row after the two counts, so the module suffix behind the
    // space stays part of it.
    EXPECT_EQ(h.instance_data[0].class_name, "[B (java.base@17.0.15)");
    EXPECT_EQ(h.instance_data[3].class_name, "[Ljava.lang.Object; (java.base@17.0.15)");
    EXPECT_EQ(h.total_instances, 25416);
    EXPECT_EQ(h.total_bytes, 1150784);
    EXPECT_EQ(parse_class_histogram(fixture("inspectheap.txt"), 3).instance_data.size(), 3u);

    // No dashed line: data from the first line; a bad row is skipped; a bad total is ignored.
    HeapInstances bare = parse_class_histogram("   1:  5  80  A\n   2:  x  80  B\n   3:  2  32  C D\nTotal x 9\n", 10);
    // Row 2 is skipped for its count "x", yet row 3 is still read: one bad row does not end the
    // table.
    ASSERT_EQ(bare.instance_data.size(), 2u);
    EXPECT_EQ(bare.instance_data[1].class_name, "C D");
    // The kept rows hold 5 + 2 = 7 instances, but the total stays 0. Totals come from the Total
    // line and are not worked out from the rows.
    EXPECT_EQ(bare.total_instances, 0);

    OrderedJson doc = to_json(std::optional<HeapInstances>(bare));
    EXPECT_EQ(doc.begin().key(), "instanceData");
    EXPECT_EQ(doc["instanceData"][0], (OrderedJson{{"instances", 5}, {"bytes", 80}, {"className", "A"}}));
    // An absent histogram becomes an empty object, not null and not an object with an empty
    // instanceData.
    EXPECT_EQ(to_json(std::optional<HeapInstances>()), OrderedJson::object());
}

TEST(ClassLoaders, ConsoleLayouts) {
    // The agent's own layout: instances before loaded classes, an Affect line after the rows.
    auto real = class_loaders_from_console(console_answer("telnet_classloader.raw"), 10);
    ASSERT_EQ(real.size(), 3u);
    EXPECT_EQ(real[0].class_loader_name, "BootstrapClassLoader");
    EXPECT_EQ(real[0].number_of_instance, "1");
    EXPECT_EQ(real[0].loaded_count, "1855");
    EXPECT_EQ(real[2].class_loader_name, "jdk.internal.loader.ClassLoaders$AppClassLoader");

    // Swapped columns under a dashed line and no Affect line; top cuts the list.
    auto swapped = class_loaders_from_console(
        " name              loadedCountTotal   numberOfInstances\n --------------------------\n"
        " BootstrapClassLoader  2410  1\n jdk.internal.reflect.DelegatingClassLoader 14 14\n X 3 2\n",
        2);
    // The limit of 2 drops the third row, X.
    ASSERT_EQ(swapped.size(), 2u);
    // Here the loaded count is the first number, in the agent's layout the second. The header
    // decides which column is which, so reading by fixed position would swap 2410 and 1.
    EXPECT_EQ(swapped[0].loaded_count, "2410");
    EXPECT_EQ(swapped[0].number_of_instance, "1");

    EXPECT_TRUE(class_loaders_from_console("", 10).empty());
    EXPECT_TRUE(class_loaders_from_console(" name numberOfInstances loadedCountTotal\nAffect(row-cnt:0) cost in 1 ms.", 10)
                    .empty());
}

TEST(ClassLoaders, HttpStatsInAgentOrder) {
    // Two classloader entries are given and the later one wins: "old" must not appear in the rows.
    // The status entry behind them is passed over.
    OrderedJson results = OrderedJson::parse(R"([
      {"type":"classloader","tree":false,"classLoaderStats":{"old":{"loadedCount":1,"numberOfInstance":1}}},
      {"type":"classloader","tree":false,"classLoaderStats":{
        "BootstrapClassLoader":{"loadedCount":2410,"numberOfInstance":1},
        "jdk.internal.reflect.DelegatingClassLoader":{"loadedCount":14,"numberOfInstance":14},
        "jdk.internal.loader.ClassLoaders$AppClassLoader":{"loadedCount":512,"numberOfInstance":1}}},
      {"type":"status","statusCode":0}])");
    auto rows = class_loaders_from_results(results, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].class_loader_name, "BootstrapClassLoader");
    EXPECT_EQ(rows[1].class_loader_name, "jdk.internal.reflect.DelegatingClassLoader");
    // The JSON form holds the counts as numbers, whereas the console rows above are compared as
    // text.
    EXPECT_EQ(to_json(rows)[1], (OrderedJson{{"classLoaderName", "jdk.internal.reflect.DelegatingClassLoader"},
                                             {"loadedCount", 14},
                                             {"numberOfInstance", 14}}));
    EXPECT_TRUE(class_loaders_from_results(OrderedJson::array(), 10).empty());
}

TEST(VmFlags, Forms) {
    // A plus gives "true", a minus "false", an equals sign its text, and a bare name "true".
    // Values stay strings, even 4294967296. -Xss1m is left out because it lacks the -XX: prefix.
    FlagMap spec_line = parse_vm_flags("-XX:+UseG1GC -XX:MaxHeapSize=4294967296 -XX:-UseLargePages -XX:Bare -Xss1m");
    EXPECT_EQ(spec_line, (FlagMap{{"UseG1GC", "true"}, {"MaxHeapSize", "4294967296"}, {"UseLargePages", "false"},
                                  {"Bare", "true"}}));

    FlagMap real = parse_vm_flags(fixture("vm_flags_g1.txt"));
    ASSERT_EQ(real.size(), 23u);
    // Checking the first and last entries pins the order, which the list of pairs keeps.
    EXPECT_EQ(real.front(), (std::pair<std::string, std::string>{"CICompilerCount", "2"}));
    EXPECT_EQ(real.back(), (std::pair<std::string, std::string>{"UseG1GC", "true"}));
    EXPECT_EQ(to_json(real)["THPStackMitigation"], "false");
    EXPECT_EQ(to_json(real)["NativeMemoryTracking"], "summary");

    EXPECT_TRUE(parse_vm_flags("Connected to remote JVM\nJVM response code = 0\n").empty());
    // A repeated flag keeps its first place and takes the later value.
    EXPECT_EQ(parse_vm_flags("-XX:A=1 -XX:B=2 -XX:A=3"), (FlagMap{{"A", "3"}, {"B", "2"}}));
}

TEST(NmtAnswers, CapturedOutputs) {
    // A detail request refused by the JVM is told apart from tracking that is off altogether, and
    // both from a usable report.
    EXPECT_EQ(classify_nmt_answer(fixture("nmt_off.txt")), NmtAnswer::NotEnabled);
    EXPECT_EQ(classify_nmt_answer(fixture("nmt_detail_refused.txt")), NmtAnswer::DetailNotEnabled);
    EXPECT_EQ(classify_nmt_answer(fixture("nmt_summary.txt")), NmtAnswer::Report);
}

TEST(Mallinfo, Texts) {
    MallinfoMap console = parse_mallinfo(console_answer("telnet_mallinfo.raw"));
    EXPECT_EQ(console.size(), 10u);
    EXPECT_EQ(console["arena"], 7155712);
    EXPECT_EQ(console["uordblks"], 4410576);
    EXPECT_EQ(console["keepcost"], 2080);

    // A field with no value or with a malformed one such as "12x" is kept as 0, while "7: 8"
    // yields the 7 before the second colon. The "mallinfo:" heading makes no entry.
    MallinfoMap http = parse_mallinfo("mallinfo:\narena: 2297856\nhblkhd: 10485760\nsmblks:\nodd: 12x\nextra: 7: 8\n");
    EXPECT_EQ(http, (MallinfoMap{{"arena", 2297856}, {"hblkhd", 10485760}, {"smblks", 0}, {"odd", 0}, {"extra", 7}}));

    EXPECT_TRUE(parse_mallinfo("not supported").empty());
    // One negative uordblks discards the whole map, including the valid arena. The fields of
    // glibc's mallinfo are ints, so a count past 2^31 wraps: 2147484296 bytes would read as
    // -2147483000.
    EXPECT_TRUE(parse_mallinfo("mallinfo:\narena: 5\nuordblks: -2147483000\n").empty());
}
