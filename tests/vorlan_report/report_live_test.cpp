// vorlan -g end to end: live JDK 17 JVMs, the stand-in agent loaded through jattach, the real
// vorlan program, its JSON document and its console tables.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/console_table.h"
#include "common/pattern.h"
#include "common/run_cmd.h"
#include "testing/support/test_support.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace testsupport;

namespace {

// PROJECT_BINARY_DIR must be set in the environment: the paths to the vorlan program, the agent's
// files and the pod library all start from it.
std::string binary_dir() { return std::getenv("PROJECT_BINARY_DIR"); }
std::string vorlan_bin() { return binary_dir() + "/bin/vorlan"; }
std::string agent_build_dir() { return binary_dir() + "/testing/arthas_agent"; }

// <dir>/tools/java_packages with jattach and the stand-in agent, on ports of its own.
void make_packages(const std::string& dir, int http_port, int telnet_port) {
    // The properties text fixes both ports and keeps the agent on loopback. The ports come from
    // the caller, so two tests that pass different ones do not meet on an address.
    testsupport::make_tools_dir(dir, /*agent=*/true,
                                "arthas.httpPort=" + std::to_string(http_port) + "\narthas.telnetPort=" +
                                    std::to_string(telnet_port) + "\narthas.ip=127.0.0.1\n");
}

// What one run left behind: its exit code, both output streams and the text of vorlan.log. An
// empty log means that the file was empty or could not be read.
struct VorlanRun {
    int code;
    std::string out, err, log;
};

// Runs vorlan with the tools under `work`; logs at INFO into a directory of the run.
VorlanRun run_vorlan(const std::vector<std::string>& args, const std::string& work, const std::string& log_dir,
               const std::map<std::string, std::string>& env = {}) {
    ::setenv("TARVIK_WORK_PATH", work.c_str(), 1);
    ::setenv("TARVIK_VORLAN_LOG_DIR", log_dir.c_str(), 1);
    ::setenv("TARVIK_VORLAN_LOG_LEVEL", "INFO", 1);
    ::setenv("TARVIK_VORLAN_LOG_CONSOLE_LEVEL", "ERROR", 1);
    // Set in the test's own environment, for the child process to inherit. It comes after the four
    // settings above, so an entry in env with the same name wins.
    for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<std::string> argv{vorlan_bin()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = common::run_cmd(argv, 180);
    // The names are unset, not put back: a variable that had a value before the call has none
    // after it. Leaving ROOT_DIR set would point the next run in this process at another test's
    // host root.
    for (auto& [k, v] : env) ::unsetenv(k.c_str());
    std::string log;
    // A run that fails early may write no log. The exit code and stderr still have to reach the
    // caller then, because the assertions print them.
    try {
        log = read_file(log_dir + "/vorlan.log");
    } catch (...) {
    }
    return {r.code, r.out, r.err, log};
}

// ordered_json iterates in insertion order, so comparing this list with an expected one checks the
// order of the keys as well as their presence.
std::vector<std::string> keys(const Json& j) {
    std::vector<std::string> out;
    for (auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// Each test gets a fresh fixture and with it a fresh work_, which serves as the tools root, the
// log directory and the place for reports. Nothing written by one test's run is read by another's.
class ReportLive : public testing::Test {
protected:
    void SetUp() override {
        // A skip raised in SetUp also keeps the test body from running. The return hidden in the
        // macro leaves the tools directory unmade.
        if (!fs::exists(agent_build_dir() + "/arthas-agent.jar")) GTEST_SKIP() << "stand-in agent not built";
        make_packages(work_.path(), free_port(), free_port());
    }

    // Reports on one JVM by pid and returns the parsed document, or a null Json if none was
    // written, so callers check is_null() before they index it. The checks in here are EXPECT,
    // because gtest's ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    Json report_json(ChildProcess& jvm, VorlanRun* run_out = nullptr) {
        // In a directory that does not exist yet: the run makes it, as teskel does.
        const std::string out = work_ / "reports/report.json";
        auto run = run_vorlan({"-p", std::to_string(jvm.pid()), "-g", "-j", out}, work_.path(), work_ / "log");
        // Handed over before the checks, so the caller has the log even when the run failed.
        if (run_out) *run_out = run;
        EXPECT_EQ(run.code, 0) << run.err << "\n" << run.log;
        // Looked up through the target's own root, so the path is the one the JVM sees even if its
        // file system differs from the test's. The run must have removed this per-pid directory by
        // the time it exits.
        EXPECT_FALSE(fs::exists("/proc/" + std::to_string(jvm.pid()) + "/root/tmp/quenlo/vorlan/" +
                                std::to_string(jvm.pid())))
            << "store directory left behind";
        if (!fs::exists(out)) return Json();
        return Json::parse(read_file(out));
    }

    TempDir work_{"quenlo-report"};
};

// The top-level keys in document order. ptmallocStats has to stay last: the jemalloc test gets its
// expected list by dropping the final element. The pod test looks for its two extra keys at the
// very end of the document.
const std::vector<std::string> DOC_KEYS = {"version",       "pid",         "kvmFlags",    "jvmMemory",
                                           "formatedJvmMemory", "processMemory", "rssMemory", "heapInstances",
                                           "classLoader",   "glibcMemory", "nmtEnabled",  "nmtMode",
                                           "ptmallocStats"};

// Adds up every entry of the attribution, in bytes. An entry that is not a number makes get throw,
// which fails the test.
int64_t rss_sum(const Json& rss) {
    int64_t sum = 0;
    for (auto& [k, v] : rss.items()) sum += v.get<int64_t>();
    return sum;
}

}  // namespace

TEST_F(ReportLive, G1WithNmtDetail) {
    // The load sizes return below as lower bounds: 32 MB of heap for the resident heap and 8 MB of
    // direct buffers for the direct record.
    auto jvm = start_sample_jvm({"-XX:+UseG1GC", "-Xmx256m", "-XX:NativeMemoryTracking=detail"},
                                {"--heap-mb", "32", "--direct-mb", "8", "--exit-after", "300"});
    VorlanRun run;
    auto doc = report_json(jvm, &run);
    ASSERT_FALSE(doc.is_null());
    EXPECT_EQ(keys(doc), DOC_KEYS);
    EXPECT_EQ(doc["version"], "2.0");
    EXPECT_EQ(doc["pid"], jvm.pid());
    // These are a JSON boolean and a string, while the flag values below are text, so UseG1GC is
    // compared with "true" and not with true.
    EXPECT_EQ(doc["nmtEnabled"], true);
    EXPECT_EQ(doc["nmtMode"], "detail");
    EXPECT_EQ(doc["kvmFlags"]["UseG1GC"], "true");
    const auto& f = doc["formatedJvmMemory"];
    EXPECT_EQ(keys(f), (std::vector<std::string>{"heap", "nonheap", "nmtOther"}));
    EXPECT_GT(f["heap"]["rss_kb"].get<int64_t>(), 0);
    EXPECT_TRUE(doc["jvmMemory"]["heap"].contains("committed_kb")) << "heap record shared with the JVM record";
    for (const char* k : {"codecache", "direct", "thread", "gc", "symbol", "committed_kb", "reserved_kb", "rss_kb"})
        EXPECT_TRUE(f["nonheap"].contains(k)) << k;
    // used is in bytes, so the bound is 8 << 20 = 8388608. It is a lower bound because the JVM may
    // hold direct buffers besides those of the load.
    EXPECT_GE(f["nonheap"]["direct"]["used"].get<int64_t>(), 8 << 20);
    const auto& rss = doc["rssMemory"];
    // nmtOther comes last and appears only when NMT is on; the test without NMT checks that it is
    // absent.
    EXPECT_EQ(keys(rss), (std::vector<std::string>{"JNIMemory", "glibcCached", "heap", "nonheap", "buffer_pool",
                                                   "nmtOther"}));
    // 32 << 20 is 33554432 bytes. This is the resident heap, so it holds only if the load's heap
    // pages have really been touched.
    EXPECT_GE(rss["heap"].get<int64_t>(), 32 << 20);
    EXPECT_GT(doc["heapInstances"]["instanceData"].size(), 0u);
    EXPECT_GT(doc["classLoader"].size(), 0u);
    // A process that uses glibc malloc has its main arena at the least, so a count of zero would
    // mean that the reader found nothing.
    EXPECT_GE(doc["ptmallocStats"]["arena_count"].get<int64_t>(), 1) << doc["ptmallocStats"].dump();
    EXPECT_GT(doc["glibcMemory"]["glibcSystemBytes"].get<int64_t>(), 0);
    // The collectors ran at once and logged their times.
    for (const char* tag : {"[Process Memory] End collecting at", "[JVM Memory] End collecting at",
                            "[Ptmalloc Stats] End collecting at"})
        EXPECT_NE(run.log.find(tag), std::string::npos) << tag;
}

TEST_F(ReportLive, G1WithNmtSummary) {
    auto jvm = start_sample_jvm({"-XX:+UseG1GC", "-Xmx256m", "-XX:NativeMemoryTracking=summary"},
                                {"--heap-mb", "16", "--exit-after", "300"});
    VorlanRun run;
    auto doc = report_json(jvm, &run);
    ASSERT_FALSE(doc.is_null());
    EXPECT_EQ(doc["nmtMode"], "summary");
    // Summary mode is not an error: the run says in the log that it settled for less detail and
    // still exits with 0.
    EXPECT_NE(run.log.find("NMT detail mode not enabled, falling back to summary"), std::string::npos);
    const auto& f = doc["formatedJvmMemory"];
    // An assertion and not an expectation, because f is const and a const json must not be indexed
    // with a key it lacks. The sum below reads nmtOther.
    ASSERT_TRUE(f.contains("nmtOther"));
    // Resident figures per category exist only in detail mode, so the nonheap record must not
    // carry the field at all here.
    EXPECT_FALSE(f["nonheap"].contains("rss_kb"));
    // With NMT on, the JVM's used total has three parts, all in bytes: heap, nonheap and the NMT
    // remainder. nmtOther is part of the total and must not be added to it again.
    EXPECT_EQ(doc["jvmMemory"]["jvmUsedTotal"].get<int64_t>(),
              f["heap"]["used"].get<int64_t>() + f["nonheap"]["used"].get<int64_t>() + f["nmtOther"]["used"].get<int64_t>());
}

TEST_F(ReportLive, WithoutNmtTheAttributionAddsUpToTheRss) {
    // No NativeMemoryTracking option, so the report has only the JVM's own memory record, smaps
    // and the malloc reader to work from.
    auto jvm = start_sample_jvm({"-XX:+UseG1GC", "-Xmx256m"}, {"--heap-mb", "16", "--direct-mb", "4", "--exit-after", "300"});
    auto doc = report_json(jvm);
    ASSERT_FALSE(doc.is_null());
    EXPECT_EQ(keys(doc["formatedJvmMemory"]), (std::vector<std::string>{"heap", "nonheap"}));
    EXPECT_EQ(doc["nmtEnabled"], false);
    EXPECT_TRUE(doc["nmtMode"].is_null());
    const auto& rss = doc["rssMemory"];
    EXPECT_FALSE(rss.contains("nmtOther"));
    // A negative remainder is reported as 0, and the entries would then add up to more than the
    // RSS. The exact comparison below is therefore made only with a positive value.
    ASSERT_GT(rss["JNIMemory"].get<int64_t>(), 0) << "JNI memory clamped; the sum below would not hold";
    // JNI memory is defined as what remains of the RSS, so the entries add up to it exactly.
    EXPECT_EQ(rss_sum(rss), doc["processMemory"]["rssTotal"].get<int64_t>() * 1024);
}

// The Parallel collector keeps its young and old generations in separate mappings, so the resident
// heap is right only if both are found and added.
TEST_F(ReportLive, ParallelGcHeapGenerationsFoundInSmaps) {
    auto jvm = start_sample_jvm({"-XX:+UseParallelGC", "-Xms64m", "-Xmx256m"},
                                {"--heap-mb", "24", "--exit-after", "300"});
    // The generations' start addresses as the JVM prints them.
    auto info = common::run_cmd({"jcmd", std::to_string(jvm.pid()), "GC.heap_info"}, 60);
    ASSERT_EQ(info.code, 0) << info.err;
    // Group 2 is the first address in the bracket after a generation's name, which is where the
    // generation starts. The lines for the spaces inside a generation also carry brackets but not
    // these names, so they give no match of their own.
    static const common::Pattern addr(R"((PSYoungGen|ParOldGen).*?\[(0x[0-9a-f]+),)");
    std::vector<uint64_t> starts;
    // stoull with base 16 accepts the 0x prefix. The starts are kept in the order printed, and the
    // figures in before and after use the same indexes.
    addr.for_each(info.out, [&](const common::Match& m) { starts.push_back(std::stoull(m.str(2), nullptr, 16)); });
    ASSERT_EQ(starts.size(), 2u) << info.out;

    // Rss of each generation's mapping, read before and after the report: the report's figure
    // lies between, since the agent's own work may touch more young pages meanwhile.
    auto generation_rss = [&] {
        std::vector<int64_t> rss(starts.size(), 0);
        std::ifstream smaps("/proc/" + std::to_string(jvm.pid()) + "/smaps");
        std::string line;
        // Index of the generation whose mapping is being read, or -1 while the lines belong to
        // some other mapping.
        int current = -1;
        while (std::getline(smaps, line)) {
            // Tells a mapping's header line from its field lines. A leading hex digit is not
            // enough, since fields such as AnonHugePages begin with one too; the dash of the
            // address range settles it.
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') != std::string::npos) {
                uint64_t start = std::stoull(line.substr(0, line.find('-')), nullptr, 16);
                // Compared as numbers, so the leading zeros in the JVM's output do not matter.
                // Only a mapping that begins exactly at a generation's start is counted.
                auto it = std::find(starts.begin(), starts.end(), start);
                current = it == starts.end() ? -1 : static_cast<int>(it - starts.begin());
            } else if (current >= 0 && line.rfind("Rss:", 0) == 0) {
                // The offset 4 skips "Rss:"; stoll passes over the blanks and stops at the unit,
                // so the sum is in kB.
                rss[current] += std::stoll(line.substr(4));
            }
        }
        return rss;
    };
    auto before = generation_rss();
    VorlanRun run;
    auto doc = report_json(jvm, &run);
    auto after = generation_rss();
    ASSERT_FALSE(doc.is_null());
    // The message would mean that the start addresses matched no mapping and that the heap figure
    // came from somewhere else.
    EXPECT_EQ(run.log.find("Can't find heap section in smaps!"), std::string::npos);
    // Both must be positive, or the lower bound below would hold even with a generation missing
    // from the report.
    ASSERT_GT(before[0], 0);
    ASSERT_GT(before[1], 0);
    int64_t heap = doc["rssMemory"]["heap"].get<int64_t>();
    EXPECT_GE(heap, (before[0] + before[1]) * 1024);
    EXPECT_LE(heap, (after[0] + after[1]) * 1024);
    EXPECT_GT(heap, 24 << 20);
}

// ZGC prints no heap address and Shenandoah names its heap only as a reserved region: their
// heaps are still found, so that resident heap pages do not pass for JNI memory. Each runs the
// same load as a G1 JVM.
TEST_F(ReportLive, ZgcAndShenandoahHeapsAreNotJniMemory) {
    // The heap share of 100 MB is chosen well above the slack allowed further down, so a heap
    // booked as JNI memory cannot hide within it.
    const std::vector<std::string> load = {"--heap-mb", "100", "--direct-mb", "4", "--churn", "--exit-after", "300"};
    // Both in bytes, as the document has them. They stay 0 when a run yields no document.
    struct Figures {
        int64_t heap = 0, jni = 0;
    };
    // The heap's mappings (the memfd views, or the one at the reserved start) summed from smaps.
    auto heap_rss_kb = [](pid_t pid, const std::optional<uint64_t>& reserved_start) {
        int64_t kb = 0;
        bool counting = false;
        std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
        std::string line;
        while (std::getline(smaps, line)) {
            // In a header the dash of the address range comes before the first blank. A field line
            // without a dash gives npos for it, which is never less than the blank's position.
            if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                line.find('-') < line.find(' ')) {
                // Decided afresh at each header. With a reserved start, only the mapping at that
                // address counts; without one, every memfd view counts, so a page mapped in
                // several views is added once for each, as in the process's RSS.
                counting = reserved_start ? std::stoull(line.substr(0, line.find('-')), nullptr, 16) == *reserved_start
                                          : line.find("/memfd:java_heap") != std::string::npos;
            } else if (counting && line.rfind("Rss:", 0) == 0) {
                kb += std::stoll(line.substr(4));
            }
        }
        return kb;
    };
    // Runs one JVM under the common load and returns its resident heap and JNI memory. It returns
    // a value, so it cannot use ASSERT: a problem is recorded as a failure and zeros are returned.
    auto figures = [&](const std::vector<std::string>& options, const std::string& java, bool reserved_region,
                       bool check_heap) {
        auto jvm = start_sample_jvm(options, load, java);
        std::optional<uint64_t> reserved_start;
        if (reserved_region) {
            auto info = common::run_cmd({"jattach", std::to_string(jvm.pid()), "jcmd", "GC.heap_info"}, 60);
            // Group 1 is the start of the range on the line after the "Reserved region:" heading.
            static const common::Pattern range(R"(Reserved region:\s*\n\s*- \[(0x[0-9a-f]+),)");
            auto m = range.search(info.out);
            EXPECT_TRUE(m) << info.out;
            if (!m) return Figures{};
            reserved_start = std::stoull(m->str(1), nullptr, 16);
        }
        // smaps is read on both sides of the report, because the load keeps allocating and the
        // resident heap moves meanwhile.
        const int64_t before = heap_rss_kb(jvm.pid(), reserved_start);
        VorlanRun run;
        auto doc = report_json(jvm, &run);
        const int64_t after = heap_rss_kb(jvm.pid(), reserved_start);
        Figures f;
        // The failure is recorded here because the caller sees only zeros, and a JNI figure of 0
        // would pass its upper bound.
        if (doc.is_null()) {
            ADD_FAILURE() << "no document for " << java << " " << options[0];
            return f;
        }
        EXPECT_EQ(run.log.find("Can't find heap section in smaps!"), std::string::npos) << options[0];
        f.heap = doc["rssMemory"]["heap"].get<int64_t>();
        f.jni = doc["rssMemory"]["JNIMemory"].get<int64_t>();
        if (check_heap) {
            // The churning heap may have grown or shrunk between the two readings, so neither is
            // taken as the lower one; the report's figure must lie between the smaller and the
            // larger.
            EXPECT_GE(f.heap, std::min(before, after) * 1024) << options[0];
            EXPECT_LE(f.heap, std::max(before, after) * 1024) << options[0];
            EXPECT_GT(f.heap, 100 << 20) << options[0];
        }
        std::printf("%s %s: heap resident %lld MB, JNIMemory %lld MB\n", java.c_str(), options[0].c_str(),
                    static_cast<long long>(f.heap >> 20), static_cast<long long>(f.jni >> 20));
        return f;
    };
    // The baseline. check_heap is off because a G1 heap has no memfd mapping and no reserved start
    // is passed, so the smaps sum would be 0.
    const Figures g1 = figures({"-XX:+UseG1GC", "-Xmx512m"}, java_bin(), false, false);
    // If G1's heap were not found, its pages would swell the baseline's JNI memory and the
    // comparisons below would prove nothing.
    ASSERT_GT(g1.heap, 0);
    // JIT, class data and thread stacks vary a little between runs and collectors.
    const int64_t slack = 48 << 20;

