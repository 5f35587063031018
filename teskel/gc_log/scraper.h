#pragma once
// Reads a GC log from the host side (tail of at most 64 MiB), cuts it to the last minutes of a
// window at a GC event start, streams its events into gc_events.jsonl and returns one record.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "teskel/gc_log/log_parser.h"
#include "teskel/gc_log/log_quality.h"
#include "teskel/gc_log/store_root.h"
#include "common/target_fs.h"
#include "teskel/gc_log/xlog_params.h"

namespace gc_log {

constexpr int64_t MAX_FILE_SIZE = 52428800;        // cap on the cut text
constexpr int64_t WHOLE_READ_LIMIT = 10485760;     // larger files are read from the tail
constexpr int64_t TAIL_READ_BYTES = 67108864;
inline const std::string EVENTS_FILE_NAME = "gc_events.jsonl";
inline const std::string TRUNCATED_LOG_NAME = "gc_log_truncated.log";

struct LogRotation {
    bool detected = false;
    std::vector<std::string> rotating_paths;  // container paths of archived files
    std::string rotation_type = "none";

    nlohmann::ordered_json to_json() const;
};

struct ScrapeResult {
    std::string format_hint = "unknown";
    std::string gc_type_hint = "unknown";
    std::string path;
    int64_t size_bytes = 0;
    bool truncated = false;
    std::optional<std::string> local_file_path;
    std::optional<std::string> gc_events_file_path;
    std::optional<std::string> oss_object_key;
    std::optional<std::string> support_warning;
    LogRotation log_rotation;
    LogQuality log_quality;
    std::optional<GcEventSummary> local_parsed;  // an empty object until events were streamed
    // Set by the collection flow for a log it switched on itself.
    std::optional<bool> dynamic_enabled;
    std::optional<int64_t> enabled_at_ms;

    // include_local_paths false drops local_file_path and gc_events_file_path (result document form).
    nlohmann::ordered_json to_json(bool include_local_paths = true) const;
};

// Fails (throws) only when the store directory cannot be created or on unexpected errors;
// missing or empty logs give a record with log_quality.sufficient false.
// A log path taken from the target's own command line is read on the tool's file system only when
// the target shares its mounts (shares_tool_mounts); operator_path says the path came from the
// operator instead, who may point at any host file.
ScrapeResult scrape(int pid, const std::string& log_path, int window_minutes = 5, const JvmInfo* jvm_info = nullptr,
                    const std::optional<std::string>& store_path = std::nullopt, bool keep_artifacts = false,
                    bool operator_path = false);

// Numbered archives beside a file on the tool's own file system (host_path).
LogRotation detect_log_rotation(const std::string& host_path, const std::string& container_path);
// The same for a resolved log file; each archive is tested by the open the file itself gets
// (through the target's root, and with its owner only as a regular file of that user).
LogRotation detect_log_rotation(const common::NamedFile& file, const std::string& container_path);

// ---- building blocks of scrape, exposed for tests ----

// A line's time: JVM uptime seconds, or a date-time (microseconds; `aware` when it had an offset,
// otherwise a wall-clock value compared as if it were UTC).
struct LineTime {
    bool is_uptime = false;
    double uptime_s = 0;
    int64_t micros = 0;
    bool aware = false;
};
std::optional<LineTime> _parse_iso_timestamp(std::string_view text);
std::optional<LineTime> _parse_line_timestamp(std::string_view line, std::string_view format);

// direct_ok: whether log_path may be read on the tool's own file system; absent means
// shares_tool_mounts(pid).
std::optional<common::NamedFile> _resolve_readable_path(int pid, const std::string& log_path,
                                              std::optional<bool> direct_ok = std::nullopt);

// Memory for a log text: up to 64 MiB, so it is mapped directly (huge pages where the kernel
// allows) instead of being zero-filled by a std::string first.
class TextBuffer {
public:
    TextBuffer() = default;
    explicit TextBuffer(size_t capacity);
    TextBuffer(TextBuffer&& o) noexcept;
    TextBuffer& operator=(TextBuffer&& o) noexcept;
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;
    ~TextBuffer();
    char* data() { return data_; }
    size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
};

struct ReadResult {
    TextBuffer buffer;
    std::string_view text;  // valid UTF-8, inside buffer
    int64_t size = 0;       // size of the whole file
};
ReadResult _read_log_file(const common::NamedFile& file);

// Both return a suffix of `text`. With `datetime_cutoff` (microseconds as LineTime keeps them) a
// text whose reference is a date-time is cut there instead of at its own reference minus the
// window: the rotated files of a log are cut at the active file's cutoff, so that a file an
// earlier run of the JVM wrote days ago adds nothing. A text wholly before it is cut to nothing.
std::string_view _truncate_by_time(std::string_view text, int window_minutes, std::string_view format,
                                   std::optional<int64_t> datetime_cutoff = std::nullopt);
// The timestamp of the last line that has one, when that is a date-time.
std::optional<int64_t> _datetime_reference(std::string_view text, std::string_view format);
std::string_view _truncate_by_size(std::string_view text, int64_t cap = MAX_FILE_SIZE);
// Byte offset of the line where a GC event starts, searching back from the line at `line_pos`
// (a byte offset of a line start; text.size() means past the last line) at most 50 lines.
size_t _find_event_start(std::string_view text, size_t line_pos, std::string_view format);

// Drops the bytes that are not valid UTF-8, in place; returns the new length.
size_t drop_invalid_utf8(char* data, size_t size);

}  // namespace gc_log
