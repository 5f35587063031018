/*
 * Turns a GC log into a file of JSONL events plus a summary record. scrape drives the run: it
 * resolves the path, reads the file or its tail into one buffer, detects the format, cuts the text
 * by time and then by size, and streams the events out. Archives of a rotated log follow through
 * the same open writer and are added to the same summary, so the active log has to be streamed
 * first. The cuts are views into the read buffer, which must outlive them. Read and parse failures
 * end up in the log and in quality fields.
 */
#include "teskel/gc_log/scraper.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <utility>
#include <unistd.h>

#include "common/confine.h"
#include "common/logging.h"
#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/store_dir.h"
#include "teskel/gc_log/text_util.h"

namespace gc_log {
namespace {

using common::NamedFile;
using common::shares_tool_mounts;
using common::Pattern;

common::Logger logger() { return common::get_logger("teskel"); }

// "/var/log//gc.log" gives "/var/log", "/gc.log" gives "/", and a bare "gc.log" gives an empty
// string, for which detect_log_rotation reports no rotation.
std::string dirname_of(const std::string& p) {
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return "";
    std::string d = p.substr(0, slash + 1);
    // os.path.dirname keeps a lone root and strips the other trailing slashes
    while (d.size() > 1 && d.back() == '/' && d.find_first_not_of('/') != std::string::npos) d.pop_back();
    return d;
}

std::string basename_of(const std::string& p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The slash is added just where it is missing, so "/" and "gc.log" give "/gc.log" and not
// "//gc.log".
std::string join_path(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir + (dir.back() == '/' ? "" : "/") + name;
}

// Numbered archives of `name` in a directory, tested through `exists` (a path in that directory).
template <typename Exists>
LogRotation numbered_rotation(const std::string& container_dir, const std::string& name, Exists exists) {
    LogRotation r;
    // The scan stops at the first gap: with .0, .1 and .3 present, the archives are .0 and .1.
    for (int n = 0; n < 100; ++n) {
        std::string archived = name + "." + std::to_string(n);
        if (!exists(archived)) break;
        r.rotating_paths.push_back(join_path(container_dir, archived));
    }
    // The file being written carries one number, which may be any of the hundred, so this scan
    // does not stop at a gap. A .current file alone marks the log as rotated but leaves no
    // archives to merge.
    bool active_jdk8 = false;
    for (int n = 0; n < 100 && !active_jdk8; ++n) active_jdk8 = exists(name + "." + std::to_string(n) + ".current");
    if (!r.rotating_paths.empty() || active_jdk8) {
        r.detected = true;
        r.rotation_type = "jdk_numbered";
    }
    return r;
}

// ---- lines as byte ranges of a text ----

size_t line_start_before(std::string_view text, size_t pos) {
    // start of the line that contains byte pos-1 (pos > 0)
    if (pos < 2) return 0;
    // The search covers pos - 1 bytes, which leaves out the line feed that ends the line itself.
    // For "a\nb\n" and pos 4 it finds the feed at index 1 and returns 2.
    const void* nl = ::memrchr(text.data(), '\n', pos - 1);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : 0;
}

// Returns the position after the line feed, or the text size for an unfinished last line, so that
// neighbouring ranges join without a gap. start must not lie past the end of the text.
size_t line_end(std::string_view text, size_t start) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    return nl ? static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
}

// Comparable instant in microseconds; uptimes and date-times are never compared with each other.
int64_t datetime_key(const LineTime& t) { return t.micros; }

// Lines may arrive with their line feed, since the patterns are anchored at the front alone. A
// format other than the two known ones tries both patterns, which _truncate_by_size relies on when
// it passes "unknown".
bool is_event_start(std::string_view line, std::string_view format) {
    static const Pattern UNIFIED_START(R"(^\[.*\]\[.*\]\[gc,start\]|^\[.*\]\[.*\]\[gc\]\s+GC\()");
    static const Pattern CLASSIC_START(
        R"(^\d{4}-\d{2}-\d{2}T.*:\s+\[GC|^\d+\.\d+:\s+\[GC|^\d{4}-\d{2}-\d{2}T.*\[Full GC|^\d+\.\d+:\s+\[Full GC)");
    if (format == "unified") return UNIFIED_START.test(line);
    if (format == "classic") return CLASSIC_START.test(line);
    return UNIFIED_START.test(line) || CLASSIC_START.test(line);
}

// ---- events file ----

struct WriteError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// write may take less than it was given, so the loop goes on from off until the rest is out; an
// interrupted call is repeated at the same offset.
void write_all(int fd, std::string_view data) {
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0 && errno == EINTR) continue;
        // Its own exception type lets stream_events_to_file tell a failed write from a failed
        // parse, after which the lines collected so far are still written.
        if (n < 0) throw WriteError(std::strerror(errno));
        off += static_cast<size_t>(n);
    }
}

