/*
 * Builds error entries as ordered JSON objects, keeps them in a mutex-guarded vector and logs each
 * one as it is added. Workers report into the same list through the callback, and to_json copies
 * the current entries for the result document.
 */
#include "teskel/error_list.h"

#include "common/logging.h"

namespace teskel {

nlohmann::ordered_json error_entry(const std::string& stage, const std::string& message,
                                   const std::optional<std::string>& exception) {
    nlohmann::ordered_json e = {{"stage", stage}, {"message", message}};
    if (exception) e["exception"] = *exception;
    return e;
}

void ErrorList::add(const std::string& stage, const std::string& message, const std::optional<std::string>& exception) {
    auto entry = error_entry(stage, message, exception);
    {
        // Only the append is locked; logging happens after the release, so a slow log does not
        // hold up other threads. Log lines of two threads may therefore come in another order than
        // the entries.
        std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    auto logger = common::get_logger("teskel");
    if (exception)
        logger->error("gc_collector [{}]: {} - {}", stage, message, *exception);
    else
        logger->error("gc_collector [{}]: {}", stage, message);
}

ErrorCallback ErrorList::callback() {
    // Captures this, so the list must outlive every copy of the callback.
    return [this](const std::string& stage, const std::string& message, const std::optional<std::string>& failure) {
        add(stage, message, failure);
    };
}

size_t ErrorList::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

nlohmann::ordered_json ErrorList::to_json() const {
    std::lock_guard lock(mutex_);
    auto list = nlohmann::ordered_json::array();
    for (const auto& e : entries_) list.push_back(e);
    return list;
}

}  // namespace teskel
