#pragma once
// Runs testing/browser/check_reports.js: one headless Chromium loads each page from its file and
// tells what it shows (see that script). Tests skip with the reason when Chromium or the harness
// is not installed.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace htmltest {

using json = nlohmann::ordered_json;

// Why pages cannot be checked here, or nothing.
std::optional<std::string> browser_missing();

// One result object per file, in order; `probe` is a page expression evaluated after rendering.
// Screenshots go to `work`/shots. Fails the calling test (and returns an empty array) when the
// harness fails.
json check_pages(const std::vector<std::string>& files, const std::string& work, const std::string& probe = "");

// What every page must show: no console or page error, no request, `charts` charts made and
// drawn with ink on their canvases, a screenshot that is not blank.
void expect_sound_page(const json& result, int charts);

// The exact figure in a cell's text: the number in "(N bytes)" / "(N KB)", else the leading number.
double figure(const std::string& text);

}  // namespace htmltest
