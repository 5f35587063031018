/*
 * Drives get_logger against temporary directories and checks what reaches the log file and
 * standard error. A test points the logging variables at its own directory with LogEnv, gets a
 * logger, logs, and reads the file back; levels_of reduces most of that output to a string of
 * level names to compare. The variables must be in place before get_logger is called. Files are
 * read while the logger still exists, so a line has to be written out by the time the log call
 * returns.
 */
#include "common/logging.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "common/pattern.h"
#include "testing/support/test_support.h"

using common::get_logger;
namespace fs = std::filesystem;

namespace {

// Sets (or, with nullptr, removes) the logging variables for one test and restores them after.
class LogEnv {
public:
    // Touches all four variables every time, so a null argument clears a value inherited from the
    // shell or an enclosing LogEnv.
    LogEnv(const std::string& dir, const char* level, const char* file_level = nullptr, const char* console_level = nullptr) {
        set("TARVIK_VORLAN_LOG_DIR", dir.c_str());
        set("TARVIK_VORLAN_LOG_LEVEL", level);
        set("TARVIK_VORLAN_LOG_FILE_LEVEL", file_level);
        set("TARVIK_VORLAN_LOG_CONSOLE_LEVEL", console_level);
    }
    ~LogEnv() {
        // An empty optional means the variable did not exist before, so it is removed. Nested
        // objects unwind in reverse order, each bringing back the values of the one around it.
        for (auto& [k, v] : saved_) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
    }

private:
    void set(const char* k, const char* v) {
        const char* old = std::getenv(k);
        // Copied before the change, because setenv may invalidate the pointer from getenv. A
        // second call for the same key would save the test's own value over the original.
        saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
        v ? ::setenv(k, v, 1) : ::unsetenv(k);
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// The level names of the lines, in order, after checking every line's format.
std::string levels_of(const std::string& text, const std::string& name) {
    static const common::Pattern line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - (\S+) - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - msg (\d+))");
    std::istringstream in(text);
    std::string l, out;
    while (std::getline(in, l)) {
        auto m = line.fullmatch(l);
        if (!m) {
            ADD_FAILURE() << "malformed line: " << l;
            continue;
        }
        // Other loggers' lines are dropped only after the format check, so a broken line fails the
        // test whichever logger wrote it.
        if (m->str(1) != name) continue;
        out += (out.empty() ? "" : " ") + m->str(2);
    }
    return out;
}

void log_all_levels(const common::Logger& log) {
    log->debug("msg {}", 1);
    log->info("msg {}", 2);
    log->warn("msg {}", 3);
    log->error("msg {}", 4);
    log->critical("msg {}", 5);
}

}  // namespace

// A line has to pass the logger's level and then the level of the output. An unset or unknown main
// level acts as ERROR, names match in any case, and a console without a level of its own starts at
// INFO: debug alone puts DEBUG in the file but not on the console. The last row shows that an
// output set to debug cannot bring back what a warning logger dropped.
TEST(Logging, LevelsOfLoggerFileAndConsole) {
    struct Case {
        const char *level, *file_level, *console_level;
        const char *file, *console;
    } cases[] = {
        {nullptr, nullptr, nullptr, "ERROR CRITICAL", "ERROR CRITICAL"},
        {"debug", nullptr, nullptr, "DEBUG INFO WARNING ERROR CRITICAL", "INFO WARNING ERROR CRITICAL"},
        {"Warn", nullptr, nullptr, "WARNING ERROR CRITICAL", "WARNING ERROR CRITICAL"},
        {"bogus", nullptr, nullptr, "ERROR CRITICAL", "ERROR CRITICAL"},
        {"info", "bogus", "bogus", "INFO WARNING ERROR CRITICAL", "INFO WARNING ERROR CRITICAL"},
        {"DEBUG", "error", "CRITICAL", "ERROR CRITICAL", "CRITICAL"},
        {"debug", "debug", "debug", "DEBUG INFO WARNING ERROR CRITICAL", "DEBUG INFO WARNING ERROR CRITICAL"},
        {"warning", "debug", "debug", "WARNING ERROR CRITICAL", "WARNING ERROR CRITICAL"},
    };
    int n = 0;
    for (const auto& c : cases) {
        testsupport::TempDir dir;
        LogEnv env(dir / "logs/nested", c.level, c.file_level, c.console_level);
        // A new name for each row makes get_logger build a logger for that row's directory; a
        // repeated name would return the existing one.
        std::string name = "levels" + std::to_string(n++);
        testing::internal::CaptureStderr();
        log_all_levels(get_logger(name));
        std::string console = testing::internal::GetCapturedStderr();
        std::string file = testsupport::read_file(dir / "logs/nested/vorlan.log");
        EXPECT_EQ(levels_of(file, name), c.file) << "case " << n;
        EXPECT_EQ(levels_of(console, name), c.console) << "case " << n;
    }
}

TEST(Logging, OneLoggerPerNameWithItsLevelSetOnEveryCall) {
    testsupport::TempDir dir;
    LogEnv env(dir.path(), nullptr);
    auto a = get_logger("same");
    auto b = get_logger("same", std::nullopt, spdlog::level::debug);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(a->level(), spdlog::level::debug);
    // No level is passed here, so the debug set by the call before gives way to the environment's
    // level, ERROR while the variable is unset.
    EXPECT_EQ(get_logger("same")->level(), spdlog::level::err);

    auto t = get_logger("own-file", std::string("teskel.log"));
    testing::internal::CaptureStderr();
    t->error("msg {}", 7);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(levels_of(testsupport::read_file(dir / "teskel.log"), "own-file"), "ERROR");
}

TEST(Logging, PlantedLinkInTheLogDirectoryIsNotWrittenThrough) {
    testsupport::TempDir dir;
    testsupport::write_file(dir / "victim", "precious\n");
    fs::create_directories(dir / "logs");
    fs::create_symlink(dir / "victim", dir / "logs/vorlan.log");
    LogEnv env(dir / "logs", nullptr);
    testing::internal::CaptureStderr();
    get_logger("planted")->error("msg {}", 1);
    std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testsupport::read_file(dir / "victim"), "precious\n");
    EXPECT_NE(console.find("planted - ERROR - msg 1"), std::string::npos);  // the console still works