// Gathers lines and writes them in blocks of about 64 KiB. The class has no destructor that
// flushes, so whoever writes must call flush at the end or lose the last block.
class EventWriter {
public:
    // The buffer passes BUF_SIZE by at most one line before it is flushed; the extra 4096 bytes
    // let a usual line fit without a reallocation.
    explicit EventWriter(common::Fd fd) : fd_(std::move(fd)) { buf_.reserve(BUF_SIZE + 4096); }
    void write(const std::string& line) {
        buf_ += line;
        if (buf_.size() >= BUF_SIZE) flush();
    }
    void flush() {
        try {
            write_all(fd_.get(), buf_);
        } catch (const WriteError&) {
            // Part of the buffer may already be in the file. Dropping it keeps a later flush on
            // this writer from writing the same lines again.
            buf_.clear();
            throw;
        }
        buf_.clear();
    }

private:
    static constexpr size_t BUF_SIZE = 1 << 16;
    common::Fd fd_;
    std::string buf_;
};

// dir is borrowed: the held directory must live as long as this struct. The writer stays open
// between streams, which is how archives get appended behind the active log's events.
struct EventsFile {
    const common::HeldDirectory* dir = nullptr;
    std::string path;
    std::optional<EventWriter> writer;  // open after the first stream
};

// The returned summary covers this text alone; merge_rotated_events adds it to the main one.
// Failures are reported through parsing_quality: "no_data" for empty text, "no_events" when
// nothing was found, "failed" for a write or parse error.
GcEventSummary stream_events_to_file(std::string_view text, EventsFile& file, std::string_view format_hint,
                                     std::string_view gc_type_hint, bool append) {
    GcEventSummary s;
    // Returns before the file is created, so an empty cut leaves no writer behind.
    if (text.empty()) {
        s.parsing_quality = "no_data";
        return s;
    }
    try {
        // An append without a writer happens when the active log's cut was empty; the first
        // archive then creates the file.
        if (!append || !file.writer) {
            try {
                file.writer.emplace(file.dir->create_file(EVENTS_FILE_NAME));
            } catch (const common::ConfineError& e) {
                // Rethrown as a write failure so that a file that cannot be created ends in the
                // same handler as a failed write.
                throw WriteError(e.what());
            }
        }
        // An event is counted after its line was handed to the writer, so one whose write throws
        // is not counted.
        iter_events(text, format_hint, gc_type_hint, [&](const GcEvent& e) {
            file.writer->write(e.to_jsonl());
            s.add(e);
        });
        file.writer->flush();
    } catch (const WriteError& e) {
        // This handler has to stand before the one for std::runtime_error, the base class of
        // WriteError, which would otherwise catch both.
        logger()->error("gc_log.scraper: failed to write JSONL: {}", e.what());
        s.parsing_quality = "failed";
        return s;
    } catch (const std::runtime_error& e) {
        // PCRE2 gives up on pathological text (match or JIT stack limits): no events from it
        logger()->error("gc_log.scraper: failed to parse events: {}", e.what());
        // Lines gathered before the parse gave up are written out now, or they would stay in the
        // shared buffer and go out with the next archive. A second failure is swallowed because
        // the result is already "failed".
        try {
            if (file.writer) file.writer->flush();
        } catch (const WriteError&) {
        }
        s.parsing_quality = "failed";
        return s;
    }
    // The average is over the events found, including those with no pause; the test also keeps the
    // division away from zero.
    if (s.gc_events_count > 0)
        s.avg_pause_ms = round3(s.total_pause_ms / static_cast<double>(s.gc_events_count));
    else
        s.parsing_quality = "no_events";
    logger()->info("gc_log.scraper: wrote {} events to JSONL ({})", s.gc_events_count, file.path);
    return s;
}

