// The watch's analysis on made-up series: the rate, the noise floor, the top grower and its
// sentence; a report reduced to a sample; the document; the options.

#include <cmath>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "vorlan/command_line.h"
#include "vorlan/run_exit.h"
#include "vorlan/watch/growth.h"
#include "vorlan/watch/watch_html.h"
#include "vorlan/watch/watch_output.h"
#include "vorlan/watch/watch_sample.h"

using namespace vorlan;
using namespace vorlan::watch;

namespace {

// A 64-bit integer, so expected sizes such as 300 * MB compare exactly with the stored byte
// values; multiplied by a double, as the curves do, it becomes floating point and is rounded when
// a sample is filled.
constexpr int64_t MB = 1024 * 1024;

// A series of `n` samples one second apart; each named component follows its function of the
// sample's time in seconds (bytes, or a count). Unnamed components have no value.
using Curve = std::function<double(double)>;
// Times run from 0 to n - 1, so n samples span n - 1 seconds: 30 samples of a curve rising 60
// MB/min gain 29 MB, not 30. Each sample's values are sized to the full component list first,
// because they are written by component index.
std::vector<WatchSample> series(int n, const std::map<std::string, Curve>& curves) {
    std::vector<WatchSample> out;
    for (int i = 0; i < n; ++i) {
        WatchSample s;
        s.seconds = i;
        s.epoch_ms = 1700000000000 + i * 1000;
        s.values.resize(components().size());
        // Rounds rather than truncates, so a curve value a hair below a whole byte or count does
        // not lose one and break an exact comparison.
        for (const auto& [key, f] : curves) s.values[component_index(key)] = static_cast<int64_t>(std::llround(f(i)));
        out.push_back(std::move(s));
    }
    return out;
}

Curve flat(double mb) { return [mb](double) { return mb * MB; }; }
// The rate is per minute while t is in seconds: per_min(20, 120) gives 20 MB at t = 0, 24 MB at t
// = 2 and 28 MB at t = 4. Both numbers are captured by value, since the curve is called after this
// function has returned.
Curve per_min(double base_mb, double mb_per_min) {
    return [=](double t) { return (base_mb + mb_per_min * t / 60.0) * MB; };
}
// The recorded values in MB, one a second.
Curve recorded(std::vector<double> mb) {
    // The time serves as the index, so the list needs at least as many values as the series has
    // samples; at() throws if it is shorter.
    return [mb = std::move(mb)](double t) { return mb.at(static_cast<size_t>(t)) * MB; };
}
// Rises by `mb` within the first seconds, then stays: a warm-up.
Curve step(double base_mb, double mb, double at) {
    // A single jump with no ramp: step(10, 8, 3) is 10 MB up to t = 2 and 18 MB from t = 3 on.
    return [=](double t) { return (base_mb + (t >= at ? mb : 0)) * MB; };
}

// The result refers into v.rows, so the verdict must outlive it. A component without a row ends
// the test with an exception that names the key.
const GrowthRow& row(const GrowthVerdict& v, const std::string& key) {
    for (const auto& r : v.rows)
        if (r.component->key == key) return r;
    throw std::runtime_error("no row " + key);
}

}  // namespace

// Besides the exact line, this pins the degenerate inputs: with one point, or with all x equal,
// the spread of x is zero and the slope must come out as 0 rather than a division by zero.
TEST(LeastSquares, SlopeOfALineAndOfALineWithOneSpike) {
    std::vector<double> x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, y;
    for (double v : x) y.push_back(3 * v + 10);
    EXPECT_DOUBLE_EQ(least_squares_slope(x, y), 3.0);
    y[5] += 100;  // one spike in the middle moves the slope by little
    // For x from 0 to 9 the mean is 4.5 and the squared deviations sum to 82.5, so the spike at x
    // = 5 adds 0.5 * 100 / 82.5, about 0.61, which fits the tolerance of 1.
    EXPECT_NEAR(least_squares_slope(x, y), 3.0, 1.0);
    EXPECT_EQ(least_squares_slope({1}, {5}), 0.0);
    EXPECT_EQ(least_squares_slope({2, 2, 2}, {1, 5, 9}), 0.0);
}

