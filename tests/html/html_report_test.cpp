// The HTML report writer without a browser: data escaped for a script element, charts reduced
// with their extremes kept, a page that loads nothing from outside.

#include <algorithm>
#include <cmath>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/html_report.h"
#include "testing/support/test_support.h"

using common::HtmlJson;

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Moving on by one character, not by the length of the needle, counts overlapping matches as
    // well.
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The page test below picks entries by index, so a new text belongs at the end; inserting one
// earlier would change what that test covers.
const std::vector<std::string> HOSTILE_TEXTS = {
    "</script><script>window.pwned=1</script>",
    "</SCRIPT >",
    "<!-- <script>",
    "a & b > c",
    "line\u2028separator\u2029paragraph",
    "quote \" and ' and \\ backslash",
    std::string("control \x01\x1b[31m\x7f chars", 19),
    "\xff\xfe not UTF-8",
};

}  // namespace

TEST(HtmlReport, DataStaysDataInsideTheScriptElement) {
    for (const auto& text : HOSTILE_TEXTS) {
        const HtmlJson data = {{"name", text}, {"list", {text, 1}}};
        const std::string safe = common::script_safe_json(data);
        // "<" could begin an end tag or a comment inside the script element, and U+2028 and U+2029
        // were line terminators in JavaScript strings before ES2019. They have to be written as
        // escapes, which parse back to the same text.
        for (const char* raw : {"<", ">", "&", "\u2028", "\u2029"})
            EXPECT_EQ(safe.find(raw), std::string::npos) << raw << " in " << safe;
        // The same document once parsed (invalid UTF-8 replaced, as in the -j documents).
        const HtmlJson back = HtmlJson::parse(safe);
        // The default error handler throws on the bytes \xff\xfe, so the expected side has to
        // replace them in the same way before the two can be equal.
        const HtmlJson expected =
            HtmlJson::parse(data.dump(-1, ' ', false, HtmlJson::error_handler_t::replace));
        EXPECT_EQ(back, expected) << text;
    }
}

TEST(HtmlReport, PageHoldsItsThreeScriptsAndNothingFromOutside) {
    common::HtmlReport page(HOSTILE_TEXTS[0], HOSTILE_TEXTS[2]);
    page.facts(HOSTILE_TEXTS[1], {{"k", HOSTILE_TEXTS[0], HOSTILE_TEXTS[3], ""}});
    page.table("t", {HOSTILE_TEXTS[0]}, {""}, {{HOSTILE_TEXTS[4]}});
    const std::string html = page.render();
    // The data, the chart library and the page script: no text of the data closes one early.
    EXPECT_EQ(count_of(html, "<script"), 3u);
    EXPECT_EQ(count_of(html, "</script>"), 3u);
    // Inside a script element, "<!--" followed by "<script" makes an HTML parser pass over the
    // next end tag, so the comment opener must not appear raw even within the data.
    EXPECT_EQ(count_of(html, "<!--"), 0u);
    // The search covers the whole page, so the embedded chart library and the style rules must be
    // free of these strings too.
    for (const char* outside : {"<link", "<img", "<iframe", "@import", "url(", "src=", "href="})
        EXPECT_EQ(html.find(outside), std::string::npos) << outside;
    EXPECT_NE(html.find("Content-Security-Policy"), std::string::npos);
}

TEST(HtmlReport, ReductionKeepsExtremesEndsAndOrder) {
    common::HtmlChart chart;
    chart.series = {{"a", "points"}, {"b", "points"}};
    // Column 0 holds the x values and the others one series each, hence one column more than there
    // are series.
    chart.columns.resize(3);
    const size_t n = 100000;
    for (size_t i = 0; i < n; ++i) {
        chart.columns[0].push_back(static_cast<double>(i) * 0.864);
        // Series a has a pause only at odd events, b at even ones: nulls in between.
        const double v = 5 + std::fmod(static_cast<double>(i) * 7.31, 3.0);
        chart.columns[1].push_back(i % 2 ? HtmlJson(v) : HtmlJson(nullptr));
        chart.columns[2].push_back(i % 2 ? HtmlJson(nullptr) : HtmlJson(v));
    }
    // The index must fit the series: 54321 is odd and so a point of a, 77778 is even and so one of
    // b. The other values lie between 5 and 8, which makes these two the extremes.
    chart.columns[1][54321] = 900.5;  // the longest pause
    chart.columns[2][77778] = 0.01;   // the shortest
    common::reduce_chart(chart, 500);

    const auto& xs = chart.columns[0];
    // The limit is 2002 points: a lowest and a highest for each of two series in 500 slices, plus
    // both ends.
    EXPECT_LE(xs.size(), 2u * 500u * 2u + 2u);
    EXPECT_EQ(chart.points_before_reduction, n);
    EXPECT_EQ(xs.front().get<double>(), 0.0);
    EXPECT_EQ(xs.back().get<double>(), static_cast<double>(n - 1) * 0.864);
    EXPECT_TRUE(std::is_sorted(xs.begin(), xs.end(), [](auto& a, auto& b) { return a.template get<double>() < b.template get<double>(); }));
    // Values belong together by row, so a dropped x must take its row out of each series as well.
    for (const auto& column : chart.columns) EXPECT_EQ(column.size(), xs.size());
    // Exact equality shows that original points are kept, not averages of several.
    auto has = [&](size_t column, double v) {
        return std::find(chart.columns[column].begin(), chart.columns[column].end(), HtmlJson(v)) !=
               chart.columns[column].end();
    };
    EXPECT_TRUE(has(1, 900.5));
    EXPECT_TRUE(has(2, 0.01));

    // Three points are below the limit of 500: the chart stays as it is, and a zero in
    // points_before_reduction tells that nothing was reduced.
    common::HtmlChart small;
    small.series = {{"a", "line"}};
    small.columns = {{1, 2, 3}, {4, 5, 6}};
    common::reduce_chart(small, 500);
    EXPECT_EQ(small.columns[0].size(), 3u);
    EXPECT_EQ(small.points_before_reduction, 0u);
}

TEST(HtmlReport, WrittenAsAPrivateNewFile) {
    testsupport::TempDir dir("quenlo-html");
    // The test does not create the directory out, so the writer has to do it.
    const std::string path = dir / "out/report.html";
    common::write_html_report(path, common::HtmlReport("t", ""), true);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask removes the file type bits; what remains must be read and write for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(testsupport::read_file(path).find("<!DOCTYPE html>"), std::string::npos);
}