    const Figures zgc17 = figures({"-XX:+UseZGC", "-Xmx512m"}, java_bin(), false, true);
    // A missed heap would push its 100 MB or more into JNI memory. That exceeds the 48 MB of
    // slack, so the check would fail.
    EXPECT_LE(zgc17.jni, g1.jni + slack);
    // Gathers the collectors that could not be tried, so that a missing JDK does not cut short the
    // checks that can run.
    std::string missing;
    if (auto home = jdk25_home()) {
        const Figures zgc25 = figures({"-XX:+UseZGC", "-Xmx512m"}, *home + "/bin/java", false, true);
        EXPECT_LE(zgc25.jni, g1.jni + slack);
    } else {
        missing += "no JDK 25 under /usr/lib/jvm: its ZGC is not checked; ";
    }
    // Whether this build has the collector is asked of the JVM itself: without it, the option
    // makes even -version exit with an error.
    auto probe = common::run_cmd({java_bin(), "-XX:+UseShenandoahGC", "-version"}, 60);
    if (probe.code == 0) {
        const Figures shen = figures({"-XX:+UseShenandoahGC", "-Xmx512m"}, java_bin(), true, true);
        EXPECT_LE(shen.jni, g1.jni + slack);
    } else {
        missing += "this JDK 17 has no Shenandoah";
    }
    // Left to the end so that everything available has been checked. A failure recorded earlier
    // still counts as a failure and not as a skip.
    if (!missing.empty()) GTEST_SKIP() << missing;
}

