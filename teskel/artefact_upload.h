#pragma once
// Uploads of teskel's artefacts to object storage: whether an upload may happen at all, the form a
// file travels in (as it is, a gzip copy, or one tar.gz of rotated GC logs) and the object key it
// got. Every failure is logged on "teskel" and gives no key; nothing is thrown to the caller.
//
// Temporary copies are created only in directories that pass the store directory's trust check,
// private (0600), never through a link, and removed after every attempt. A path below
// <host root>/proc/<pid>/root is read inside that target's root; nothing is written there.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "teskel/gc_log/scraper.h"
#include "teskel/options.h"

namespace teskel {

inline const std::string ROTATING_LOGS_ARCHIVE = "/tmp/quenlo/teskel_rotating_logs.tar.gz";
inline constexpr int64_t GC_LOG_COMPRESS_ABOVE = 1048576;

inline const std::string UPLOAD_GC_LOG = "gc_log";
inline const std::string UPLOAD_JFR = "jfr";
inline const std::string UPLOAD_OS_METRICS = "os_metrics";
inline const std::string UPLOAD_GC_EVENTS = "gc_events";
inline const std::string UPLOAD_JVM_METRICS = "jvm_metrics";

// True when each object storage setting but the region is present and non-empty.
bool has_oss_credentials(const Options& options);

// Uploads the file in the form its kind asks for and returns the object key, or nothing.
std::optional<std::string> try_upload(const std::string& file_path, const Options& options,
                                      const std::optional<gc_log::LogRotation>& log_rotation = std::nullopt,
                                      const std::string& file_type = UPLOAD_GC_LOG);

// ---- building blocks, exposed for tests ----

// Writes "<source>.gz" beside the source: gzip, level 9, the source's base name and the
// compression time in the header. Returns its path; logs and gives nothing on failure, leaving
// no partial copy behind.
std::optional<std::string> gzip_file(const std::string& source);

// Writes a gzip-compressed (level 9) GNU tar archive holding each file under its base name, in
// list order. Throws std::runtime_error on failure; a partial archive is removed.
void write_rotating_archive(const std::vector<std::string>& files, const std::string& archive_path);

}  // namespace teskel