    // The log directory itself a link: refused where others could have planted it (a
    // world-writable parent like /tmp), followed in a directory only root writes to.
    fs::create_directories(dir / "elsewhere");
    fs::create_directories(dir / "open");
    fs::permissions(dir / "open", fs::perms::all | fs::perms::sticky_bit);
    fs::create_symlink(dir / "elsewhere", dir / "open/linked-logs");
    fs::create_symlink(dir / "elsewhere", dir / "linked-logs");
    {
        LogEnv env2(dir / "open/linked-logs", nullptr);
        testing::internal::CaptureStderr();
        get_logger("planted-dir")->error("msg {}", 2);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    }
    // The same target is reached through a link outside the open directory, so now the line
    // arrives. The emptiness check above has to come before this write.
    LogEnv env3(dir / "linked-logs", nullptr);
    testing::internal::CaptureStderr();
    get_logger("chosen-dir")->error("msg {}", 3);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(levels_of(testsupport::read_file(dir / "elsewhere/vorlan.log"), "chosen-dir"), "ERROR");

    // A log file another user made first is not written: they could read what we log.
    fs::create_directories(dir / "shared");
    testsupport::write_file(dir / "shared/vorlan.log", "");
    // Giving a file to another user needs privilege. If that is refused the test ends here, since
    // a file still owned by the caller would prove nothing.
    ASSERT_EQ(::chown((dir / "shared/vorlan.log").c_str(), 65534, 65534), 0);
    {
        LogEnv env4(dir / "shared", nullptr);
        testing::internal::CaptureStderr();
        get_logger("their-file")->error("msg {}", 4);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testsupport::read_file(dir / "shared/vorlan.log"), "");
        EXPECT_NE(said.find("owned by another user"), std::string::npos) << said;
    }
}

TEST(Logging, LinesFromManyThreadsStayWhole) {
    testsupport::TempDir dir;
    LogEnv env(dir.path(), "info", nullptr, "critical");
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            auto log = get_logger(t % 2 ? "mt-a" : "mt-b");
            for (int i = 0; i < 200; ++i) log->info("msg {}", i);
        });
    for (auto& t : threads) t.join();
    std::string file = testsupport::read_file(dir / "vorlan.log");
    auto a = levels_of(file, "mt-a"), b = levels_of(file, "mt-b");
    // Four of the eight threads share each name and write 200 lines each, 800 in all. The names
    // are joined by single spaces, so 800 lines leave 799 of them.
    EXPECT_EQ(std::count(a.begin(), a.end(), ' ') + 1, 800);
    EXPECT_EQ(std::count(b.begin(), b.end(), ' ') + 1, 800);
}

// Text from a target (an agent's message, a class name) cannot forge a log line or send a
// sequence to the terminal: control characters reach the file and the console escaped.
TEST(Logging, ControlCharactersAreEscaped) {
    testsupport::TempDir dir;
    LogEnv env(dir.path(), nullptr);
    testing::internal::CaptureStderr();
    // Holds a terminal title sequence, a newline followed by a made-up log line, and the two UTF-8
    // bytes of the control character U+009B. Since the inner newline comes out as the text \x0a,
    // the only real newline left is the one ending the line.
    get_logger("escape")->error("said {}", "\x1b]0;x\x07\n2099-01-01 00:00:00,000 - vorlan - INFO - forged\xc2\x9b");
    const std::string console = testing::internal::GetCapturedStderr();
    const std::string file = testsupport::read_file(dir / "vorlan.log");
    for (const std::string& text : {console, file}) {
        EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
        EXPECT_NE(text.find("said \\x1b]0;x\\x07\\x0a2099-01-01"), std::string::npos) << text;
        EXPECT_NE(text.find("forged\\u009b"), std::string::npos) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}
