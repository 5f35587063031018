/*
 * Sends files to object storage, either as they are or through a temporary compressed copy.
 * try_upload first checks the settings and the source, then builds one client and picks the form:
 * an archive of rotated logs, a gzip copy or the plain file. The copies come from gzip_file and
 * write_rotating_archive, go out through upload_file and are unlinked after the attempt, whether
 * it succeeded or not.
 */
#include "teskel/artefact_upload.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include "common/fd.h"
#include "common/logging.h"
#include "common/oss_client.h"
#include "common/store_dir.h"

namespace teskel {
namespace {

constexpr size_t CHUNK = 64 * 1024;

common::Logger logger() { return common::get_logger("teskel"); }

std::runtime_error sys_error(const std::string& what) { return std::runtime_error(what + ": " + std::strerror(errno)); }

using common::open_for_upload;

// O_PATH needs no read permission on the file itself, so true means the name resolves, not that a
// later open for reading succeeds.
bool source_exists(const std::string& path) { return !path.empty() && open_for_upload(path, O_PATH); }

void write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw sys_error("write failed");
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// Returns 0 at the end of the file and a negative value with errno set on failure; a count below
// len is not the end.
ssize_t read_some(int fd, char* buf, size_t len) {
    for (;;) {
        ssize_t n = ::read(fd, buf, len);
        if (n >= 0 || errno != EINTR) return n;
    }
}

// A new private file in a trusted directory, replacing one of the same name.
std::pair<common::Fd, std::string> create_private(const std::string& path) {
    const std::filesystem::path p(path);
    const std::string dir = p.parent_path().empty() ? "." : p.parent_path().string();
    auto store = common::open_store_dir(dir);
    common::Fd fd = store.create_file(p.filename().string(), 0600);
    return {std::move(fd), path};
}

// A missing file is not logged: upload_rotating_logs removes the archive again after
// write_rotating_archive has removed it on failure.
void remove_quietly(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        logger()->debug("oss_uploader: cannot remove {}: {}", path, std::strerror(errno));
}

void gzip_stream(int in, int out, const std::string& name) {
    z_stream zs{};
    // Window bits 15 + 16 = 31 ask zlib for a gzip wrapper instead of its own, which
    // deflateSetHeader needs.
    if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("cannot start the compressor");
    struct End {
        z_stream* zs;
        ~End() { deflateEnd(zs); }
    } end{&zs};
    // zlib keeps a pointer to this struct and to the name, so both must stay alive until deflate
    // has written the header.
    gz_header header{};
    std::string header_name = name;
    header.name = reinterpret_cast<Bytef*>(header_name.data());
    header.time = static_cast<uLong>(std::time(nullptr));
    header.os = 3;  // Unix
    if (deflateSetHeader(&zs, &header) != Z_OK) throw std::runtime_error("cannot set the gzip header");
    std::string inbuf(CHUNK, '\0'), outbuf(CHUNK, '\0');
    int flush = Z_NO_FLUSH;
    do {
        ssize_t got = read_some(in, inbuf.data(), inbuf.size());
        if (got < 0) throw sys_error("read failed");
        // Only a read of 0 bytes is the end; a short read is not. An empty source finishes on the
        // first pass and still gives a complete gzip file.
        flush = got == 0 ? Z_FINISH : Z_NO_FLUSH;
        zs.next_in = reinterpret_cast<Bytef*>(inbuf.data());
        zs.avail_in = static_cast<uInt>(got);
        do {
            zs.next_out = reinterpret_cast<Bytef*>(outbuf.data());
            zs.avail_out = static_cast<uInt>(outbuf.size());
            // A full output buffer may hide more output, so deflate runs again until it leaves
            // room: 65536 bytes give avail_out 0 and another pass, 100 bytes give 65436 and end
            // the loop. The extra pass may find nothing to do and return Z_BUF_ERROR, which is not
            // a failure here.
            int rc = deflate(&zs, flush);
            if (rc == Z_STREAM_ERROR) throw std::runtime_error("compression failed");
            write_all(out, outbuf.data(), outbuf.size() - zs.avail_out);
        } while (zs.avail_out == 0);
    } while (flush != Z_FINISH);
}

// Turns a std::exception into a log line and an empty result; callers rely on that to reach the
// removal of their temporary copy in the next statement.
std::optional<std::string> upload_file(const common::OssClient& client, const std::string& path) {
    auto log = logger();
    try {
        common::Fd fd = open_for_upload(path);
        if (client.upload_open_file(fd.get(), path)) {
            std::string key = client.object_key(path);
            log->info("oss_uploader: uploaded {} -> {}", path, key);
            return key;
        }
        log->warn("oss_uploader: upload failed for {}", path);
    } catch (const std::exception& e) {
        log->error("oss_uploader: upload error for {}: {}", path, e.what());
    }
    return std::nullopt;
}

std::optional<std::string> upload_json_gzip(const common::OssClient& client, const std::string& path) {
    auto copy = gzip_file(path);
    if (!copy) return std::nullopt;
    auto key = upload_file(client, *copy);
    remove_quietly(*copy);
    return key;
}

std::optional<std::string> upload_rotating_logs(const common::OssClient& client, const std::vector<std::string>& paths) {
    auto log = logger();
    std::vector<std::string> kept;
    for (const auto& p : paths)
        if (source_exists(p)) kept.push_back(p);
    if (kept.empty()) {
        log->warn("oss_uploader: no valid rotating log files found");
        return std::nullopt;
    }
    std::optional<std::string> key;
    try {
        write_rotating_archive(kept, ROTATING_LOGS_ARCHIVE);
        key = upload_file(client, ROTATING_LOGS_ARCHIVE);
    } catch (const std::exception& e) {
        log->error("oss_uploader: failed to pack/upload rotating logs: {}", e.what());
    }
    remove_quietly(ROTATING_LOGS_ARCHIVE);
    return key;
}

}  // namespace

bool has_oss_credentials(const Options& s) {
    return !s.access_key_id.empty() && !s.access_key_secret.empty() && !s.security_token.empty() &&
           !s.endpoint.empty() && !s.bucket.empty() && !s.task_id.empty();
}

std::optional<std::string> gzip_file(const std::string& source) {
    const std::string target = source + ".gz";
    // Set once create_private has returned, so the handler unlinks only a file made by this call.
    bool created = false;
    try {
        // Writing beside a file inside a target's root would go through links the container controls.
        if (common::split_target_view(source)) throw std::runtime_error("no copy is written inside a target's file system");
        common::Fd in = open_for_upload(source);
        if (!in) throw sys_error("cannot open");
        struct stat st {};
        // Checks the opened file, not its name, which could have changed meanwhile; a pipe or
        // device might never reach an end.
        if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
        auto [out, path] = create_private(target);
        created = true;
        gzip_stream(in.get(), out.get(), std::filesystem::path(source).filename().string());
        // close can report a write error that came late, so it is called by hand; release keeps
        // the Fd from closing the same number a second time.
        if (::close(out.release()) != 0) throw sys_error("close failed");
        return target;
    } catch (const std::exception& e) {
        if (created) remove_quietly(target);
        logger()->error("oss_uploader: failed to gzip file {}: {}", source, e.what());
        return std::nullopt;
    }
}

void write_rotating_archive(const std::vector<std::string>& files, const std::string& archive_path) {
    auto [out, path] = create_private(archive_path);
    // Declared after out, so it is destroyed first: archive_write_free may still write to the
    // descriptor.
    struct Writer {
        archive* a = archive_write_new();
        ~Writer() { archive_write_free(a); }
    } w;
    auto check = [&](int rc, const char* what) {
        // libarchive's codes fall with severity: ARCHIVE_WARN (-20) passes, ARCHIVE_FAILED (-25)
        // and ARCHIVE_FATAL (-30) throw.
        if (rc < ARCHIVE_WARN) {
            const char* text = archive_error_string(w.a);
            throw std::runtime_error(std::string(what) + ": " + (text ? text : "unknown error"));
        }
    };
    try {
        if (!w.a) throw std::runtime_error("cannot create an archive writer");
        check(archive_write_set_format_gnutar(w.a), "tar format");
        check(archive_write_add_filter_gzip(w.a), "gzip filter");
        check(archive_write_set_filter_option(w.a, "gzip", "compression-level", "9"), "compression level");
        check(archive_write_open_fd(w.a, out.get()), "open");
        std::string buf(CHUNK, '\0');
        for (const auto& file : files) {
            common::Fd in = open_for_upload(file);
            if (!in) throw sys_error("cannot open " + file);
            struct stat st {};
            if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file: " + file);
            struct Entry {
                archive_entry* e = archive_entry_new();
                ~Entry() { archive_entry_free(e); }
            } entry;
            archive_entry_copy_stat(entry.e, &st);
            archive_entry_set_pathname(entry.e, std::filesystem::path(file).filename().c_str());
            check(archive_write_header(w.a, entry.e), "header");
            // A log still being written grows: the member holds the size its header names.
            int64_t left = st.st_size;
            // Reads no further than the size fstat gave: with full reads, 100000 bytes come as
            // 65536 and then 34464, and what was appended since is left out.
            while (left > 0) {
                ssize_t got = read_some(in.get(), buf.data(), static_cast<size_t>(std::min<int64_t>(left, CHUNK)));
                if (got < 0) throw sys_error("read failed: " + file);
                if (got == 0) break;  // shrank: libarchive pads the member
                if (archive_write_data(w.a, buf.data(), static_cast<size_t>(got)) < 0)
                    check(ARCHIVE_FATAL, "write");
                left -= got;
            }
            check(archive_write_finish_entry(w.a), "entry");
        }
        // Writes the end of the archive; closed here rather than by the destructor so that a
        // failure can be thrown.
        check(archive_write_close(w.a), "close");
    } catch (...) {
        // The writer is still open, and what archive_write_free writes later goes to a file that
        // no longer has a name.
        remove_quietly(archive_path);
        throw;
    }
}

std::optional<std::string> try_upload(const std::string& file_path, const Options& settings,
                                      const std::optional<gc_log::LogRotation>& log_rotation,
                                      const std::string& file_type) {
    auto log = logger();
    if (!has_oss_credentials(settings)) {
        log->info("oss_uploader: no OSS credentials, skip upload");
        return std::nullopt;
    }
    if (!source_exists(file_path)) {
        log->warn("oss_uploader: file not found: {}", file_path);
        return std::nullopt;
    }
    std::optional<common::OssClient> client;
    try {
        client.emplace(settings.bucket, settings.region, settings.endpoint, settings.access_key_id.reveal(),
                       settings.access_key_secret.reveal(), settings.security_token.reveal(), settings.task_id);
    } catch (const std::exception& e) {
        log->error("oss_uploader: failed to create OSS client: {}", e.what());
        return std::nullopt;
    }

    // Rotated logs take precedence over file_type, and file_path is then not sent by itself,
    // although it had to exist to get here.
    if (log_rotation && log_rotation->detected && !log_rotation->rotating_paths.empty())
        return upload_rotating_logs(*client, log_rotation->rotating_paths);

    if (file_type == UPLOAD_JFR) return upload_file(*client, file_path);
    if (file_type == UPLOAD_OS_METRICS) {
        // Falls back to the plain file when the copy or its upload fails; the GC event and JVM
        // metric kinds below have no such fallback.
        if (auto key = upload_json_gzip(*client, file_path)) return key;
        return upload_file(*client, file_path);
    }
    if (file_type == UPLOAD_GC_EVENTS || file_type == UPLOAD_JVM_METRICS) return upload_json_gzip(*client, file_path);

    struct stat st {};
    common::Fd fd = open_for_upload(file_path);
    // Kinds not named above arrive here too. The limit itself is not compressed: 1048576 bytes go
    // as they are, 1048577 as a gzip copy.
    if (fd && ::fstat(fd.get(), &st) == 0 && st.st_size > GC_LOG_COMPRESS_ABOVE) {
        auto copy = gzip_file(file_path);
        if (!copy) return std::nullopt;
        auto key = upload_file(*client, *copy);
        remove_quietly(*copy);
        return key;
    }
    return upload_file(*client, file_path);
}

}  // namespace teskel