TEST_F(ReportLive, ConsoleReportPrintsEveryTableAligned) {
    auto jvm = start_sample_jvm({"-XX:+UseG1GC", "-Xmx128m", "-XX:NativeMemoryTracking=summary"},
                                {"--heap-mb", "8", "--exit-after", "300"});
    auto run = run_vorlan({"-p", std::to_string(jvm.pid()), "-g"}, work_.path(), work_ / "log");
    ASSERT_EQ(run.code, 0) << run.err << run.log;
    // Listed in the order in which they are printed; the loop below relies on that.
    std::vector<std::string> titles = {"Java进程内存概览", "JVM内存使用情况(JVM视角)", "JVM进程内存实际占用",
                                       "堆内内存使用情况(JVM视角)", "堆外内存使用情况(JVM视角)",
                                       "堆内对象内存占用排序(Top10)", "类加载器(classloader)加载数量排序(Top10)",
                                       "JVM参数列表", "Glibc 内存分析"};
    // Each search starts where the last title was found, so a title that is printed too early
    // counts as missing.
    size_t pos = 0;
    for (auto& t : titles) {
        size_t at = run.out.find(t, pos);
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << t << "\n" << run.out;
        pos = at;
    }
    // These two rows are fed by NMT categories, which is why this JVM runs with NMT on.
    EXPECT_NE(run.out.find("NMT其他内存(NMT Other)"), std::string::npos);
    EXPECT_NE(run.out.find("线程相关(Thread)"), std::string::npos);
    // Within each table every bordered line has the same display width, Chinese cells included.
    std::istringstream lines(run.out);
    std::string line;
    // width is that of the current table, or -1 between tables.
    int width = -1, tables = 0;
    while (std::getline(lines, line)) {
        bool bordered = !line.empty() && (line[0] == '+' || line[0] == '|');
        if (!bordered) {
            // Any line without a border ends the table, and the next one may then have another
            // width.
            width = -1;
            continue;
        }
        // Columns and not bytes: the two characters of 内存 take six bytes in UTF-8 but four columns
        // on a terminal.
        int w = common::get_display_width(line);
        if (width < 0) {
            width = w;
            ++tables;
        }
        EXPECT_EQ(w, width) << line;
    }
    EXPECT_GE(tables, static_cast<int>(titles.size()));
}