// Ten points make 45 pairs, and only the 9 that include the dipped point change slope: 6 fall and
// 3 rise. The other 36 still have slope 3, so the median is unmoved where a least-squares fit
// would shift.
TEST(MedianSlope, OneDipCannotDecideIt) {
    std::vector<double> x{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, y;
    for (double v : x) y.push_back(3 * v + 10);
    EXPECT_DOUBLE_EQ(median_slope(x, y), 3.0);
    y[6] -= 100;
    EXPECT_DOUBLE_EQ(median_slope(x, y), 3.0);
    // The six pairwise slopes, sorted, are 1, 1, 1, 2, 2.5 and 4; the middle two, 1 and 2, average
    // to 1.5.
    EXPECT_DOUBLE_EQ(median_slope({0, 1, 2, 3}, {0, 1, 2, 6}), 1.5) << "even count: the mean of the middle two";
    EXPECT_EQ(median_slope({1}, {5}), 0.0);
    EXPECT_EQ(median_slope({2, 2, 2}, {1, 5, 9}), 0.0);
}

// An empty top means that no component may be named. sentence_start is only a prefix, so a case
// can stop before decimals or a tail that it does not care about.
struct VerdictCase {
    const char* name;
    int samples;
    std::map<std::string, Curve> curves;
    std::optional<std::string> top;
    const char* sentence_start;
};

// Each case overrides a few curves of a steady JVM and checks both who is named and why. The two
// must agree, as the cause in the sentence depends on the neighbouring components as well as on
// the top one.
TEST(Growth, TopGrowerAndItsSentence) {
    // A JVM around 200 MB: heap, glibc, JNI and threads as a steady one shows them, then one thing changed.
    auto base = [](std::map<std::string, Curve> changed) {
        // Threads are a plain count, so they get their own function instead of flat(), which would
        // multiply by MB.
        std::map<std::string, Curve> c = {{"rss", flat(200)},         {"heapResident", flat(100)}, {"nonheap", flat(40)},
                                          {"metaspace", flat(30)},    {"direct", flat(1)},         {"glibcCached", flat(10)},
                                          {"jni", flat(20)},          {"threads", [](double) { return 30.0; }}};
        // Replaces a base curve or adds a new one; nmt.thread, for instance, exists only in the
        // cases that pass it.
        for (auto& [k, f] : changed) c[k] = f;
        return c;
    };
    // Two floors apply: 30 MB/min over 6 samples is only 2.5 MB in 5 seconds, so it stays unnamed
    // despite its rate. Steps are the harder input. With 25 samples, a jump at t = 17 is straddled
    // by 17 * 8 = 136 of the 300 pairs, so the median pairwise slope is 0. A jump at t = 12 is
    // straddled by 12 * 13 = 156, more than half, so that median is above 0 and cannot be the sole
    // test; the verdict must still name nothing.
    const std::vector<VerdictCase> cases = {
        {"jni leak", 30, base({{"jni", per_min(20, 60)}, {"rss", per_min(200, 60)}}), "jni",
         "JNI memory grew 60.0 MB/min: native allocations outside the JVM's tracking; glibc cache steady"},
        {"direct leak beside a glibc cache that grows too", 30,
         base({{"direct", per_min(1, 90)}, {"glibcCached", per_min(10, 20)}}), "direct",
         "Direct buffers grew 90.0 MB/min: direct ByteBuffers kept reachable; glibc cache grew 20.0 MB/min"},
        {"metaspace leak", 30, base({{"nonheap", per_min(40, 30)}, {"metaspace", per_min(30, 29)}}), "nonheap",
         "Non-heap grew 30.0 MB/min: metaspace: classes loaded and never unloaded"},
        {"code cache growth", 30, base({{"nonheap", per_min(40, 30)}}), "nonheap",
         "Non-heap grew 30.0 MB/min: compiled code in the code cache"},
        {"glibc cache growth has no glibc tail", 30, base({{"glibcCached", per_min(10, 30)}}), "glibcCached",
         "Glibc cached grew 30.0 MB/min: freed malloc memory that glibc keeps (vorlan --malloc-trim hands it back)"},
        {"thread leak seen as JNI memory", 30,
         base({{"threads", [](double t) { return 30 + 10 * t; }}, {"jni", per_min(20, 60)}}), "threads",
         "Threads grew 600/min (30 to 320), JNI memory up 60.0 MB/min: threads started and never ended"},
        {"thread leak seen by NMT", 30,
         base({{"threads", [](double t) { return 30 + 10 * t; }}, {"nmt.thread", per_min(5, 60)}}), "threads",
         "Threads grew 600/min (30 to 320), NMT Thread up 60.0 MB/min"},
        {"threads beside a direct leak: the buffers are named", 30,
         base({{"threads", [](double t) { return 30 + t; }}, {"direct", per_min(1, 90)}}), "direct", "Direct buffers grew"},
        {"steady", 30, base({}), std::nullopt, "Nothing grew above the noise floor (2 MB/min and 4 MB over the watch)"},
        {"warm-up step levels off", 30, base({{"glibcCached", step(10, 8, 3)}, {"heapResident", step(100, 30, 5)}}),
         std::nullopt, "Nothing grew above the noise floor"},
        {"glibc cache swinging around its level after a warm-up", 40,
         base({{"glibcCached", [](double t) { return (t < 8 ? 1.5 + 0.7 * t : 7.0 + (static_cast<int>(t) % 3 - 1) * 3.0) * MB; }},
               {"glibcInUse", flat(10)}}),
         std::nullopt, "Nothing grew"},
        {"a leak with the same swings is still named", 40,
         base({{"glibcCached", [](double t) { return (10 + 2 * t + (static_cast<int>(t) % 3 - 1) * 3.0) * MB; }}}),
         "glibcCached", "Glibc cached grew 120."},
        {"glibc cache stepping up late in the watch", 25, base({{"glibcCached", step(2.5, 8, 17)}}), std::nullopt,
         "Nothing grew"},
        {"a step in the middle of the watch", 25, base({{"heapResident", step(100, 10, 12)}}), std::nullopt,
         "Nothing grew"},
        // Recorded from a JVM leaking through JNI: glibc handed 10 MB back once, late in the watch.
        {"a leak with one dip", 25,
         base({{"jni", recorded({57.8, 59.7, 59.9, 62.1, 64.2, 66.1, 68.5, 69.5, 72.2, 74.8, 77.7, 82.8, 90.8,
                                 95.9, 96.4, 98.3, 100.3, 102.3, 92.2, 94.2, 96.3, 98.3, 100.4, 103.0, 105.4})},
               {"heapResident", recorded({5.9, 6.1, 6.3, 6.5, 6.7, 6.8, 7.0, 7.3, 7.6, 7.6, 7.8, 8.0, 8.2,
                                          8.4, 8.6, 8.7, 8.9, 9.2, 9.2, 9.4, 9.8, 9.8, 10.0, 10.1, 12.2})}}),
         "jni", "JNI memory grew 127."},
        {"creep below the rate floor", 60, base({{"jni", per_min(20, 1.5)}}), std::nullopt, "Nothing grew"},
        {"short watch, small change", 6, base({{"jni", per_min(20, 30)}}), std::nullopt, "Nothing grew"},
        {"a few new threads are no leak", 30, base({{"threads", [](double t) { return t < 10 ? 30 : 38; }}}), std::nullopt,
         "Nothing grew"},
        {"RSS grows in a part that is not ranked", 30,
         base({{"rss", per_min(200, 40)}, {"nmt.internal", per_min(1, 40)}}), std::nullopt,
         "VmRSS grew 40.0 MB/min, but none of its parts above the noise floor"},
        {"two samples", 2, base({{"jni", per_min(20, 600)}}), std::nullopt, "Too few samples for a trend (2)"},
    };
    // SCOPED_TRACE puts the case name into each failure, and the checks are non-fatal, so one run
    // reports all the cases that break.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = analyse_growth(series(c.samples, c.curves));
        EXPECT_EQ(v.top, c.top);
        // rfind with start position 0 can match only at the beginning, which makes this a prefix
        // test.
        EXPECT_EQ(v.sentence.rfind(c.sentence_start, 0), 0u) << v.sentence;
    }
}

