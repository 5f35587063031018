// The programs as a package shows them: --version, a manual page per program that groff accepts
// and that names every option --help prints, and the bash completion run in bash.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/run_cmd.h"
#include "testing/support/test_support.h"

namespace {

// Each loop over all programs below uses this list, so a name added here needs a binary in
// PROGRAM_DIR, a page in MAN_DIR and a bash completion.
const std::vector<std::string> PROGRAMS = {"vorlan", "vorlan-nmt", "tramsel", "teskel", "teskel-gclog"};
const std::string SOURCE_DIR = QUENLO_SOURCE_DIR;
const std::string BASH_COMPLETION = "/usr/share/bash-completion/bash_completion";

// PROGRAM_DIR is a string macro set by the build, so the tests start the programs by path and not
// whichever copy PATH finds first.
std::string program(const std::string& name) { return std::string(PROGRAM_DIR) + "/" + name; }

// Option names of --help's lines "  -j,--json FILE   text".
std::set<std::string> help_options(const std::string& name) {
    // The exit code is not looked at: a program that prints no option lines gives an empty set,
    // and the callers notice that.
    common::CmdResult help = common::run_cmd({program(name), "--help"}, 30);
    std::set<std::string> names;
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t start = line.find_first_not_of(' ');
        // Blank lines, text at column 0 such as a usage line, and indented text that does not
        // begin with a dash are passed over.
        if (start == std::string::npos || start == 0 || line[start] != '-') continue;
        // For "  -j,--json FILE" start is 2 and the next space is at 11, so the nine characters
        // "-j,--json" are split at the comma. A space after the comma would lose the long name.
        // With no space at all the length is huge and substr stops at the end of the line.
        std::istringstream first(line.substr(start, line.find(' ', start) - start));
        for (std::string opt; std::getline(first, opt, ',');) names.insert(opt);
    }
    return names;
}

// The roff source with the escapes help2man writes taken out.
std::string page_text(const std::string& path) {
    std::string text = testsupport::read_file(path);
    // Font changes and zero-width escapes go first, then escaped dashes: "\fB\-\-json\fR" turns
    // into "\-\-json" and then "--json", the spelling that --help prints.
    text = std::regex_replace(text, std::regex(R"(\\f[BIRP]|\\[,/&])"), "");
    return std::regex_replace(text, std::regex(R"(\\-)"), "-");
}

// The heading has to fill its line exactly as the page writes it, quotes included. An absent
// heading gives "", which the caller reports as a missing section.
std::string section(const std::string& page, const std::string& heading) {
    const size_t at = page.find("\n.SH " + heading + "\n");
    if (at == std::string::npos) return "";
    // at is the newline before ".SH", so the search starts one further on to find the end of the
    // heading line itself.
    const size_t body = page.find('\n', at + 1) + 1;
    const size_t end = page.find("\n.SH ", body);
    return page.substr(body, end == std::string::npos ? std::string::npos : end - body);
}

TEST(ProgramVersion, EveryProgramNamesItsVersionAndCommit) {
    // "(commit 0a1b2c3-dirty)" and "(commit unknown)" both fit, "(commit unknown-dirty)" does not.
    // regex_match needs the whole output to fit, so a second line of text fails too.
    const std::regex expected(std::string("^([a-z-]+) ") + QUENLO_PROJECT_VERSION +
                              R"( \(commit ([0-9a-f]{7,}(-dirty)?|unknown)\)$)");
    for (const auto& name : PROGRAMS) {
        SCOPED_TRACE(name);
        // teskel requires -j otherwise; --version needs nothing else.
        common::CmdResult r = common::run_cmd({program(name), "--version"}, 30);
        EXPECT_EQ(r.code, 0) << r.err;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
        // The pattern takes any lower-case name, so this comparison is what catches teskel-gclog
        // calling itself "teskel".
        EXPECT_EQ(m[1], name);
        EXPECT_TRUE(help_options(name).count("--version"));
    }
}

TEST(ManualPage, GroffAcceptsItAndItHasEverySectionAndOption) {
    // Only the vorlan page decides about skipping. Once it exists, the pages of the other programs
    // are required as well.
    if (!std::filesystem::exists(std::string(MAN_DIR) + "/vorlan.1")) GTEST_SKIP() << "no manual pages (help2man missing)";
    for (const auto& name : PROGRAMS) {
        SCOPED_TRACE(name);
        const std::string path = std::string(MAN_DIR) + "/" + name + ".1";
        // -ww turns on all warnings and -z drops the formatted output. Warnings alone leave the
        // exit status at 0, so standard error has to be empty too.
        common::CmdResult groff = common::run_cmd({"groff", "-man", "-ww", "-z", path}, 30);
        EXPECT_EQ(groff.code, 0);
        EXPECT_EQ(groff.err, "");

        const std::string page = page_text(path);
        for (const char* heading : {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "ENVIRONMENT", "FILES",
                                    "\"EXIT STATUS\"", "EXAMPLES", "SECURITY"})
            EXPECT_NE(section(page, heading), "") << heading;
        // Relies on page_text having turned the usual "\-" between name and description into a
        // plain dash.
        EXPECT_NE(section(page, "NAME").find(name + " - "), std::string::npos);

        const std::string options = section(page, "OPTIONS");
        const std::set<std::string> names = help_options(name);
        // Guards the loop below, which would pass without checking anything if no options were
        // parsed from --help.
        ASSERT_GT(names.size(), 2u);
        for (const auto& opt : names) {
            // A whole option name: "-j" inside "--json" does not count.
            const std::regex word("(^|[\\s,])" + std::regex_replace(opt, std::regex("-"), "\\-") + "($|[\\s,=])");
            EXPECT_TRUE(std::regex_search(options, word)) << opt << " missing from OPTIONS";
        }
    }
}

