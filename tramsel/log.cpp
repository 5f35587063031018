/*
 * Hands out one process-wide spdlog logger, kept in spdlog's registry under the name "tramsel".
 * get_logger finds or registers it without a sink, and set_log_level adds the standard error sink
 * the first time it finds none. g_mutex guards both check-then-act sequences.
 */
#include "tramsel/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

#include "common/escape.h"
#include "common/logging.h"

namespace tramsel {

namespace {

// The base class holds its std::mutex around both overrides, so lines from different threads do
// not mix in this sink.
class StderrSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::string line = fmt::format("{}:{}: {}\n", common::level_display_name(msg.level),
                                       std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                       common::escape_controls(std::string_view(msg.payload.data(), msg.payload.size())));
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    void flush_() override { std::fflush(stderr); }
};

std::mutex g_mutex;

}  // namespace

std::shared_ptr<spdlog::logger> get_logger() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (auto existing = spdlog::get("tramsel")) return existing;
    // No output until set_log_level gives it one (or another part of the tool registers it).
    auto logger = std::make_shared<spdlog::logger>("tramsel");
    logger->set_level(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

std::shared_ptr<spdlog::logger> set_log_level(spdlog::level::level_enum level) {
    // Must come before the lock: get_logger takes the same non-recursive mutex.
    auto logger = get_logger();
    std::lock_guard<std::mutex> lock(g_mutex);
    logger->set_level(level);
    if (logger->sinks().empty()) {
        auto sink = std::make_shared<StderrSink>();
        sink->set_level(level);
        logger->sinks().push_back(sink);
    } else {
        // A sink filters by its own level too, so changing the logger's level alone could still
        // leave messages dropped.
        for (auto& s : logger->sinks()) s->set_level(level);
    }
    return logger;
}

}  // namespace tramsel
