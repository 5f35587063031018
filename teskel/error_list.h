#pragma once
// The error list of one collection: entries {stage, message[, exception]} in the order they
// were added. The main thread and both window workers append to it, so every access locks.
// Each entry is also logged at error level on "teskel".

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace teskel {

// (stage, message, failure text) as handed to workers that report their own errors.
using ErrorCallback =
    std::function<void(const std::string& stage, const std::string& message, const std::optional<std::string>& failure)>;

class ErrorList {
public:
    // `exception` only when a failure caused the entry: its message text.
    void add(const std::string& stage, const std::string& message,
             const std::optional<std::string>& exception = std::nullopt);
    void add(const std::string& stage, const std::string& message, const std::exception& failure) {
        add(stage, message, std::optional<std::string>(failure.what()));
    }
    // The add operation as a callback for a worker.
    ErrorCallback callback();

    size_t size() const;
    // The entries as a JSON list, in order.
    nlohmann::ordered_json to_json() const;

private:
    mutable std::mutex mutex_;
    std::vector<nlohmann::ordered_json> entries_;
};

// One error entry: {stage, message} and, only when given, exception.
nlohmann::ordered_json error_entry(const std::string& stage, const std::string& message,
                                   const std::optional<std::string>& exception = std::nullopt);

}  // namespace teskel
