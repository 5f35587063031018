/*
 * Gathers report sections into one JSON document and renders it, with the styles and scripts, as a
 * single HTML page. The section methods append to the shared "sections" array, so the order of
 * calls is the order in the document, and each returns the report for chaining. render reads that
 * document without changing it, and script_safe_json makes it fit for a script element. Because
 * chart copies its input, reduce_chart has to run before the chart is added. write_html_report
 * renders first and then hands the finished page to the file writer.
 */
#include "common/html_report.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>

#include "common/html_assets.h"
#include "common/trusted_path.h"

namespace common {
namespace {

HtmlJson fact_json(const HtmlFact& f) {
    return {{"key", f.key}, {"label", f.label}, {"value", f.value}, {"unit", f.unit}};
}

// Starting from an explicit array makes an empty list come out as [] and not as null.
HtmlJson facts_json(const std::vector<HtmlFact>& facts) {
    HtmlJson rows = HtmlJson::array();
    for (const auto& f : facts) rows.push_back(fact_json(f));
    return rows;
}

// An index past a short column, a null and a string all count as having no point.
std::optional<double> number_at(const std::vector<HtmlJson>& column, size_t i) {
    if (i >= column.size() || !column[i].is_number()) return std::nullopt;
    return column[i].get<double>();
}

// The page's own bytes: the script element that holds the data must not be closed early by it.
void append_script(std::string& out, std::string_view attributes, std::string_view body) {
    out += "<script";
    out += attributes;
    out += ">";
    out += body;
    out += "</script>\n";
}

}  // namespace

HtmlReport::HtmlReport(std::string title, std::string subtitle) {
    // "sections" must start as an array, since the methods below push onto it without checking.
    data_ = {{"title", std::move(title)}, {"subtitle", std::move(subtitle)}, {"sections", HtmlJson::array()}};
}

HtmlReport& HtmlReport::facts(const std::string& heading, const std::vector<HtmlFact>& rows) {
    data_["sections"].push_back({{"type", "facts"}, {"title", heading}, {"rows", facts_json(rows)}});
    return *this;
}

HtmlReport& HtmlReport::table(const std::string& heading, const std::vector<std::string>& headers,
                              const std::vector<std::string>& units, const std::vector<std::vector<HtmlJson>>& rows) {
    HtmlJson body = HtmlJson::array();
    // Cells keep their JSON types, so numbers reach the page as numbers and are not formatted
    // here.
    for (const auto& row : rows) body.push_back(HtmlJson(row));
    data_["sections"].push_back(
        {{"type", "table"}, {"title", heading}, {"headers", headers}, {"units", units}, {"rows", std::move(body)}});
    return *this;
}

HtmlReport& HtmlReport::chart(const std::string& heading, const HtmlChart& chart) {
    HtmlJson series = HtmlJson::array();
    for (const auto& s : chart.series) series.push_back({{"label", s.label}, {"style", s.style}});
    HtmlJson columns = HtmlJson::array();
    for (const auto& c : chart.columns) columns.push_back(HtmlJson(c));
    // Both axes, the series and the columns travel as copies, so later changes to the chart do not
    // reach the report. A "reduced_from" of 0 means that the points are complete.
    data_["sections"].push_back({{"type", "chart"},
                                 {"title", heading},
                                 {"x", {{"label", chart.x_label}, {"unit", chart.x_unit}, {"categories", chart.x_categories}}},
                                 {"y", {{"label", chart.y_label}, {"unit", chart.y_unit}}},
                                 {"series", std::move(series)},
                                 {"columns", std::move(columns)},
                                 {"reduced_from", chart.points_before_reduction}});
    return *this;
}

HtmlReport& HtmlReport::stack(const std::string& heading, const HtmlStack& stack) {
    data_["sections"].push_back({{"type", "stack"},
                                 {"title", heading},
                                 {"unit", stack.unit},
                                 {"parts", facts_json(stack.parts)},
                                 {"marks", facts_json(stack.marks)}});
    return *this;
}

HtmlReport& HtmlReport::notes(const std::string& heading, const std::vector<std::string>& lines) {
    data_["sections"].push_back({{"type", "notes"}, {"title", heading}, {"lines", lines}});
    return *this;
}

std::string HtmlReport::render() const {
    std::string out;
    out.reserve(128 * 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Nothing may leave the page, whatever a report's data holds.
    out += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
           "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    // The title is filled in by the page script; the static one stays neutral.
    out += "<title>report</title>\n<style>\n";
    out += html_assets::uplot_css();
    out += "\n";
    out += html_assets::report_css();
    out += "</style>\n</head>\n<body>\n<main id=\"report\"></main>\n";
    // The data block and the main element come before the scripts, because inline scripts run as
    // soon as they are parsed and must find both in place. The JSON type keeps the browser from
    // executing the block.
    append_script(out, " type=\"application/json\" id=\"report-data\"", script_safe_json(data_));
    // The chart library goes first so that it is defined by the time the page script runs.
    append_script(out, "", html_assets::uplot_js());
    append_script(out, "", html_assets::report_js());
    out += "</body>\n</html>\n";
    return out;
}

// Marks the points to keep, bucket by bucket, then copies the marked rows of every column. The x
// column must ascend: an x below the first one would give a negative quotient in the bucket index.
void reduce_chart(HtmlChart& chart, size_t buckets) {
    if (chart.columns.empty() || buckets == 0) return;
    const auto& xs = chart.columns[0];
    const size_t n = xs.size();
    // Each series can keep two points per bucket, so smaller charts gain nothing: 100 buckets and
    // 2 series leave up to 400 points untouched. The max covers a chart that has only an x column.
    if (n <= 2 * buckets * std::max<size_t>(1, chart.columns.size() - 1)) return;
    std::optional<double> lo = number_at(xs, 0), hi = number_at(xs, n - 1);
    // A missing end or an x range of zero leaves the chart as it is; the width below would
    // otherwise be zero and used as a divisor.
    if (!lo || !hi || *hi <= *lo) return;
    const double width = (*hi - *lo) / static_cast<double>(buckets);

    std::vector<bool> keep(n, false);
    keep[0] = keep[n - 1] = true;
    size_t start = 0;
    while (start < n) {
        const double x0 = number_at(xs, start).value_or(*lo);
        // With x from 0 to 1000 and 10 buckets, the width is 100 and x = 250 falls into bucket 2,
        // which ends at 300. The last x gives 10 and is clamped to 9. Empty buckets are skipped,
        // since the index comes from the next point present.
        size_t bucket = std::min(buckets - 1, static_cast<size_t>((x0 - *lo) / width));
        const double bucket_end = *lo + width * static_cast<double>(bucket + 1);
        size_t end = start;
        while (end < n && (bucket == buckets - 1 || number_at(xs, end).value_or(*lo) < bucket_end)) ++end;
        // Rounding can put the first x at or past its own bucket's end; taking at least one point
        // keeps the outer loop from standing still.
        if (end == start) end = start + 1;
        for (size_t s = 1; s < chart.columns.size(); ++s) {
            const auto& ys = chart.columns[s];
            // An index of n means that no value was found, as in a bucket of nulls. The strict
            // comparisons keep the earliest of equal values, so a flat stretch marks a single
            // point.
            size_t min_i = n, max_i = n;
            double min_v = std::numeric_limits<double>::infinity(), max_v = -min_v;
            for (size_t i = start; i < end; ++i) {
                auto v = number_at(ys, i);
                if (!v) continue;
                if (*v < min_v) min_v = *v, min_i = i;
                if (*v > max_v) max_v = *v, max_i = i;
            }
            if (min_i < n) keep[min_i] = true;
            if (max_i < n) keep[max_i] = true;
        }
        start = end;
    }
    // A row marked for one series is kept for all of them, because they share x. Short columns are
    // filled with null so that the results stay equally long, and x stays in order.
    std::vector<std::vector<HtmlJson>> reduced(chart.columns.size());
    for (size_t i = 0; i < n; ++i) {
        if (!keep[i]) continue;
        for (size_t c = 0; c < chart.columns.size(); ++c)
            reduced[c].push_back(i < chart.columns[c].size() ? chart.columns[c][i] : HtmlJson(nullptr));
    }
    // Reducing a chart a second time keeps the first count, so the figure still tells the original
    // number of points.
    if (chart.points_before_reduction == 0) chart.points_before_reduction = n;
    chart.columns = std::move(reduced);
}

std::string script_safe_json(const HtmlJson& data) {
    const std::string text = data.dump(-1, ' ', false, HtmlJson::error_handler_t::replace);
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            // Line and paragraph separators end a line in older script parsers.
            out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Together with the loop's own step, this passes over all three bytes of the
            // separator.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

void write_html_report(const std::string& path, const HtmlReport& report, bool make_directory) {
    const std::filesystem::path target(path);
    // A bare file name has no parent path, and there is then no directory to create.
    if (make_directory && target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    replace_file_privately(path, report.render());
}

// Returns the element as stored, so an integer stays an integer; a number written as a string,
// such as "12", gives null.
HtmlJson number_or_null(const HtmlJson& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return nullptr;
    return *it;
}

std::string text_of(const HtmlJson& value) {
    if (value.is_null()) return "";
    // Strings are returned directly because dump would put them in quotes; 12 becomes "12" and
    // true becomes "true".
    if (value.is_string()) return value.get<std::string>();
    return value.dump(-1, ' ', false, HtmlJson::error_handler_t::replace);
}

}  // namespace common