// --pod through the stand-in pod library: a host root whose proc is the real one and whose
// cgroup tree is a fixture, with the JVM listed in the container's cgroup.procs.
TEST_F(ReportLive, PodTargetGetsPodAndContainerRows) {
    auto jvm = start_sample_jvm({"-Xmx128m"}, {"--heap-mb", "8", "--exit-after", "300"});
    TempDir root("quenlo-podroot");
    // With the real proc under the fixture root, pids read from the fixture's cgroup.procs lead to
    // live processes.
    fs::create_directory_symlink("/proc", root / "proc");
    const std::string cg = root / "sys/fs/cgroup";
    // This file at the top of the tree is what marks a cgroup v2 hierarchy, so the groups below
    // use the v2 file names.
    write_file(cg + "/cgroup.controllers", "cpu memory pids\n");
    // Writes the memory files of one group. usage, anon and inactive_file are bytes, and max is
    // text because v2 writes the word max for no limit.
    auto group = [&](const std::string& rel, int64_t usage, const std::string& max, int64_t anon, int64_t inactive_file,
                     const std::string& procs) {
        write_file(cg + rel + "/memory.current", std::to_string(usage) + "\n");
        write_file(cg + rel + "/memory.max", max + "\n");
        write_file(cg + rel + "/memory.stat", "anon " + std::to_string(anon) + "\nfile 4096\ninactive_file " +
                                                  std::to_string(inactive_file) + "\n");
        write_file(cg + rel + "/cgroup.procs", procs);
    };
    group("/kubepods.slice/pod-web", 900 << 20, "max", 700 << 20, 100 << 20, "");
    // The JVM comes second in the list, after pid 1, so taking the first process of the container
    // would give the wrong target.
    group("/kubepods.slice/pod-web/app", 800 << 20, std::to_string(1 << 30), 600 << 20, 50 << 20,
          "1\n" + std::to_string(jvm.pid()) + "\n");
    nlohmann::json pods = {
        {"pods", {{"web", {{"Id", "0f1e"}, {"Uid", "u-1"}, {"Name", "web-7d9f"}, {"Namespace", "prod"},
                           {"CgroupParent", "/kubepods.slice/pod-web"}}}}},
        {"containers", {{"web", {{{"ContainerName", "app"}, {"ContainerCgroup", "/kubepods.slice/pod-web/app"}}}}}}};
    write_file(work_ / "pods.json", pods.dump());
    // Goes into the same tools directory as jattach, below the work path that run_vorlan exports.
    fs::copy_file(binary_dir() + "/testing/podlib/tools/libmerrow.so", work_ / "tools/libmerrow.so");
    const std::map<std::string, std::string> env = {{"ROOT_DIR", root.path()},
                                                    {"MERROW_STANDIN_JSON", work_ / "pods.json"}};

    const std::string out = work_ / "pod.json";
    // report_json is of no use here: it targets a pid and passes no extra environment.
    auto run = run_vorlan({"--pod", "web", "-g", "-j", out}, work_.path(), work_ / "log", env);
    ASSERT_EQ(run.code, 0) << run.err << run.log;
    auto doc = Json::parse(read_file(out));
    ASSERT_TRUE(doc["pid"].is_number_integer());
    EXPECT_EQ(doc["pid"], jvm.pid());
    // rss is the anon figure, 600 MB = 629145600. The working set is usage less inactive file
    // pages, 800 - 50 = 750 MB = 786432000, and the limit is 1 << 30.
    EXPECT_EQ(doc["containerInfo"], Json::parse(R"({"name": "app", "rss": 629145600, "working_set": 786432000,
                                                    "limit": 1073741824})"));
    EXPECT_EQ(doc["podInfo"]["name"], "web-7d9f");
    EXPECT_EQ(doc["podInfo"]["working_set"], (900 << 20) - (100 << 20));
    // The pod's memory.max holds the word max, which is reported as the largest 64-bit integer.
    EXPECT_EQ(doc["podInfo"]["limit"], INT64_MAX);
    auto k = keys(doc);
    // In the document the container comes before the pod; on the console, checked below, the pod
    // comes first. A change to one order must not carry over to the other.
    EXPECT_EQ(std::vector<std::string>(k.end() - 2, k.end()), (std::vector<std::string>{"containerInfo", "podInfo"}));

    auto console = run_vorlan({"--pod", "web", "-g"}, work_.path(), work_ / "log", env);
    ASSERT_EQ(console.code, 0) << console.err << console.log;
    size_t pod_title = console.out.find("Java所在Pod web 内存使用情况");
    size_t con_title = console.out.find("Java所在容器 app 内存使用情况");
    ASSERT_NE(pod_title, std::string::npos) << console.out;
    ASSERT_NE(con_title, std::string::npos);
    EXPECT_LT(pod_title, con_title);
    EXPECT_LT(con_title, console.out.find("Java进程内存概览"));
    EXPECT_NE(console.out.find("K8s工作内存(working_set)"), std::string::npos);
}