// Each archive is opened as the active file was (owner: the target's user, for a path it named).
void merge_rotated_events(int pid, bool direct_ok, std::optional<uid_t> owner, ScrapeResult& r, EventsFile& file,
                          int window_minutes, std::optional<int64_t> datetime_cutoff) {
    // Needs local_parsed to be set, which scrape does by streaming the active log before it calls
    // this.
    GcEventSummary& main = *r.local_parsed;
    double extra_pause = 0.0;
    std::optional<double> rotated_max;
    for (const auto& container_path : r.log_rotation.rotating_paths) {
        try {
            NamedFile direct = NamedFile::direct(container_path);
            NamedFile proc = NamedFile::in_target(pid, container_path);
            // Both candidates carry the owner that the active file was opened with, so an archive
            // gets no wider access than the log it belongs to.
            direct.owner = proc.owner = owner;
            const NamedFile* chosen = direct_ok && direct.exists() ? &direct : proc.exists() ? &proc : nullptr;
            if (!chosen) continue;
            ReadResult read = _read_log_file(*chosen);
            if (read.text.empty()) continue;
            // A date-time archive is measured against the active log's cutoff. One stamped with
            // uptimes ignores that value and is cut back from its own last line.
            std::string_view cut =
                _truncate_by_size(_truncate_by_time(read.text, window_minutes, r.format_hint, datetime_cutoff));
            // Nothing is left when the archive's last line is older than the cutoff; it then adds
            // neither events nor counts.
            if (cut.empty()) continue;
            GcEventSummary s = stream_events_to_file(cut, file, r.format_hint, r.gc_type_hint, true);
            if (s.parsing_quality == "failed" || s.parsing_quality == "no_events") continue;
            main.gc_events_count += s.gc_events_count;
            main.young_gc_count += s.young_gc_count;
            main.full_gc_count += s.full_gc_count;
            main.mixed_gc_count += s.mixed_gc_count;
            main.humongous_gc_count += s.humongous_gc_count;
            main.cms_cycle_count += s.cms_cycle_count;
            main.remark_gc_count += s.remark_gc_count;
            main.cleanup_gc_count += s.cleanup_gc_count;
            extra_pause += s.total_pause_ms;
            // value_or seeds the maximum with the first archive's value; later archives can raise
            // it but not lower it.
            rotated_max = std::max(rotated_max.value_or(s.max_pause_ms), s.max_pause_ms);
            logger()->info("gc_log.scraper: merged rotated file {} ({} events)", container_path, s.gc_events_count);
        } catch (const std::exception& e) {
            // One bad archive costs its own counts only; the loop goes on with the next.
            logger()->warn("gc_log.scraper: failed to parse rotated file {}: {}", container_path, e.what());
        }
    }
    // The archives' pauses are summed first and rounded once with the main total, so rounding
    // errors do not pile up per file.
    if (extra_pause > 0) main.total_pause_ms = round3(main.total_pause_ms + extra_pause);
    if (rotated_max && *rotated_max > main.max_pause_ms) main.max_pause_ms = *rotated_max;
    // The average is taken anew from the merged totals, not from the averages. 2 events with 10 ms
    // and 3 events with 50 ms give 60 / 5 = 12 ms, where averaging 5 and 16.667 would give 10.833.
    if (main.gc_events_count > 0 && main.total_pause_ms > 0)
        main.avg_pause_ms = round3(main.total_pause_ms / static_cast<double>(main.gc_events_count));
}

// The cut log is an extra copy, so a failure to write it is logged and returned as nullopt, and
// the scrape result stays usable.
std::optional<std::string> write_truncated_log(const common::HeldDirectory& dir, std::string_view text) {
    std::string path = dir.file_path(TRUNCATED_LOG_NAME);
    try {
        common::Fd fd = dir.create_file(TRUNCATED_LOG_NAME);
        write_all(fd.get(), text);
        logger()->info("gc_log.scraper: wrote truncated log to {} ({} bytes)", path, text.size());
        return path;
    } catch (const std::runtime_error& e) {
        logger()->error("gc_log.scraper: failed to write truncated log: {}: {}", path, e.what());
        return std::nullopt;
    }
}

}  // namespace

// ---- records ----

nlohmann::ordered_json LogRotation::to_json() const {
    nlohmann::ordered_json j;
    j["detected"] = detected;
    j["rotating_paths"] = rotating_paths;
    j["rotation_type"] = rotation_type;
    return j;
}

// Absent values show up in three ways: optional strings become null, a missing local_parsed
// becomes an empty object, and dynamic_enabled and enabled_at_ms are left out. Without
// include_local_paths the two path keys are missing altogether.
nlohmann::ordered_json ScrapeResult::to_json(bool include_local_paths) const {
    auto opt = [](const std::optional<std::string>& v) { return v ? nlohmann::ordered_json(*v) : nullptr; };
    nlohmann::ordered_json j;
    j["format_hint"] = format_hint;
    j["gc_type_hint"] = gc_type_hint;
    j["path"] = path;
    j["size_bytes"] = size_bytes;
    j["truncated"] = truncated;
    if (include_local_paths) j["local_file_path"] = opt(local_file_path);
    if (include_local_paths) j["gc_events_file_path"] = opt(gc_events_file_path);
    j["oss_object_key"] = opt(oss_object_key);
    j["support_warning"] = opt(support_warning);
    j["log_rotation"] = log_rotation.to_json();
    j["log_quality"] = log_quality.to_json();
    j["local_parsed"] = local_parsed ? local_parsed->to_json() : nlohmann::ordered_json::object();
    if (dynamic_enabled) j["dynamic_enabled"] = *dynamic_enabled;
    if (enabled_at_ms) j["enabled_at_ms"] = *enabled_at_ms;
    return j;
}

// ---- text ----

