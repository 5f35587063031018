/*
 * Renders a watch as text and as JSON. SampleLines picks its columns once, from the first sample,
 * and then formats the header and every later line with the same columns and widths, so they
 * align. After the watch, render_growth and build_watch_document both work from the verdict's
 * rows: the text shows rounded MB, the document keeps raw bytes. Nothing here prints or writes;
 * the strings and the document are returned to the caller.
 */
#include "vorlan/watch/watch_output.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "common/console_table.h"

namespace vorlan::watch {
namespace {

constexpr double MB = 1024.0 * 1024.0;

// Keys of the catalogue, in column order; the NMT columns go between the two lists. A key the
// catalogue lacks makes the SampleLines constructor throw through component_index.
const std::vector<std::string> FIXED_BEFORE_NMT = {"rss",    "heapUsed", "heapResident", "nonheap",
                                                   "direct", "mapped",   "threads"};
const std::vector<std::string> FIXED_AFTER_NMT = {"glibcInUse", "glibcCached", "jni"};

// Shortens names for the narrow sample lines: "nmt.other" becomes "nmt:other", the 4 being the
// length of "nmt.". Keys not listed here, such as "rss", keep their catalogue label.
std::string short_label(const Component& c) {
    if (c.key.rfind("nmt.", 0) == 0) return "nmt:" + c.key.substr(4);
    if (c.key == "heapResident") return "heap res";
    if (c.key == "direct") return "direct";
    if (c.key == "mapped") return "mapped";
    if (c.key == "glibcInUse") return "glibc use";
    if (c.key == "glibcCached") return "glibc cache";
    if (c.key == "jni") return "JNI";
    return c.label;
}

// Header and lines both take their width from here. "glibc cache" gets 11, "JNI" the minimum of 9;
// a longer number is not cut but pushes the rest of its line to the right.
int column_width(const Component& c) { return std::max<int>(9, static_cast<int>(short_label(c).size())); }

// Local time of day. The division drops the milliseconds, so 1999 ms falls in second 1. The result
// has 8 characters, the width of the time column.
std::string clock_text(int64_t epoch_ms) {
    std::time_t t = static_cast<std::time_t>(epoch_ms / 1000);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

std::string amount(const Component& c, double value) {
    if (c.unit == Unit::COUNT) return fmt::format("{:.0f}", value);
    return fmt::format("{:.1f}", value / MB);
}

// The plus sign is forced so that growth and shrinkage stand out: 3,145,728 bytes per minute give
// "+3.0". Threads add "/min" because the column's heading, MB/min, does not fit them.
std::string rate_text(const GrowthRow& r) {
    if (r.component->unit == Unit::COUNT) return fmt::format("{:+.1f}/min", r.rate_per_min);
    return fmt::format("{:+.1f}", r.rate_per_min / MB);
}

// The JSON document uses these words too, so rewording one changes the document as well as the
// console table. With no default case, compilers can warn about an enumerator that is not handled.
const char* trend_text(Trend t) {
    switch (t) {
        case Trend::GROWS: return "grows";
        case Trend::SHRINKS: return "shrinks";
        case Trend::STEADY: break;
    }
    return "steady";
}

}  // namespace

// A category without a value in this first sample gets no column later either, even if it appears
// or becomes the largest, since columns_ is not changed again.
SampleLines::SampleLines(const WatchSample& first) {
    for (const auto& key : FIXED_BEFORE_NMT) columns_.push_back(component_index(key));
    std::vector<std::pair<int64_t, size_t>> nmt;
    const auto& catalogue = components();
    for (size_t i = 0; i < catalogue.size() && i < first.values.size(); ++i)
        if (catalogue[i].key.rfind("nmt.", 0) == 0 && first.values[i]) nmt.emplace_back(*first.values[i], i);
    // Largest first, with ties left in catalogue order. Sizes 40, 90, 10 and 60 give columns for
    // 90, 60 and 40.
    std::stable_sort(nmt.begin(), nmt.end(), [](auto& a, auto& b) { return a.first > b.first; });
    for (size_t k = 0; k < nmt.size() && k < ROW_NMT_CATEGORIES; ++k) columns_.push_back(nmt[k].second);
    for (const auto& key : FIXED_AFTER_NMT) columns_.push_back(component_index(key));
}

std::string SampleLines::header() const {
    std::string out = fmt::format("{:<8}", "time");
    for (size_t i : columns_) {
        const auto& c = components()[i];
        out += fmt::format(" {:>{}}", short_label(c), column_width(c));
    }
    return out + "   (MB)";
}

std::string SampleLines::line(const WatchSample& sample) const {
    std::string out = fmt::format("{:<8}", clock_text(sample.epoch_ms));
    for (size_t i : columns_) {
        const auto& c = components()[i];
        // A sample without this value prints "-" in the full column width, so the columns after it
        // stay in place.
        const auto& v = i < sample.values.size() ? sample.values[i] : std::nullopt;
        out += fmt::format(" {:>{}}", v ? amount(c, static_cast<double>(*v)) : "-", column_width(c));
    }
    return out;
}

std::string render_growth(const GrowthVerdict& verdict, size_t sample_count) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& r : verdict.rows) {
        const auto& c = *r.component;
        // The change is rounded from the raw difference, not from the two rounded figures: 10.04
        // MB growing to 10.06 MB prints as 10.0, 10.1 and +0.0.
        rows.push_back({c.label, amount(c, static_cast<double>(r.first)), amount(c, static_cast<double>(r.last)),
                        c.unit == Unit::COUNT ? fmt::format("{:+d}", r.change()) : fmt::format("{:+.1f}", r.change() / MB),
                        rate_text(r), trend_text(r.trend)});
    }
    std::string out = common::print_table({"component", "first (MB)", "last (MB)", "change (MB)", "MB/min", "trend"},
                                          rows, fmt::format("Growth over {} samples", sample_count), std::nullopt,
                                          /*show=*/false);
    out += verdict.sentence + ".\n";
    out += fmt::format("Noise floor: {:.0f} MB/min and {:.0f} MB over the watch ({:.0f} threads), rising "
                       "through both halves of it; {}.\n",
                       NOISE_FLOOR_MB_PER_MIN, NOISE_FLOOR_MB, NOISE_FLOOR_THREADS, NOISE_FLOOR_REASON);
    return out;
}