// An agent the user loaded with its HTTP server off is reused over the console, and left running.
TEST_F(ReportLive, ReusedTelnetOnlyAgentStillYieldsAReport) {
    auto jvm = start_sample_jvm({"-Xmx128m"}, {"--heap-mb", "8", "--exit-after", "300"});
    // The user's agent has a directory of its own, so its properties differ from those of the copy
    // under work_.
    TempDir user("quenlo-user-agent");
    const int telnet_port = free_port();
    for (const char* f : {"arthas-agent.jar", "arthas-agent-native.so"})
        fs::copy_file(agent_build_dir() + "/" + f, user / f);
    // The stream is a temporary, so the file is closed at the end of this statement and is
    // complete before the agent is loaded.
    std::ofstream(user / "arthas.properties") << "arthas.httpPort=-1\narthas.telnetPort=" << telnet_port << "\n";
    // The agent's log stamps whole seconds and an equal stamp keeps the earlier line: the bind
    // lines of earlier runs must lie in an older second than this agent's.
    const auto second = [] {
        return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    };
    const auto earlier = second();
    ASSERT_TRUE(testsupport::wait_until([&] { return second() > earlier; }, std::chrono::seconds(5)));
    // instrument is the JDK's own library for loading Java agents, and false says that it is given
    // by name and not by absolute path.
    auto load = common::run_cmd({"jattach", std::to_string(jvm.pid()), "load", "instrument", "false",
                                 user / "arthas-agent.jar"},
                                60);
    ASSERT_EQ(load.code, 0) << load.out << load.err;

    VorlanRun run;
    auto doc = report_json(jvm, &run);
    ASSERT_FALSE(doc.is_null()) << run.log;
    EXPECT_GT(doc["jvmMemory"]["heap"]["used"].get<int64_t>(), 0);
    EXPECT_TRUE(doc["jvmMemory"]["buffer_pool"].contains("used"));
    ASSERT_GT(doc["classLoader"].size(), 0u);
    // The type shows the route: text means that the row was read from the console and not taken
    // from an HTTP answer.
    EXPECT_TRUE(doc["classLoader"][0]["numberOfInstance"].is_string()) << "console rows carry text";
    // The user's agent still answers on its console.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(telnet_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only the connection is tested: it succeeds as long as something listens on the port, and no
    // command is sent.
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "the reused agent was stopped";
    ::close(s);
}