size_t drop_invalid_utf8(char* s, size_t n) {
    auto cont = [&](size_t i) { return i < n && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
    // Compacts in place: out never runs ahead of i, so no unread byte is overwritten. The two
    // ranges can overlap, hence memmove. The return value is the new length; bytes behind it are
    // leftovers.
    size_t out = 0, i = 0;
    while (i < n) {
        // ASCII runs are the common case: move 8 bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, s + i, 8);
            // The mask picks the top bit of each of the 8 bytes. One set bit means a non-ASCII
            // byte is among them, and the careful path below takes over for one character.
            if (w & 0x8080808080808080ULL) break;
            if (out != i) std::memmove(s + out, s + i, 8);
            out += 8;
            i += 8;
        }
        if (i >= n) break;
        auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        if (c < 0x80) {
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = cont(i + 1) ? 2 : 0;
        } else if (c >= 0xE0 && c <= 0xEF) {
            auto c1 = static_cast<unsigned char>(i + 1 < n ? s[i + 1] : 0);
            // After 0xE0 a second byte below 0xA0 would be an overlong form, and after 0xED one
            // above 0x9F a surrogate; UTF-8 allows neither.
            bool ok1 = cont(i + 1) && !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 > 0x9F);
            len = ok1 && cont(i + 2) ? 3 : 0;
        } else if (c >= 0xF0 && c <= 0xF4) {
            auto c1 = static_cast<unsigned char>(i + 1 < n ? s[i + 1] : 0);
            // The same for four bytes: 0xF0 needs at least 0x90 to avoid an overlong form, and
            // 0xF4 at most 0x8F to stay within U+10FFFF.
            bool ok1 = cont(i + 1) && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 > 0x8F);
            len = ok1 && cont(i + 2) && cont(i + 3) ? 4 : 0;
        }
        if (len == 0) {
            // One byte is skipped, not the length the lead byte promised, so a good character
            // right behind it survives: E2 41 loses E2 and keeps "A".
            ++i;  // undecodable byte: dropped
            continue;
        }
        if (out != i) std::memmove(s + out, s + i, len);
        out += len;
        i += len;
    }
    return out;
}

// Gives microseconds since the epoch. With an offset the result is UTC and aware is set; without
// one the clock time is counted as if it were UTC and aware stays false.
std::optional<LineTime> _parse_iso_timestamp(std::string_view text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);

    // date "T" time [.fraction] [±HHMM], the whole text; field widths as strptime takes them
    auto parse = [](std::string_view t, bool want_fraction, bool want_offset) -> std::optional<LineTime> {
        size_t i = 0;
        // Reads up to max digits from i and succeeds when at least min were there. i moves even on
        // failure, which is harmless because a failed attempt is given up and the next one starts
        // at 0.
        auto digits = [&](size_t min, size_t max, int& v) {
            size_t start = i;
            v = 0;
            while (i < t.size() && i - start < max && t[i] >= '0' && t[i] <= '9') v = v * 10 + (t[i++] - '0');
            return i - start >= min;
        };
        auto lit = [&](char c) { return i < t.size() && t[i] == c ? (++i, true) : false; };
        int y, mo, d, h, mi, s;
        if (!digits(4, 4, y) || !lit('-') || !digits(1, 2, mo) || !lit('-') || !digits(1, 2, d) || !lit('T') ||
            !digits(1, 2, h) || !lit(':') || !digits(1, 2, mi) || !lit(':') || !digits(1, 2, s))
            return std::nullopt;
        int64_t micros = 0;
        if (want_fraction) {
            if (!lit('.')) return std::nullopt;
            size_t start = i;
            int f = 0;
            if (!digits(1, 6, f)) return std::nullopt;
            // Scales the fraction to six digits: ".241" reads as 241 and is multiplied by 10 three
            // times to 241000 microseconds.
            for (size_t k = i - start; k < 6; ++k) f *= 10;
            micros = f;
        }
        int64_t offset_s = 0;
        if (want_offset) {
            if (i >= t.size() || (t[i] != '+' && t[i] != '-')) return std::nullopt;
            int sign = t[i++] == '-' ? -1 : 1;
            int oh, om;
            if (!digits(2, 2, oh) || !digits(2, 2, om) || om > 59) return std::nullopt;
            // The offset is subtracted below, so 02:00 at +0200 becomes 00:00 UTC.
            offset_s = sign * (oh * 3600 + om * 60);
        }
        // Text left over means that this form does not fit. That is what makes the four attempts
        // exclude each other.
        if (i != t.size()) return std::nullopt;
        if (!valid_date(y, mo, d) || h > 23 || mi > 59 || s > 59) return std::nullopt;
        int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
        LineTime lt;
        lt.aware = want_offset;
        lt.micros = ((days * 86400 + h * 3600 + mi * 60 + s) - offset_s) * 1000000 + micros;
        return lt;
    };
    for (auto [fraction, offset] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}})
        if (auto lt = parse(text, fraction, offset)) return lt;
    // The date is skipped so that the search looks for a plus sign in the time part. A zone the
    // four forms refuse, such as Z or +02:00, is cut off and the rest is read as a fraction form
    // that is not aware.
    std::string_view rest = text.size() > 10 ? text.substr(10) : std::string_view{};
    if (rest.find('+') != std::string_view::npos || (!text.empty() && text.back() == 'Z')) {
        std::string_view cut = text;
        if (size_t plus = text.rfind('+'); rest.find('+') != std::string_view::npos)
            cut = text.substr(0, plus);
        else
            cut = text.substr(0, text.size() - 1);
        return parse(cut, true, false);
    }
    return std::nullopt;
}

