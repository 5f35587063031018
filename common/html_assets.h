#pragma once
// Files built into the binaries for the HTML reports: the chart library (uPlot, from the pinned
// npm package of testing/browser) and the report page's own script and style
// (common/html_report.js, common/html_report.css). The definitions are generated at configure time.

#include <string_view>

namespace common::html_assets {

std::string_view uplot_js();
std::string_view uplot_css();
std::string_view report_js();
std::string_view report_css();

}  // namespace common::html_assets