// The malloc reader cannot read the target's memory (the host root shows its proc entries but
// not mem): the glibc table and ptmallocStats are left out and the report still comes.
TEST_F(ReportLive, FailingMallocReaderLeavesOutTheGlibcParts) {
    auto jvm = start_sample_jvm({"-Xmx128m"}, {"--heap-mb", "8", "--exit-after", "300"});
    const std::string pid = std::to_string(jvm.pid());
    TempDir root("quenlo-nomem-root");
    // The target's entry is a real directory so that single files can be left out of it; a link to
    // the whole of it would show them all.
    fs::create_directories(root / "proc/" + pid);
    for (auto& e : fs::directory_iterator("/proc")) {
        std::string name = e.path().filename();
        if (name == pid) continue;
        // The links hold absolute paths and are resolved when read. One whose process has ended in
        // the meantime merely dangles, since making a link does not require its target to exist.
        fs::create_symlink(e.path(), root / "proc/" + name);
    }
    for (auto& e : fs::directory_iterator("/proc/" + pid)) {
        std::string name = e.path().filename();
        // Without these two the process can still be found and its smaps read, but its memory
        // contents cannot.
        if (name == "mem" || name == "pagemap") continue;
        fs::create_symlink(e.path(), root / "proc/" + pid + "/" + name);
    }
    const std::map<std::string, std::string> env = {{"ROOT_DIR", root.path()}};
    const std::string out = work_ / "nomem.json";
    auto run = run_vorlan({"-p", pid, "-g", "-j", out}, work_.path(), work_ / "log", env);
    ASSERT_EQ(run.code, 0) << run.err << run.log;
    EXPECT_NE(run.log.find("Failed to get ptmalloc stats:"), std::string::npos) << run.log;
    auto doc = Json::parse(read_file(out));
    EXPECT_FALSE(doc.contains("ptmallocStats"));
    EXPECT_TRUE(doc["glibcMemory"].empty());
    // The attribution loses the entry altogether and does not show it as 0.
    EXPECT_FALSE(doc["rssMemory"].contains("glibcCached"));
    EXPECT_GT(doc["rssMemory"]["heap"].get<int64_t>(), 0);

    auto console = run_vorlan({"-p", pid, "-g"}, work_.path(), work_ / "log", env);
    ASSERT_EQ(console.code, 0) << console.err;
    EXPECT_NE(console.out.find("JVM参数列表"), std::string::npos);
    // No title either, unlike the jemalloc case, where the title stays and the reason stands
    // beneath it.
    EXPECT_EQ(console.out.find("Glibc 内存分析"), std::string::npos);
}