std::optional<LineTime> _parse_line_timestamp(std::string_view line, std::string_view format) {
    static const Pattern CLASSIC_DATE(R"(^(\d{4}-\d{2}-\d{2}T\S+):\s+)");
    static const Pattern CLASSIC_UPTIME(R"(^(\d+\.\d+):\s+)");
    // The outer optional says whether the line has this format's shape, the inner one whether a
    // time could be read from it. With an unknown format, a bracketed line that holds no date
    // therefore ends the search and is not tried as classic.
    auto unified = [&]() -> std::optional<std::optional<LineTime>> {
        // ^\[([^\]]+)\] on one line: this runs for every line of the log, so it is a plain scan
        if (line.size() < 3 || line[0] != '[') return std::nullopt;
        size_t close = line.find(']', 1);
        if (close == std::string_view::npos || close == 1) return std::nullopt;
        return _parse_iso_timestamp(line.substr(1, close - 1));
    };
    auto classic = [&]() -> std::optional<std::optional<LineTime>> {
        // The first character rules out most continuation lines before a regular expression runs.
        if (line.empty() || line[0] < '0' || line[0] > '9') return std::nullopt;
        // The date is tried before the uptime, so a line that carries both is placed by its date.
        if (auto m = CLASSIC_DATE.match(line)) return _parse_iso_timestamp(*m->group(1));
        if (auto m = CLASSIC_UPTIME.match(line)) {
            LineTime lt;
            lt.is_uptime = true;
            std::string v(*m->group(1));
            lt.uptime_s = std::strtod(v.c_str(), nullptr);
            return std::optional<LineTime>(lt);
        }
        return std::nullopt;
    };
    if (format == "unified") {
        auto r = unified();
        return r ? *r : std::nullopt;
    }
    if (format == "classic") {
        auto r = classic();
        return r ? *r : std::nullopt;
    }
    if (auto r = unified()) return *r;
    auto r = classic();
    return r ? *r : std::nullopt;
}

// Moves a cut back to the start of the event it falls into, so that the text does not open with
// the tail of an event. It tests at most 50 lines, the given one first, and stays at line_pos when
// none starts an event. line_pos must be a line start or lie at or past the end.
size_t _find_event_start(std::string_view text, size_t line_pos, std::string_view format) {
    if (text.empty()) return 0;
    // A position past the end becomes the start of the last line, so non-empty text yields at
    // least that line.
    if (line_pos >= text.size()) line_pos = line_start_before(text, text.size());
    size_t pos = line_pos;
    for (int tested = 0; tested < 50; ++tested) {
        size_t end = line_end(text, pos);
        if (is_event_start(text.substr(pos, end - pos), format)) return pos;
        if (pos == 0) break;
        pos = line_start_before(text, pos);
    }
    return line_pos;
}

namespace {

// _parse_line_timestamp for a run of lines. Unified lines of one second share their date, time
// and offset ("[2026-12-15T02:07:54.241+0000]"): the parse of the last such decoration is kept,
// and a line that differs from it only in the milliseconds takes it with its own milliseconds.
class LineTimes {
public:
    explicit LineTimes(std::string_view format) : format_(format) {}

    std::optional<LineTime> operator()(std::string_view line) {
        // The decoration has 28 characters between its brackets, which puts the closing one at
        // index 29. Other shapes, and classic logs, take the general parser.
        if (format_ == "classic" || line.size() < 30 || line[0] != '[' || line[29] != ']')
            return _parse_line_timestamp(line, format_);
        const std::string_view t = line.substr(1, 28);
        if (!millis_form(t)) return _parse_line_timestamp(line, format_);
        const int64_t micros = ((t[20] - '0') * 100 + (t[21] - '0') * 10 + (t[22] - '0')) * 1000;
        // The key holds the 19 characters up to the seconds and the 5 of the offset, with the
        // milliseconds left out. It has no terminating zero, hence the explicit lengths.
        if (cached_ && t.compare(0, 19, std::string_view(key_, 19)) == 0 &&
            t.compare(23, 5, std::string_view(key_ + 19, 5)) == 0) {
            LineTime lt;
            lt.aware = true;
            lt.micros = second_micros_ + micros;
            return lt;
        }
        auto r = _parse_line_timestamp(line, format_);
        // A decoration that looks right but holds an impossible date yields no time and is not
        // cached, so the cached second stays a valid one.
        if (r && !r->is_uptime && r->aware) {
            std::memcpy(key_, t.data(), 19);
            std::memcpy(key_ + 19, t.data() + 23, 5);
            // Taking the milliseconds off leaves the start of the second, to which a later line
            // adds its own.
            second_micros_ = r->micros - micros;
            cached_ = true;
        }
        return r;
    }

private:
    // "YYYY-MM-DDTHH:MM:SS.mmm+HHMM"
    static bool millis_form(std::string_view t) {
        for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18, 20, 21, 22, 24, 25, 26, 27})
            if (t[i] < '0' || t[i] > '9') return false;
        return t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':' && t[19] == '.' &&
               (t[23] == '+' || t[23] == '-');
    }

    std::string_view format_;
    bool cached_ = false;
    char key_[24] = {};
    int64_t second_micros_ = 0;
};

