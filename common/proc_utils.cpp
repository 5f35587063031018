/*
 * Reads facts about processes, mostly from procfs, below a configurable host root: start time,
 * ids, home directory, memory figures and mappings, plus one port setting from a config file. The
 * readers build a path with host_path, load the file in one go and hand the text to a line parser;
 * several parsers are functions of their own that work on plain text. Paths belonging to a target
 * process go through TargetRoot instead, so they are resolved inside that process's root. Read
 * failures do not reach the caller as exceptions: they become empty or default results, in some
 * cases with a log line.
 */
#include "common/proc_utils.h"
#include "common/process_start.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "common/confine.h"
#include "common/fd.h"
#include "common/logging.h"
#include "common/text.h"

namespace common {
namespace {

constexpr const char* SARNET_CONFIG = "/usr/local/tarvik/.tarvik_components/tools/sarnet/dovik/lunset/app/main/config.yaml";

// Keeps errno next to the message, so a caller can tell a file that is gone from other failures.
class ReadError : public std::runtime_error {
public:
    ReadError(const std::string& path, int err)
        : std::runtime_error(path + ": " + std::strerror(err)), err_(err) {}
    int err() const { return err_; }

private:
    int err_;
};

// Whole file as bytes; procfs files report size 0, so read until end.
std::string read_whole(const std::string& path) {
    auto text = read_host_file(path);
    // errno is taken straight after the failed read, before another call can change it.
    if (!text) throw ReadError(path, errno);
    return std::move(*text);
}

constexpr std::string_view WS = " \t\n\r\f\v";

// The n-th (0-based) white-space separated field.
std::optional<std::string_view> field(std::string_view line, size_t n) {
    // Runs of blanks count as one separator. In "Uid:\t10\t20", n = 0 gives "Uid:" and n = 2 gives
    // "20"; n = 3 finds nothing and returns empty.
    size_t i = 0;
    for (size_t k = 0;; ++k) {
        auto b = line.find_first_not_of(WS, i);
        if (b == std::string_view::npos) return std::nullopt;
        auto e = line.find_first_of(WS, b);
        if (e == std::string_view::npos) e = line.size();
        if (k == n) return line.substr(b, e - b);
        i = e;
    }
}

}  // namespace

const std::string& root_path() {
    static const std::string root = [] {
        // Read on the first call only, so later changes to the variable have no effect. An empty
        // value counts as unset.
        const char* v = std::getenv("ROOT_DIR");
        return std::string(v && *v ? v : "/");
    }();
    return root;
}

std::string host_path(const std::string& absolute) {
    const std::string& root = root_path();
    std::string_view rest = absolute;
    // Every leading slash goes: "//etc" must not escape the prefix.
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // Exactly one slash joins the parts: root "/host" with "//etc" gives "/host/etc", and root "/"
    // with "/proc/1" gives "/proc/1".
    std::string out = root;
    if (out.empty() || out.back() != '/') out += '/';
    out += rest;
    return out;
}

std::optional<uint64_t> parse_start_time(std::string_view stat_text) {
    // The command name in parentheses may hold spaces and parentheses: fields count from the last ')'.
    const size_t close = stat_text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    // For "42 (a (x) b) S 1 ..." the rest is " S 1 ...", so S is counted as field 3 and 1 as field
    // 4.
    std::string_view rest = stat_text.substr(close + 1);
    // After the name: state is field 3, so the start time is the 20th field of the rest.
    for (int field = 3;; ++field) {
        const size_t b = rest.find_first_not_of(' ');
        if (b == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(b);
        const size_t e = std::min(rest.find(' '), rest.size());
        // strip removes the line's newline in case this is the last field. The value is in clock
        // ticks since boot.
        if (field == 22) return to_number<uint64_t>(strip(rest.substr(0, e)));
        rest.remove_prefix(e);
    }
}

std::optional<uint64_t> process_start_time(int pid) {
    try {
        return parse_start_time(read_whole(host_path("/proc/" + std::to_string(pid) + "/stat")));
    } catch (const ReadError&) {
        // A process that has exited looks the same as one whose file cannot be read.
        return std::nullopt;
    }
}

UidGid get_process_uid_gid(int pid) {
    std::string text;
    try {
        text = read_whole(host_path("/proc/" + std::to_string(pid) + "/status"));
    } catch (const ReadError&) {
        return {};
    }
    return parse_uid_gid(text);
}

UidGid parse_uid_gid(std::string_view text) {
    UidGid r;
    // A value that is not a number voids both ids, even one already parsed. A missing or short
    // line leaves just its own id unset, so callers must check uid and gid separately.
    bool bad = false;
    bool uid_seen = false, gid_seen = false;
    for_each_line(text, [&](std::string_view line) {
        bool is_uid = line.starts_with("Uid:");
        bool is_gid = line.starts_with("Gid:");
        if (!is_uid && !is_gid) return true;
        // The fifth field is the file-system id, the one that owns what the process creates.
        if (auto f = field(line, 4)) {
            // Index 0 is the label, followed by the real, effective, saved and file-system ids:
            // "Uid: 1000 1000 1000 1001" gives 1001.
            auto v = to_number<uint32_t>(*f);
            if (!v) {
                bad = true;
                return false;
            }
            (is_uid ? r.uid : r.gid) = *v;
        }
        (is_uid ? uid_seen : gid_seen) = true;
        // Returning false ends the walk once both lines have been met; the rest of the file is of
        // no interest.
        return !(uid_seen && gid_seen);
    });
    if (bad) return {};
    return r;
}

std::optional<std::string> get_user_home_dir(int pid) {
    auto ids = get_process_uid_gid(pid);
    if (!ids.uid) return std::nullopt;
    // Root is answered without opening the target's passwd file.
    if (*ids.uid == 0) return "/root";
    std::string passwd;
    try {
        // Resolved inside the target's root: its /etc/passwd may be a link.
        passwd = TargetRoot::for_pid(pid).read_file("/etc/passwd", 16 << 20);
    } catch (const ConfineError& e) {
        get_logger("utils")->debug("Cannot read passwd of pid {}: {}", pid, e.what());
        return std::nullopt;
    }
    const std::string uid_text = std::to_string(*ids.uid);
    std::optional<std::string> home;
    for_each_line(passwd, [&](std::string_view line) {
        std::string_view f[6];
        size_t n = 0, i = 0;
        // Splits off at most six fields. "app:x:1000:1000::/home/app:/bin/sh" gives f[2] = "1000"
        // and f[5] = "/home/app"; the empty fifth field keeps its place. Lines with fewer fields
        // are skipped.
        while (n < 6) {
            auto e = line.find(':', i);
            f[n++] = line.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
            if (e == std::string_view::npos) break;
            i = e + 1;
        }
        if (n < 6) return true;
        // Only plain digits are accepted, so entries such as "+1000" are passed over before any
        // conversion.
        bool digits = !f[2].empty() && std::all_of(f[2].begin(), f[2].end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits) return true;
        // Compared as numbers: "01000" names uid 1000 as well.
        auto v = to_number<uint64_t>(f[2]);
        if (!v || *v != *ids.uid) return true;
        home = std::string(f[5]);
        // The first entry with this uid wins, even if a later one names another home.
        return false;
    });
    return home;
}

bool set_ownership_recursive(const std::string& path_in_target, int pid) {
    auto log = get_logger("utils");
    auto ids = get_process_uid_gid(pid);
    // Both ids are required, so a partial result never leads to a change of owner.
    if (!ids.uid || !ids.gid) {
        log->warn("Failed to get UID/GID for pid {}", pid);
        return false;
    }
    // Callers may pass the host view of the path (<root>/proc/<pid>/root/...).
    std::string path = path_in_target;
    const std::string host_root = host_path("/proc/" + std::to_string(pid) + "/root");
    // The character after the prefix must be "/" or the end. With host root "/" and pid 12,
    // "/proc/12/root/tmp/x" becomes "/tmp/x" and "/proc/12/root" becomes "/", while
    // "/proc/12/rootfs" is left as it is.
    if (path.starts_with(host_root) && (path.size() == host_root.size() || path[host_root.size()] == '/'))
        path = path.size() == host_root.size() ? "/" : path.substr(host_root.size());
    try {
        TargetRoot root = TargetRoot::for_pid(pid);
        // A missing path is reported through the result alone, without a warning.
        if (!root.exists(path)) return false;
        root.chown_tree(path, *ids.uid, *ids.gid);
    } catch (const ConfineError& e) {
        log->warn("Failed to set ownership for {}: {}", path_in_target, e.what());
        return false;
    }
    return true;
}

std::string get_arch() {
    struct utsname u{};
    if (::uname(&u) != 0 || u.machine[0] == '\0') return "x86_64";
    return u.machine;
}

std::vector<SmapsSegment> parse_smaps_text(const std::string& text) {
    std::vector<SmapsSegment> segs;
    // A rough guess at the text per mapping that saves reallocations; the result does not depend
    // on it.
    segs.reserve(text.size() / 800);
    // A missing or unreadable number counts as 0, so one odd line does not discard the listing.
    auto size_value = [](std::string_view line) -> int64_t {
        auto f = field(line, 1);
        if (!f) return 0;
        return to_number<int64_t>(*f).value_or(0);
    };
    for_each_line(text, [&](std::string_view line) {
        if (line.empty()) return true;
        unsigned char c = static_cast<unsigned char>(line.front());
        bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Tells a mapping's header from its attribute lines: "7f10-7f20 r-xp ..." has a dash,
        // "Rss: 12 kB" has none.
        if (alnum && line.find('-') != std::string_view::npos) {
            // The dereference cannot hit an empty optional, because the line starts with a letter
            // or digit.
            auto range = *field(line, 0);
            auto dash = range.find('-');
            SmapsSegment s;
            if (dash == std::string_view::npos) {
                s.start_addr = std::string(range);
            } else {
                s.start_addr = std::string(range.substr(0, dash));
                s.end_addr = std::string(range.substr(dash + 1));
            }
            // range, perms, offset, dev, inode, then the path (which may hold blanks).
            std::string_view rest = line;
            // Each round drops one field but keeps the blanks after it. "7f10-7f20 r-xp 0 08:01 42
            // /opt/my lib.so" ends as "  /opt/my lib.so", which strip turns into the path. An
            // anonymous mapping ends with an empty path.
            for (int i = 0; i < 5 && !rest.empty(); ++i) {
                rest = common::strip(rest);
                size_t blank = rest.find_first_of(" \t");
                rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank);
            }
            s.path = std::string(common::strip(rest));
            segs.push_back(std::move(s));
        } else if (!segs.empty()) {
            // Attributes belong to the latest header; those before the first one are ignored.
            // Matching at the line start keeps "KernelPageSize:" from being taken for "Size:".
            if (line.starts_with("Size:")) segs.back().size_kb = size_value(line);
            else if (line.starts_with("Rss:")) segs.back().rss_kb = size_value(line);
        }
        return true;
    });
    // Largest resident size first; mappings of equal size keep their order in the file.
    std::stable_sort(segs.begin(), segs.end(), [](const SmapsSegment& a, const SmapsSegment& b) { return a.rss_kb > b.rss_kb; });
    return segs;
}

std::vector<SmapsSegment> parse_smaps_file(int pid) {
    std::string path = host_path("/proc/" + std::to_string(pid) + "/smaps");
    std::string text;
    try {
        text = read_whole(path);
    } catch (const ReadError& e) {
        // ENOENT usually means the process has ended, which is not worth an error line. Either way
        // the caller gets an empty list.
        if (e.err() != ENOENT) get_logger("utils")->error("Error reading smaps file: {}", e.what());
        return {};
    }
    return parse_smaps_text(text);
}

ProcessRss get_process_rss(int pid) {
    try {
        std::string text = read_whole(host_path("/proc/" + std::to_string(pid) + "/status"));
        ProcessRss r;
        bool ok = true;
        for_each_line(text, [&](std::string_view line) {
            // Picks the field this line fills; lines with other labels are skipped. A label that
            // never appears leaves its field at the default.
            int64_t* slot = line.starts_with("VmRSS:")     ? &r.vm_rss_kb
                            : line.starts_with("RssAnon:") ? &r.rss_anon_kb
                            : line.starts_with("RssFile:") ? &r.rss_file_kb
                            : line.starts_with("Threads:") ? &r.threads
                                                           : nullptr;
            if (!slot) return true;
            auto f = field(line, 1);
            auto v = f ? to_number<int64_t>(*f) : std::nullopt;
            if (!v) {
                ok = false;
                return false;
            }
            *slot = *v;
            return true;
        });
        // Thrown to reach the handler below, so a malformed value is logged like a failed read and
        // the figures already parsed are dropped.
        if (!ok) throw std::runtime_error("malformed value");
        return r;
    } catch (const std::exception& e) {
        get_logger("utils")->error("Error reading /proc/{}/status file: {}", pid, e.what());
        return {};
    }
}

std::string sarnet_port_from_file(const std::string& path) {
    std::string text;
    try {
        text = read_whole(path);
    } catch (const ReadError& e) {
        // Standard output carries the tools' reports; sarnet's port then falls back to its default.
        get_logger("utils")->warn("sarnet config not read: {}", e.what());
        return {};
    }
    std::string port;
    for_each_line(text, [&](std::string_view line) {
        // Stripping first means an indented "port:" counts too, at any nesting depth.
        auto s = strip(line);
        if (!s.starts_with("port:")) return true;
        auto colon = s.find(':');
        if (s.find(':', colon + 1) != std::string_view::npos) return true;
        auto value = strip(s.substr(colon + 1));
        size_t n = 0;
        while (n < value.size() && value[n] >= '0' && value[n] <= '9') ++n;
        // "port: 8080 # main" gives "8080"; "port: auto" has no leading digits, so the search goes
        // on with the next line.
        if (n == 0) return true;
        port = std::string(value.substr(0, n));
        return false;
    });
    return port;
}

// An empty result covers both an unreadable file and one without a usable port line.
std::string getSarnetPortFromConfig() { return sarnet_port_from_file(SARNET_CONFIG); }

}  // namespace common