// The rates are 40, 10, 0 and -60 MB/min, sorted by signed value, so a shrinking part comes after
// a steady one. Threads follow although their rate of 0 is above -60, because a count per minute
// cannot be ranked against bytes. Components without values get no row.
TEST(Growth, RowsSortedByRateWithCountsLastAndShrinkingNamed) {
    auto v = analyse_growth(series(30, {{"rss", flat(200)},
                                        {"jni", per_min(20, 10)},
                                        {"direct", per_min(50, 40)},
                                        {"heapResident", per_min(300, -60)},
                                        {"threads", [](double) { return 30.0; }}}));
    std::vector<std::string> order;
    for (const auto& r : v.rows) order.push_back(r.component->key);
    EXPECT_EQ(order, (std::vector<std::string>{"direct", "jni", "rss", "heapResident", "threads"}));
    EXPECT_EQ(row(v, "heapResident").trend, Trend::SHRINKS);
    EXPECT_EQ(row(v, "direct").trend, Trend::GROWS);
    EXPECT_EQ(row(v, "direct").first, 50 * MB);
    EXPECT_NEAR(row(v, "direct").rate_per_min, 40.0 * MB, 0.01 * MB);
    EXPECT_EQ(v.top, "direct");
}

// The input sizes are all distinct enough to show which field feeds which component, and they mix
// units: process and NMT figures are in KB, the others in bytes, while a sample holds bytes.
TEST(WatchSample, FiguresOfOneReport) {
    MemoryReport r;
    r.process.vm_rss_kb = 300 * 1024;
    r.process.threads = 42;
    r.jvm_memory = OrderedJson::parse(R"({
        "heap": {"max": 1, "used": 104857600, "total": 1},
        "nonheap": {"max": 1, "used": 52428800, "total": 1,
                    "metaspace": {"max": 1, "used": 31457280, "total": 1},
                    "compressed_class_space": {"max": 1, "used": 4194304, "total": 1},
                    "codeheap_'non-nmethods'": {"max": 1, "used": 1048576, "total": 1}},
        "buffer_pool": {"max": 0, "used": 0, "total": 0,
                        "direct": {"max": 0, "used": 8388608, "total": 0},
                        "mapped": {"max": 0, "used": 2097152, "total": 0},
                        "mapped - 'non-volatile memory'": {"max": 0, "used": 1048576, "total": 0}}})");
    // The heap here is the resident 90 MB, kept apart from the 100 MB that the JVM reports as
    // used.
    r.rss_memory = OrderedJson::parse(R"({"JNIMemory": 7340032, "glibcCached": 3145728, "heap": 94371840})");
    r.glibc = OrderedJson::parse(R"({"glibcCachedEstimated": 3145728, "glibcInUseBytes": 9437184})");
    r.nmt_mode = "detail";
    // Detail mode: resident size where NMT gave one, else committed; Other without the direct buffers.
    r.formatted = OrderedJson::parse(R"({"heap": {}, "nonheap": {
        "thread": {"committed_kb": 20480, "rss_kb": 4096},
        "gc": {"committed_kb": 30720},
        "other": {"committed_kb": 10240, "rss_kb": 10240}}})");
    // Some figures are combined: metaspace is 30 MB plus 4 MB of compressed class space, mapped is
    // 2 MB plus 1 MB of non-volatile mappings, and nmt.other is 10 MB less the 8 MB of direct
    // buffers. nmt.gc has no resident size, so its committed 30 MB is used.
    auto s = sample_from_report(r, 12.5, 1700000000000);
    EXPECT_EQ(s.seconds, 12.5);
    const std::map<std::string, std::optional<int64_t>> expected = {
        {"rss", 300 * MB},       {"threads", 42},         {"heapUsed", 100 * MB},   {"heapResident", 90 * MB},
        {"nonheap", 50 * MB},    {"metaspace", 34 * MB},  {"direct", 8 * MB},       {"mapped", 3 * MB},
        {"nmt.thread", 4 * MB},  {"nmt.gc", 30 * MB},     {"nmt.other", 2 * MB},    {"nmt.symbol", std::nullopt},
        {"glibcInUse", 9 * MB},  {"glibcCached", 3 * MB}, {"jni", 7 * MB}};
    // A category missing from the report, such as nmt.symbol, must stay without a value; a 0 would
    // read as a measurement.
    for (const auto& [key, value] : expected) EXPECT_EQ(s.value(key), value) << key;

    // Without NMT and without glibc's view those components have no value.
    r.nmt_mode.reset();
    r.glibc = OrderedJson::object();
    auto plain = sample_from_report(r, 0, 0);
    // The formatted NMT figures are still in the report, so it is the missing mode that must
    // suppress them.
    EXPECT_EQ(plain.value("nmt.thread"), std::nullopt);
    // rss_memory still carries a glibcCached figure, yet the component must be empty once the
    // glibc view is; jni, which comes from rss_memory, stays.
    EXPECT_EQ(plain.value("glibcCached"), std::nullopt);
    EXPECT_EQ(plain.value("jni"), 7 * MB);
}