// The timestamp of the last line that has one.
std::optional<LineTime> last_timestamp(std::string_view text, std::string_view format) {
    // Walks back from the end, so lines without a stamp, such as a half-written last one, are
    // passed over. Unified lines that carry just an uptime yield no time here.
    std::optional<LineTime> ref;
    size_t pos = text.size();
    while (pos > 0 && !ref) {
        size_t start = line_start_before(text, pos);
        ref = _parse_line_timestamp(text.substr(start, pos - start), format);
        pos = start;
    }
    return ref;
}

}  // namespace

// An uptime gives nullopt because it cannot serve as a cutoff for another file; the archives then
// fall back on their own last line.
std::optional<int64_t> _datetime_reference(std::string_view text, std::string_view format) {
    auto ref = last_timestamp(text, format);
    if (!ref || ref->is_uptime) return std::nullopt;
    return datetime_key(*ref);
}

// Returns the tail of the text that lies in the window, as a view into it. Text without a readable
// timestamp, or a window of zero or less, comes back whole.
std::string_view _truncate_by_time(std::string_view text, int window_minutes, std::string_view format,
                                   std::optional<int64_t> datetime_cutoff) {
    if (text.empty() || window_minutes <= 0) return text;
    std::optional<LineTime> ref = last_timestamp(text, format);
    if (!ref) return text;
    const double window_s = static_cast<double>(window_minutes) * 60.0;
    double cutoff_uptime = 0;
    int64_t cutoff_micros = 0;
    if (ref->is_uptime) {
        cutoff_uptime = ref->uptime_s - window_s;
        // The window reaches back past the start of the uptime count, so nothing can be too old.
        // With a last uptime of 5000 s and 60 minutes the cutoff is 1400 s; with 3000 s it is
        // negative.
        if (cutoff_uptime <= 0) return text;
    } else if (datetime_cutoff) {
        cutoff_micros = *datetime_cutoff;
    } else {
        // The cast comes before the multiplication: 1440 minutes are 86400000000 microseconds, too
        // many for a 32-bit int.
        cutoff_micros = datetime_key(*ref) - static_cast<int64_t>(window_minutes) * 60 * 1000000;
    }
    std::optional<size_t> cut;
    size_t pos = text.size();
    LineTimes line_time(format);
    // Going backwards, the loop ends at the first line that is too old, so what lies before the
    // window is not parsed.
    while (pos > 0) {
        size_t start = line_start_before(text, pos);
        auto t = line_time(text.substr(start, pos - start));
        // Lines without a time, or with the other kind of time, are stepped over and end up on the
        // side of their neighbours.
        if (t && t->is_uptime == ref->is_uptime) {
            bool older = t->is_uptime ? t->uptime_s < cutoff_uptime : datetime_key(*t) < cutoff_micros;
            if (older) {
                cut = pos;  // the line after the older one
                break;
            }
        }
        pos = start;
    }
    if (!cut) return text;
    if (*cut == text.size()) return text.substr(text.size());  // every line lies before the cutoff
    // The step back to an event start can take in a few lines older than the cutoff, which keeps
    // an event that straddles it whole.
    return text.substr(_find_event_start(text, *cut, format));
}

// Keeps the end of the text, cut at a line start. The result can exceed cap, because the cut then
// moves back to an event start and the last line is kept even when it is longer than cap.
std::string_view _truncate_by_size(std::string_view text, int64_t cap) {
    if (static_cast<int64_t>(text.size()) <= cap) return text;
    // the whole lines at the end that fit in cap: they start at the first line start at or after
    // size - cap (none fits when that is past the last line's start)
    const size_t from = text.size() - static_cast<size_t>(std::max<int64_t>(cap, 0));
    size_t cut = text.size();
    if (from > 0) {
        // The search begins one byte early so that a line starting exactly at from counts as
        // fitting. For "aa\nbb\ncc\n" a cap of 3 gives from = 6, finds the feed at index 5 and
        // cuts at 6.
        const void* nl = std::memchr(text.data() + from - 1, '\n', text.size() - (from - 1));
        if (nl) cut = static_cast<size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    }
    if (cut >= text.size()) cut = text.size();
    return text.substr(_find_event_start(text, cut, "unknown"));
}

