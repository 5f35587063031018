/*
 * Sets up and runs the vorlan binary against a private tools tree, then reads back what it
 * recorded. A ProfilingTools object fills a temporary directory with agent files and a jattach
 * link, and run_vorlan points the program there through environment variables. Recordings left on
 * disk are listed by recordings_in, and jfr_summary_of_gzip turns the bytes of one into event
 * counts. The tools object has to outlive the run that uses it.
 */
#include "tests/profiling/live_support.h"

#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "common/proc_utils.h"
#include "common/run_cmd.h"

namespace fs = std::filesystem;

namespace proftest {

ProfilingTools::ProfilingTools(const std::optional<std::string>& omit, const std::optional<std::string>& collector)
    : dir_("quenlo-test-zev") {
    const std::string from = QUENLO_BINARY_DIR "/testing/halvern";
    fs::create_directories(java_packages());
    for (const char* name : {"halvern.jar", "collector", "configuration.toml"}) {
        if (omit && *omit == name) continue;
        fs::copy_file(from + "/" + name, java_packages() + "/" + name);
    }
    // Comes after the copies, so the given text takes the place of the copied script.
    if (collector) testsupport::write_file(java_packages() + "/collector", *collector);
    fs::create_symlink("/usr/bin/jattach", java_packages() + "/jattach-" + common::get_arch());
}

VorlanRun run_vorlan(const ProfilingTools& tools, const std::vector<std::string>& args,
                     const std::map<std::string, std::string>& env, std::chrono::seconds limit) {
    std::vector<std::string> argv{QUENLO_BINARY_DIR "/bin/vorlan"};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ChildProcess::Options options;
    options.capture_stderr = true;
    options.env = {{"TARVIK_WORK_PATH", tools.work_path()},
                   {"TARVIK_VORLAN_LOG_DIR", tools.log_dir()},
                   {"TARVIK_VORLAN_LOG_LEVEL", "INFO"}};
    // Applied last, so a caller's value wins over the defaults above.
    for (const auto& [k, v] : env) options.env[k] = v;
    auto child = testsupport::ChildProcess::spawn(argv, options);
    VorlanRun run;
    // Output is drained before waiting, as a child blocked on a full pipe would never exit.
    run.output = child.read_all(limit);
    auto status = child.wait(std::chrono::seconds(5));
    // Status stays -1 if the child was killed by a signal or is still running after the wait.
    if (status && WIFEXITED(*status)) run.status = WEXITSTATUS(*status);
    return run;
}

std::map<std::string, long> jfr_summary_of_gzip(const std::string& gz_bytes) {
    testsupport::TempDir dir("quenlo-test-jfr");
    const std::string raw = testsupport::gunzip(gz_bytes);
    testsupport::write_file(dir / "r.jfr", raw);
    auto jfr = fs::path(testsupport::java_bin()).parent_path() / "jfr";
    auto result = common::run_cmd({jfr.string(), "summary", dir / "r.jfr"}, 120);
    if (result.code != 0) throw std::runtime_error("jfr summary failed: " + result.err + result.out);
    std::map<std::string, long> counts;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        long count = 0;
        // A row "jdk.ThreadPark 12 340" counts 12; titles and rulers fail the number or the
        // prefix.
        if (fields >> name >> count && name.starts_with("jdk.")) counts[name] = count;
    }
    return counts;
}

std::vector<std::string> recordings_in(const std::string& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (auto& e : fs::directory_iterator(dir)) {
        if (e.is_regular_file() && e.path().filename().string().ends_with(".jfr.gz"))
            names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace proftest