TEST(WatchOutput, LinesDocumentAndTable) {
    auto samples = series(5, {{"rss", per_min(200, 120)}, {"jni", per_min(20, 120)}, {"nmt.thread", flat(3)},
                              {"nmt.gc", flat(9)}, {"nmt.symbol", flat(1)}, {"nmt.compiler", flat(0.5)}});
    // The columns are chosen from this first sample and then used for the later lines, so header
    // and lines must come from the same object.
    SampleLines lines(samples.front());
    // The three largest NMT categories of the first sample get a column.
    const std::string header = lines.header();
    EXPECT_NE(header.find("nmt:gc"), std::string::npos) << header;
    EXPECT_NE(header.find("nmt:thread"), std::string::npos);
    EXPECT_NE(header.find("nmt:symbol"), std::string::npos);
    EXPECT_EQ(header.find("nmt:compiler"), std::string::npos);
    // At t = 2, VmRSS has risen from 200 MB by 2 MB a second to 204.0.
    EXPECT_NE(lines.line(samples[2]).find("204.0"), std::string::npos) << lines.line(samples[2]);

    auto verdict = analyse_growth(samples);
    WatchRun run{.pid = 77, .interval_seconds = 1, .nmt_mode = "summary", .interrupted = true, .samples = samples};
    auto doc = build_watch_document(run, verdict);
    std::vector<std::string> keys;
    for (auto& [k, v] : doc.items()) keys.push_back(k);
    // The order of the keys is checked as well as their names, so adding, removing or moving a key
    // fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "pid", "intervalSeconds", "nmtMode", "interrupted", "components",
                                              "samples", "growth", "topGrower", "summary", "noiseFloor"}));
    EXPECT_EQ(doc["version"], WATCH_DOCUMENT_VERSION);
    EXPECT_NE(doc["version"], "2.0");
    EXPECT_EQ(doc["samples"].size(), 5u);
    EXPECT_EQ(doc["samples"][4]["values"]["jni"], 28 * MB);
    // A component without a value is left out of the sample's object instead of being written as
    // null.
    EXPECT_FALSE(doc["samples"][0]["values"].contains("direct"));
    EXPECT_EQ(doc["topGrower"], "jni");
    // VmRSS and JNI both grow 120 MB/min, and VmRSS is listed first, yet the top grower is jni:
    // the total is shown but never named as the cause, so the top grower is not simply the first
    // row.
    EXPECT_EQ(doc["growth"][0]["key"], "rss");

    const std::string table = render_growth(verdict, samples.size());
    EXPECT_NE(table.find("Growth over 5 samples"), std::string::npos);
    // The verdict's sentence carries no full stop of its own; the table adds it.
    EXPECT_NE(table.find(verdict.sentence + ".\n"), std::string::npos);
    EXPECT_NE(table.find("Noise floor: 2 MB/min"), std::string::npos);
}