// ---- files ----

std::optional<NamedFile> _resolve_readable_path(int pid, const std::string& log_path, std::optional<bool> direct_ok) {
    const bool use_direct = direct_ok ? *direct_ok : shares_tool_mounts(pid);
    NamedFile direct = NamedFile::direct(log_path);
    NamedFile proc = NamedFile::in_target(pid, log_path);
    // -1 takes the direct path out of the choice below. Files with content go before empty ones,
    // so an empty file on the tool's side does not hide the target's real log.
    int64_t ds = use_direct ? direct.size() : -1, ps = proc.size();
    if (ds > 0) return direct;
    if (ps > 0) return proc;
    if (ds == 0) return direct;
    if (ps == 0) return proc;
    // A path that ends in a slash names no file, so there is nothing to append a number to.
    if (basename_of(log_path).empty()) return std::nullopt;
    // JDK 8 UseGCLogFileRotation writes to <name>.<N>.current
    std::optional<NamedFile> best;
    // The loop runs to the end and the last hit wins: the highest number, and for the same number
    // the file seen through the target.
    for (int n = 0; n < 100; ++n) {
        std::string candidate = log_path + "." + std::to_string(n) + ".current";
        NamedFile cd = NamedFile::direct(candidate);
        if (use_direct && cd.exists()) best = cd;
        NamedFile cp = NamedFile::in_target(pid, candidate);
        if (cp.exists()) best = cp;
    }
    return best;
}

TextBuffer::TextBuffer(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) return;
    // Anonymous pages take up memory when they are first written, and munmap hands them back as
    // soon as the buffer goes.
    void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    ::madvise(p, capacity, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
}

TextBuffer::TextBuffer(TextBuffer&& o) noexcept : data_(o.data_), capacity_(o.capacity_) {
    // The source gives up the mapping, or both destructors would unmap it.
    o.data_ = nullptr;
    o.capacity_ = 0;
}

TextBuffer& TextBuffer::operator=(TextBuffer&& o) noexcept {
    if (this != &o) {
        // The mapping held so far is released before the other is taken over; the check above
        // keeps a self-assignment from unmapping its own data.
        if (data_) ::munmap(data_, capacity_);
        data_ = std::exchange(o.data_, nullptr);
        capacity_ = std::exchange(o.capacity_, 0);
    }
    return *this;
}

TextBuffer::~TextBuffer() {
    if (data_) ::munmap(data_, capacity_);
}

ReadResult _read_log_file(const NamedFile& file) {
    ReadResult r;
    try {
        common::Fd fd = file.open();
        if (!fd) throw std::runtime_error(std::strerror(errno));
        struct stat st {};
        // The type and size come from the open descriptor and not from the path, so they describe
        // the very file that is read.
        if (::fstat(fd.get(), &st) != 0) throw std::runtime_error(std::strerror(errno));
        if (!S_ISREG(st.st_mode)) throw std::runtime_error("not a regular file");
        int64_t size = st.st_size;
        if (size <= 0) return r;
        // The size is fixed here: lines the JVM adds during the read are left out. Above
        // WHOLE_READ_LIMIT the last TAIL_READ_BYTES are read.
        int64_t start = size > WHOLE_READ_LIMIT ? std::max<int64_t>(0, size - TAIL_READ_BYTES) : 0;
        TextBuffer buf(static_cast<size_t>(size - start));
        size_t got = 0;
        while (got < buf.capacity()) {
            // A read can return less than asked for, so both the target and the file offset
            // advance by got.
            ssize_t n = ::pread(fd.get(), buf.data() + got, buf.capacity() - got, start + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::strerror(errno));
            if (n == 0) break;  // the file shrank meanwhile
            got += static_cast<size_t>(n);
        }
        char* text = buf.data();
        if (start > 0) {
            // the read may begin inside a line
            if (const void* nl = std::memchr(text, '\n', got)) {
                // Everything up to and including the first line feed goes. Without a line feed in
                // the piece it is kept as it is.
                size_t skip = static_cast<size_t>(static_cast<const char*>(nl) - text) + 1;
                text += skip;
                got -= skip;
            }
        }
        got = drop_invalid_utf8(text, got);
        // Moving the buffer hands over the mapping without copying it, so text still points into
        // the right memory afterwards.
        r.buffer = std::move(buf);
        r.text = std::string_view(got ? text : nullptr, got);
        // This is the size of the file on disk, which is larger than text when just the tail was
        // read or bytes were dropped.
        r.size = size;
    } catch (const std::exception& e) {
        logger()->warn("gc_log.scraper: failed to read file: {}: {}", file.path, e.what());
        // A failed read looks like an empty file to the callers, which test text alone; the reason
        // is in the log.
        r = ReadResult{};
    }
    return r;
}

