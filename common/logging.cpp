#include "common/logging.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/fd.h"
#include "common/escape.h"

namespace common {
namespace {

class LevelNameFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view name = level_display_name(msg.level);
        dest.append(name.data(), name.data() + name.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// The message with control characters escaped: text that came from a target (agent answers,
// class names, paths) never forges a log line or reaches the terminal as a sequence.
class EscapedMessageFlag : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string text = escape_controls(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*');
    f->add_flag<EscapedMessageFlag>('&').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %&");
    return f;
}

// Per-logger output with its own level, forwarding to a sink shared by every logger that
// writes to the same destination, so lines of different loggers never interleave.
class LevelledSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LevelledSink(spdlog::sink_ptr target) : target_(std::move(target)) {}

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override { target_->log(msg); }
    void flush_() override { target_->flush(); }
    void set_pattern_(const std::string&) override {}
    void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

private:
    spdlog::sink_ptr target_;
};

// True when dir is a link inside a directory that users other than root and us may write to
// (such as /tmp).
bool planted_link_possible(const std::filesystem::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
    auto parent = dir.parent_path();
    if (parent.empty()) parent = ".";
    struct stat pst{};
    if (::stat(parent.c_str(), &pst) != 0) return true;
    if (pst.st_uid != 0 && pst.st_uid != ::geteuid()) return true;
    return (pst.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Appends to a log file that is opened without following a link: the default directory is
// under /tmp, where another user could have planted vorlan.log -> /etc/shadow for root to append to.
class AppendFileSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit AppendFileSink(const std::filesystem::path& path) {
        // A link as the directory is followed only when it sits where other users cannot plant it.
        const auto dir_path = path.parent_path();
        int nofollow = planted_link_possible(dir_path) ? O_NOFOLLOW : 0;
        Fd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC));
        if (!dir) throw std::runtime_error(path.parent_path().string() + ": " + std::strerror(errno));
        // Another user's directory lets them swap the file or read what we log.
        struct stat dst{};
        if (::fstat(dir.get(), &dst) != 0 || (dst.st_uid != 0 && dst.st_uid != ::geteuid()))
            throw std::runtime_error(dir_path.string() + ": owned by another user, not writing there");
        // Logs carry what targets answer: for the tool's user alone.
        fd_.reset(::openat(dir.get(), path.filename().c_str(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        if (!fd_) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
        struct stat st{};
        if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            fd_.reset();
            throw std::runtime_error(path.string() + ": not a plain file, not writing to it");
        }
        // A file another user made in a shared directory would let them read our log.
        if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
            fd_.reset();
            throw std::runtime_error(path.string() + ": owned by another user, not writing to it");
        }
        if ((st.st_mode & 077) != 0) ::fchmod(fd_.get(), st.st_mode & 0700);
        int fl = ::fcntl(fd_.get(), F_GETFL);
        if (fl >= 0) ::fcntl(fd_.get(), F_SETFL, fl & ~O_NONBLOCK);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        const char* p = buf.data();
        size_t left = buf.size();
        while (left > 0) {
            ssize_t n = ::write(fd_.get(), p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return;  // a full disk must not stop the tool
            }
            p += n;
            left -= static_cast<size_t>(n);
        }
    }
    void flush_() override {}

private:
    Fd fd_;
};

std::mutex g_mutex;
std::map<std::string, spdlog::sink_ptr> g_file_sinks;
spdlog::sink_ptr g_console_sink;

std::optional<spdlog::level::level_enum> env_level(const char* var) {
    const char* v = std::getenv(var);
    if (!v) return std::nullopt;
    return parse_level_name(v);
}

bool env_set(const char* var) { return std::getenv(var) != nullptr; }

}  // namespace

std::optional<spdlog::level::level_enum> parse_level_name(std::string_view name) {
    std::string up(name);
    std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
    if (up == "DEBUG") return spdlog::level::debug;
    if (up == "INFO") return spdlog::level::info;
    if (up == "WARNING" || up == "WARN") return spdlog::level::warn;
    if (up == "ERROR") return spdlog::level::err;
    if (up == "CRITICAL") return spdlog::level::critical;
    return std::nullopt;
}

const char* level_display_name(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARNING";
        case spdlog::level::err: return "ERROR";
        case spdlog::level::critical: return "CRITICAL";
        default: return "NOTSET";
    }
}

Logger get_logger(const std::string& name, const std::optional<std::string>& log_file,
                  std::optional<spdlog::level::level_enum> level) {
    std::lock_guard lock(g_mutex);
    auto logger_level = level ? *level : env_level("TARVIK_VORLAN_LOG_LEVEL").value_or(spdlog::level::err);

    Logger logger = spdlog::get(name);
    if (logger && !logger->sinks().empty()) {
        logger->set_level(logger_level);
        return logger;
    }

    // File level: the variable, else (absent or unrecognised) the logger's level.
    auto file_level = env_level("TARVIK_VORLAN_LOG_FILE_LEVEL").value_or(logger_level);
    // Console level: the variable (unrecognised gives INFO), else the higher of the logger's and INFO.
    spdlog::level::level_enum console_level;
    if (env_set("TARVIK_VORLAN_LOG_CONSOLE_LEVEL"))
        console_level = env_level("TARVIK_VORLAN_LOG_CONSOLE_LEVEL").value_or(spdlog::level::info);
    else
        console_level = std::max(logger_level, spdlog::level::info);

    const char* dir_env = std::getenv("TARVIK_VORLAN_LOG_DIR");
    std::filesystem::path dir = dir_env && *dir_env ? dir_env : "/tmp/vorlan";
    std::vector<spdlog::sink_ptr> sinks;
    try {
        if (!std::filesystem::exists(dir)) {
            std::filesystem::create_directories(dir.parent_path().empty() ? "." : dir.parent_path());
            ::mkdir(dir.c_str(), 0700);
        }
        std::string path = (dir / log_file.value_or("vorlan.log")).string();
        auto& shared = g_file_sinks[path];
        if (!shared) {
            shared = std::make_shared<AppendFileSink>(path);
            shared->set_formatter(make_formatter());
        }
        auto file_sink = std::make_shared<LevelledSink>(shared);
        file_sink->set_level(file_level);
        sinks.push_back(file_sink);
    } catch (const std::exception& e) {
        // A log directory that cannot be written must not stop the tool; the console still works.
        std::fprintf(stderr, "cannot open log file in %s: %s\n", dir.c_str(), e.what());
    }
    if (!g_console_sink) {
        g_console_sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        g_console_sink->set_formatter(make_formatter());
    }
    auto console = std::make_shared<LevelledSink>(g_console_sink);
    console->set_level(console_level);
    sinks.push_back(console);

    if (logger) spdlog::drop(name);
    logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
    logger->set_level(logger_level);
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace common