// A JVM whose malloc is jemalloc's (preloaded, a common cure for RSS creep): the report says so
// where the glibc view would be and in the log, and the document keeps its keys.
TEST_F(ReportLive, JvmUnderJemallocSaysGlibcMallocIsNotInUse) {
    const std::string jemalloc = "/usr/lib/x86_64-linux-gnu/libjemalloc.so.2";
    if (::access(jemalloc.c_str(), R_OK) != 0) GTEST_SKIP() << jemalloc << " not installed (libjemalloc2)";
    ChildProcess::Options options;
    // Set for the JVM alone; the test and vorlan keep their own malloc.
    options.env = {{"LD_PRELOAD", jemalloc}};
    auto jvm = start_sample_jvm({"-Xmx128m"}, {"--heap-mb", "8", "--exit-after", "300"}, java_bin(), options);
    // The same wording must appear in the log and on the console, so both are checked against this
    // one string.
    const std::string reason =
        "glibc malloc is not in use in pid " + std::to_string(jvm.pid()) + " (libjemalloc.so.2 is loaded)";

    VorlanRun run;
    auto doc = report_json(jvm, &run);
    ASSERT_FALSE(doc.is_null());
    // DOC_KEYS without its last element, which is ptmallocStats. glibcMemory keeps its place
    // although it is empty.
    EXPECT_EQ(keys(doc), std::vector<std::string>(DOC_KEYS.begin(), DOC_KEYS.end() - 1)) << "no ptmallocStats";
    EXPECT_TRUE(doc["glibcMemory"].empty());
    EXPECT_NE(run.log.find("Failed to get ptmalloc stats: get stats error: " + reason), std::string::npos) << run.log;

    auto console = run_vorlan({"-p", std::to_string(jvm.pid()), "-g"}, work_.path(), work_ / "log");
    ASSERT_EQ(console.code, 0) << console.err << console.log;
    size_t title = console.out.find("Glibc 内存分析");
    ASSERT_NE(title, std::string::npos) << console.out;
    // Searched from the title onwards, so the reason has to stand below the heading and not merely
    // somewhere in the output.
    EXPECT_NE(console.out.find(reason, title), std::string::npos) << console.out;
    EXPECT_EQ(console.out.find("Arena 数量"), std::string::npos);
}