// The ordered JSON type keeps keys in the order they are inserted, so the statements below fix the
// layout of the document.
nlohmann::ordered_json build_watch_document(const WatchRun& run, const GrowthVerdict& verdict) {
    using Json = nlohmann::ordered_json;
    const auto& catalogue = components();
    Json doc = Json::object();
    doc["version"] = WATCH_DOCUMENT_VERSION;
    doc["pid"] = run.pid;
    doc["intervalSeconds"] = run.interval_seconds;
    doc["nmtMode"] = run.nmt_mode ? Json(*run.nmt_mode) : Json(nullptr);
    doc["interrupted"] = run.interrupted;
    Json comps = Json::array();
    for (const auto& c : catalogue)
        comps.push_back({{"key", c.key}, {"label", c.label}, {"unit", c.unit == Unit::COUNT ? "count" : "bytes"}});
    doc["components"] = std::move(comps);
    Json samples = Json::array();
    for (const auto& s : run.samples) {
        Json values = Json::object();
        // A component without a value is left out of the sample's object, so a reader can tell
        // "not measured" from a measured 0.
        for (size_t i = 0; i < catalogue.size() && i < s.values.size(); ++i)
            if (s.values[i]) values[catalogue[i].key] = *s.values[i];
        samples.push_back({{"epochMs", s.epoch_ms}, {"seconds", s.seconds}, {"values", std::move(values)}});
    }
    doc["samples"] = std::move(samples);
    Json growth = Json::array();
    for (const auto& r : verdict.rows) {
        growth.push_back({{"key", r.component->key},
                          {"first", r.first},
                          {"last", r.last},
                          {"change", r.change()},
                          {"ratePerMin", r.rate_per_min},
                          {"trend", trend_text(r.trend)}});
    }
    doc["growth"] = std::move(growth);
    doc["topGrower"] = verdict.top ? Json(*verdict.top) : Json(nullptr);
    doc["summary"] = verdict.sentence;
    doc["noiseFloor"] = {{"mbPerMin", NOISE_FLOOR_MB_PER_MIN},
                         {"mbOverWatch", NOISE_FLOOR_MB},
                         {"threadsOverWatch", NOISE_FLOOR_THREADS},
                         {"reason", NOISE_FLOOR_REASON}};
    return doc;
}

}  // namespace vorlan::watch