// Checks the page's data in its dumped JSON form instead of rendered HTML. The labels are searched
// with their quotes, so each must be a complete JSON string and not part of a longer text.
TEST(WatchHtml, SeriesDrawnAndVerdictShown) {
    auto samples = series(6, {{"rss", per_min(200, 120)}, {"jni", per_min(20, 120)}, {"direct", flat(4)},
                              {"nmt.internal", flat(1)}, {"threads", [](double) { return 30.0; }}});
    auto verdict = analyse_growth(samples);
    WatchRun run{.pid = 77, .interval_seconds = 1, .nmt_mode = std::nullopt, .interrupted = false, .samples = samples};
    const auto data = build_watch_html(run, verdict).data().dump();
    EXPECT_NE(data.find(verdict.sentence), std::string::npos);
    // VmRSS and the ranked parts are drawn, an unranked steady one is not; threads get their own chart.
    for (const char* label : {"\"VmRSS\"", "\"JNI memory\"", "\"direct buffers\"", "\"Threads\""})
        EXPECT_NE(data.find(label), std::string::npos) << label;
    // The search includes the key after the label, so it targets a drawn series and not a mere
    // mention of the name; it relies on "style" directly following the label in the dump.
    EXPECT_EQ(data.find("\"NMT Internal\",\"style\""), std::string::npos);
}