// A skip in SetUp keeps the test body from running, so complete() can source the bash-completion
// file without checking for it again.
class BashCompletion : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(BASH_COMPLETION)) GTEST_SKIP() << "bash-completion is not installed";
    }

    // What bash completes for the words (the last one being completed), one candidate a line. A
    // word "=" stands where bash splits "--mode=g" into "--mode", "=", "g".
    static std::vector<std::string> complete(const std::vector<std::string>& words, const std::string& cwd = "/") {
        // Rebuilds the variables bash sets for a completion function. For teskel, --mode, =, g the
        // index is 3, the line becomes "teskel --mode=g" and the point is 15. The directory comes
        // in through the environment and so needs no quoting in the script. A failing step before
        // _quenlo breaks the && chain and shows in the exit code.
        const std::string script = ". " + BASH_COMPLETION + " && . " + SOURCE_DIR + "/completion/quenlo.bash && " +
                                   R"(cd "$CWD" && PATH=)" PROGRAM_DIR R"(:$PATH &&
            COMP_WORDS=("$@") && COMP_CWORD=$(($# - 1)) && COMP_LINE="$*" && COMP_LINE=${COMP_LINE// = /=} &&
            COMP_POINT=${#COMP_LINE} && { _quenlo; printf '%s\n' "${COMPREPLY[@]}"; })";
        // The second "bash" becomes $0, so the words to complete start at $1 and "$@" holds
        // exactly them.
        std::vector<std::string> argv = {"bash", "-c", script, "bash"};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.begin(), {"env", "CWD=" + cwd});
        common::CmdResult run = common::run_cmd(argv, 30);
        EXPECT_EQ(run.code, 0) << run.err;
        std::vector<std::string> found;
        std::istringstream lines(run.out);
        // With no candidates printf still prints one empty line, so empty lines are dropped and
        // the result is an empty list.
        for (std::string line; std::getline(lines, line);)
            if (!line.empty()) found.push_back(line);
        // Candidates are compared without regard to their order, so expected lists have to be
        // written sorted.
        std::sort(found.begin(), found.end());
        return found;
    }
};

TEST_F(BashCompletion, OptionsAreThoseOfHelp) {
    for (const auto& name : PROGRAMS) {
        SCOPED_TRACE(name);
        const std::set<std::string> names = help_options(name);
        // The set iterates in the same order that complete() sorts in, so the two lists can be
        // compared directly.
        EXPECT_EQ(complete({name, "-"}), std::vector<std::string>(names.begin(), names.end()));
    }
    EXPECT_EQ(complete({"teskel", "--gc"}), std::vector<std::string>{"--gc-log-window"});
}

TEST_F(BashCompletion, ValuesAndFiles) {
    testsupport::TempDir dir("quenlo-completion");
    testsupport::write_file(dir / "report.json", "{}\n");
    // Shares the prefix "re" with report.json, so completing "re" tells directories-only
    // completion from file completion.
    std::filesystem::create_directory(dir / "records");
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {{"vorlan", "--jfr-upload-mode", ""}, {"off", "oss", "sarnet"}},
        {{"teskel", "--mode", "g"}, {"gclog_only"}},
        {{"teskel", "--mode", "=", "g"}, {"gclog_only"}},
        {{"teskel", "--duration", "=", ""}, {}},
        {{"tramsel", "--log-level", ""}, {"DEBUG", "ERROR", "INFO", "WARNING"}},
        {{"teskel", "-j", "rep"}, {"report.json"}},
        {{"vorlan", "--store-path", "re"}, {"records"}},   // directories only
        {{"vorlan-nmt", "-j", "rep"}, {"report.json"}},    // a flag here: the operand is a file
        {{"teskel-gclog", "rep"}, {"report.json"}},
        {{"vorlan", "--duration", ""}, {}},
        {{"vorlan-nmt", "-l", "-"}, {}},                       // takes a number here
        {{"vorlan", "-l", "--gr"}, {"--graph", "--graph-after-profiling"}},  // a flag here
        {{"teskel", "--access-key-secret", ""}, {}},
    };
    for (const auto& c : cases) {
        // Reads the second word, so a case needs at least two.
        SCOPED_TRACE(c.words[0] + " " + c.words[1]);
        EXPECT_EQ(complete(c.words, dir.path()), c.expected);
    }
}

TEST_F(BashCompletion, PidsAreThoseOfJavaProcesses) {
    testsupport::ChildProcess jvm = testsupport::start_sample_jvm();
    const std::string pid = std::to_string(jvm.pid());
    // The test's own pid is the counterexample: a running process that is not Java.
    const std::string self = std::to_string(::getpid());
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"vorlan", "-p", ""}, {"teskel", "--pid", ""}, {"vorlan-nmt", "--pid", pid.substr(0, 1)}}) {
        SCOPED_TRACE(words[0] + " " + words[1]);
        const auto found = complete(words);
        // Only membership is checked, because other JVMs on the machine may be offered as well.
        EXPECT_NE(std::find(found.begin(), found.end(), pid), found.end());
        EXPECT_EQ(std::find(found.begin(), found.end(), self), found.end());  // not a Java process
    }
    // tramsel reads any process.
    const auto any = complete({"tramsel", self});
    EXPECT_NE(std::find(any.begin(), any.end(), self), any.end());
}

}  // namespace
