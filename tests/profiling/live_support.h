#pragma once
// Live profiling helpers: a tools directory with the stand-in agent, the vorlan binary run with
// its log on standard error, and recordings read back with the JDK's jfr tool.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/test_support.h"

namespace proftest {

// <dir>/tools/java_packages with halvern.jar, collector, configuration.toml and
// jattach-<arch>; `omit` leaves one of the three agent files out, `collector` replaces the script.
class ProfilingTools {
public:
    explicit ProfilingTools(const std::optional<std::string>& omit = std::nullopt,
                            const std::optional<std::string>& collector = std::nullopt);
    const std::string& work_path() const { return dir_.path(); }
    std::string java_packages() const { return dir_.path() + "/tools/java_packages"; }
    std::string log_dir() const { return dir_.path() + "/log"; }

private:
    testsupport::TempDir dir_;
};

struct VorlanRun {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs the vorlan binary (log level INFO, log in the tools' log directory) and waits for it.
VorlanRun run_vorlan(const ProfilingTools& tools, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env = {}, std::chrono::seconds limit = std::chrono::seconds(120));

// Event counts of `jfr summary` over a gzip-compressed recording: event name -> count.
std::map<std::string, long> jfr_summary_of_gzip(const std::string& gz_bytes);

// Regular files named *.jfr.gz in a directory, sorted.
std::vector<std::string> recordings_in(const std::string& dir);

}  // namespace proftest
