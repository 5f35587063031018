#pragma once
// A self-contained HTML report: one file with its style, the embedded chart library (uPlot), the
// page script and the report's data as one JSON document in a script element. The page builds
// every table and chart from that data alone and asks for nothing outside the file (no fonts,
// scripts or images), so it opens offline and prints.
//
// The data is escaped for a script element: '<', '>', '&', U+2028 and U+2029 are written as \u
// escapes, so a text of the target (a class name, a GC cause, a path) holding "</script>" or
// "<!--" stays data. The page script writes every text of the data with textContent, never as
// markup.
//
// Figures carry a unit the page formats: "bytes" (size and exact byte count), "kb", "mb", "ms",
// "percent", "count", "time" (epoch seconds) or "" (as given). A fact or stack part may carry a
// key: the page puts it in data-key, where tests read the figure shown.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace common {

using HtmlJson = nlohmann::ordered_json;

// The number at `key` of a JSON object; null when the object, the key or the number is missing.
HtmlJson number_or_null(const HtmlJson& object, const char* key);
// A value as page text: a string as it is, anything else as JSON (invalid UTF-8 replaced); null is "".
std::string text_of(const HtmlJson& value);

struct HtmlFact {
    std::string key;    // data-key of the value cell; may be empty
    std::string label;
    HtmlJson value;     // number, string or null (shown as "n/a")
    std::string unit;
};

struct HtmlSeries {
    std::string label;
    std::string style = "line";  // "line", "points", "area", "bars" or "bars-inner" (narrower, in front)
};

// Columns of numbers sharing the first one as x, null where a series has no point.
struct HtmlChart {
    std::string x_label;
    std::string x_unit;          // "time" draws a time axis (epoch seconds)
    std::vector<std::string> x_categories;  // names of x = 0, 1, ... (a bar per name)
    std::string y_label;
    std::string y_unit;
    std::vector<HtmlSeries> series;
    std::vector<std::vector<HtmlJson>> columns;  // columns[0] x, columns[i] series i-1
    size_t points_before_reduction = 0;          // 0: not reduced
};

// One bar, each part a share of it, with marks drawn across it (a total, a limit).
struct HtmlStack {
    std::string unit;
    std::vector<HtmlFact> parts;
    std::vector<HtmlFact> marks;
};

class HtmlReport {
public:
    HtmlReport(std::string title, std::string subtitle);

    HtmlReport& facts(const std::string& heading, const std::vector<HtmlFact>& rows);
    // A table; `units` names the unit of each column ("" for text).
    HtmlReport& table(const std::string& heading, const std::vector<std::string>& headers,
                      const std::vector<std::string>& units, const std::vector<std::vector<HtmlJson>>& rows);
    HtmlReport& chart(const std::string& heading, const HtmlChart& chart);
    HtmlReport& stack(const std::string& heading, const HtmlStack& stack);
    // Lines of text, such as messages.
    HtmlReport& notes(const std::string& heading, const std::vector<std::string>& lines);

    const HtmlJson& data() const { return data_; }
    std::string render() const;

private:
    HtmlJson data_;
};

// Reduces a chart to at most about 2 * buckets * series points: the x range is cut into buckets
// and each series keeps, in each bucket, its lowest and highest point (so the extremes, such as
// the longest pause, are always kept), plus the first and the last x. The x column must be
// ascending. A chart with fewer points is left as it is.
void reduce_chart(HtmlChart& chart, size_t buckets);

// JSON text safe inside a script element (see above).
std::string script_safe_json(const HtmlJson& data);

// Writes the report as the -j documents are written: a private new file renamed into place (see
// common/cli_document.h); the directory is made when make_directory. Throws on failure.
void write_html_report(const std::string& path, const HtmlReport& report, bool make_directory);

}  // namespace common