TEST(WatchOptions, IntervalAndCount) {
    // The arguments start at the first option, without a program name. Both streams are local, so
    // messages from rejected options do not clutter the test output.
    auto parse = [](std::vector<std::string> args) {
        std::ostringstream out, err;
        return parse_command_line(args, out, err);
    };
    auto o = parse({"-p", "5", "-g", "--interval", "10", "--count", "6"});
    EXPECT_TRUE(o.watching());
    EXPECT_EQ(o.interval, 10);
    EXPECT_EQ(o.count, 6);
    EXPECT_EQ(parse({"-g", "--interval", "3"}).count, 0) << "until interrupted";
    EXPECT_FALSE(parse({"-g"}).watching());

    // The first list spells out its type so that the loop can deduce the element type; the bare
    // braces after it have none of their own.
    for (std::vector<std::string> bad : {std::vector<std::string>{"-g", "--count", "5"},  // no interval
                                         {"-p", "5", "--interval", "5"},                  // no -g
                                         {"-g", "--interval", "0"},
                                         {"-g", "--interval", "-2"},
                                         {"-g", "--interval", "1.5"},
                                         {"-g", "--interval", "5", "--count", "-1"}}) {
        try {
            parse(bad);
            // Reached only if parsing did not throw. The failure is non-fatal, so the remaining
            // bad option sets are still tried.
            ADD_FAILURE() << "accepted: " << ::testing::PrintToString(bad);
        } catch (const RunExit& e) {
            // Rejected options must end the run with status 2; an exception of another type is not
            // caught here and fails the test.
            EXPECT_EQ(e.status(), 2) << ::testing::PrintToString(bad);
        }
    }
}