LogRotation detect_log_rotation(const std::string& host_path, const std::string& container_path) {
    return detect_log_rotation(NamedFile::direct(host_path), container_path);
}

LogRotation detect_log_rotation(const NamedFile& file, const std::string& container_path) {
    // Each archive is tested by the open the active file gets: inside a target through its root,
    // and for a path the target named only as a regular file of its user, never through a link.
    const std::string dir = dirname_of(file.pid ? file.container_path : file.path);
    // Archives are looked for in the directory of the file that was opened but recorded under
    // container_path's directory, because merge_rotated_events resolves the recorded paths for the
    // target again.
    const std::string name = basename_of(container_path);
    if (dir.empty() || name.empty() || (file.pid && dir[0] != '/')) return {};
    return numbered_rotation(dirname_of(container_path), name,
                             [&](const std::string& n) { return file.beside(join_path(dir, n)).exists(); });
}

ScrapeResult scrape(int pid, const std::string& log_path, int window_minutes, const JvmInfo* jvm_info,
                    const std::optional<std::string>& store_path, bool keep_artifacts, bool operator_path) {
    ScrapeResult r;
    r.path = log_path;
    // A path given by the operator is opened directly even if the process has other mounts.
    const bool direct_ok = operator_path || shares_tool_mounts(pid);
    std::optional<NamedFile> file = _resolve_readable_path(pid, log_path, direct_ok);
    if (!file) {
        logger()->warn("gc_log.scraper: file not found: {}", NamedFile::in_target(pid, log_path).path);
        r.log_quality = LogQuality::failure("GC log file not found");
        return r;
    }
    if (!operator_path && pid > 0) {
        // The target named the path: read it only as a file its own user owns, never with root's
        // reach (a JVM may name any file of the host as its log).
        auto ids = common::get_process_uid_gid(pid);
        if (!ids.uid) {
            r.log_quality = LogQuality::failure("GC log file not readable: the target's user is unknown");
            return r;
        }
        // Set before the first open, so that the probe, the read and later the archives are all
        // held to this user.
        file->owner = *ids.uid;
        // The probe separates a refusal from other errors, which are left to _read_log_file. errno
        // has to be looked at right after the open.
        if (!file->open() && (errno == EACCES || errno == ELOOP)) {
            logger()->warn("gc_log.scraper: {} is not a file of the user of pid {}, not read", file->path, pid);
            r.log_quality = LogQuality::failure("GC log file does not belong to the target's user");
            return r;
        }
    }
    ReadResult read = _read_log_file(*file);
    if (read.text.empty()) {
        r.log_quality = LogQuality::failure("GC log file is empty");
        return r;
    }
    r.size_bytes = read.size;
    r.format_hint = detect_format(read.text, jvm_info);
    r.gc_type_hint = detect_gc_type_from_log(read.text, r.format_hint);
    if (r.gc_type_hint == "Shenandoah" || r.gc_type_hint == "GenerationalZGC" || r.gc_type_hint == "Epsilon")
        r.support_warning = r.gc_type_hint + " GC is not supported by ZEV analyzer";
    // Runs on the text as read, before the cuts, so the verdict is about the start of that text
    // and not of the window.
    r.log_quality = validate_log_quality(read.text, r.format_hint, jvm_info);
    r.log_rotation = detect_log_rotation(*file, log_path);

    std::string_view cut = _truncate_by_time(read.text, window_minutes, r.format_hint);
    // Size comes second, so it limits what the time window left over.
    cut = _truncate_by_size(cut);
    // Compared with the text that was read, not with the file size.
    r.truncated = cut.size() < read.text.size();

    // Opened after the early returns above, so a log that cannot be read does not touch the store.
    // It is declared before events, which keeps a pointer to it.
    const common::HeldDirectory store =
        common::open_store_dir(store_path ? *store_path : DEFAULT_STORE_ROOT + "/" + std::to_string(pid));
    EventsFile events{&store, store.file_path(EVENTS_FILE_NAME), std::nullopt};
    r.local_parsed = stream_events_to_file(cut, events, r.format_hint, r.gc_type_hint, false);
    r.gc_events_file_path = events.path;
    if (r.log_rotation.detected) {
        // The window ends at the active file's last date-time, for the rotated files too.
        std::optional<int64_t> archive_cutoff;
        // Stays empty for logs stamped with uptimes; each archive then gets a window that ends at
        // its own last line.
        if (auto ref = _datetime_reference(read.text, r.format_hint))
            archive_cutoff = *ref - static_cast<int64_t>(window_minutes) * 60 * 1000000;
        merge_rotated_events(pid, direct_ok, file->owner, r, events, window_minutes, archive_cutoff);
    }
    // cut still points into read, which lives until the end of this function.
    if (keep_artifacts) r.local_file_path = write_truncated_log(store, cut);
    return r;
}

}  // namespace gc_log
