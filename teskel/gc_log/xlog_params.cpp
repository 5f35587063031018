/*
 * Reads the GC logging options out of a JVM command line and judges whether the log they produce
 * can be analysed. Each -Xlog option becomes one expression record; finding the log path and
 * validating JDK 9+ options both start from those records, while JDK 8 is judged from its flag
 * map. Paths stay in the target's view and are completed with the process id and working directory
 * where needed. Validation expects the caller to have looked up the log path already, since its
 * last warning depends on it.
 */
#include "teskel/gc_log/xlog_params.h"

#include <algorithm>
#include <climits>
#include <unistd.h>

#include "common/logging.h"
#include "common/pattern.h"
#include "common/proc_utils.h"
#include "common/text.h"
#include "common/target_fs.h"
#include "teskel/gc_log/text_util.h"

namespace gc_log {
namespace {

common::Logger logger() { return common::get_logger("teskel"); }

std::vector<std::string> split_trimmed(std::string_view s) {
    std::vector<std::string> out;
    // Blank pieces are dropped, so "time, ,level" gives just time and level.
    for (std::string_view piece : common::split(s, ','))
        if (!(piece = common::strip(piece)).empty()) out.emplace_back(piece);
    return out;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

void replace_pid(std::string& path, int pid) {
    const std::string p = std::to_string(pid);
    // The search resumes behind the inserted digits, so each %p is replaced once: for pid 42,
    // /tmp/gc-%p.log becomes /tmp/gc-42.log.
    for (size_t pos = path.find("%p"); pos != std::string::npos; pos = path.find("%p", pos + p.size()))
        path.replace(pos, 2, p);
}

std::string resolve_path(int pid, std::string path) {
    replace_pid(path, pid);
    if (common::exists_in_target(pid, path)) return path;
    // The JVM opens a relative log path from its working directory, so that directory is tried
    // next: logs/gc.log under /app becomes /app/logs/gc.log, but only if that file exists.
    // Otherwise the path is returned as given, with the pid filled in.
    if (!path.empty() && path[0] != '/') {
        std::string link = common::host_path("/proc/" + std::to_string(pid) + "/cwd");
        char buf[PATH_MAX];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        // readlink adds no terminating null and cuts long targets silently, so a completely filled
        // buffer may hold a truncated path and is not used.
        if (n > 0 && static_cast<size_t>(n) < sizeof buf) {
            std::string cwd(buf, static_cast<size_t>(n));
            std::string joined = cwd + (cwd.back() == '/' ? "" : "/") + path;
            if (common::exists_in_target(pid, joined)) return joined;
        }
    }
    return path;
}

bool flag_true(const std::map<std::string, std::string>& flags, const std::string& name) {
    auto it = flags.find(name);
    if (it == flags.end()) return false;
    std::string v = to_lower(it->second);
    return v == "true" || v == "yes" || v == "1" || v == "+";
}

}  // namespace

int level_rank(std::string_view level) {
    static const std::pair<std::string_view, int> ranks[] = {
        {"off", 0}, {"error", 1}, {"warning", 2}, {"info", 3}, {"debug", 4}, {"trace", 5}};
    for (const auto& [name, rank] : ranks)
        if (name == level) return rank;
    return -1;
}

nlohmann::ordered_json XlogExpression::to_json() const {
    nlohmann::ordered_json j;
    j["selectors"] = selectors;
    j["selector_levels"] = nlohmann::ordered_json::object();
    for (const auto& [tag, level] : selector_levels) j["selector_levels"][tag] = level;
    j["max_gc_level"] = max_gc_level ? nlohmann::ordered_json(*max_gc_level) : nullptr;
    j["has_gc"] = has_gc;
    j["output"] = output;
    j["file_path"] = file_path ? nlohmann::ordered_json(*file_path) : nullptr;
    j["decorators"] = decorators ? nlohmann::ordered_json(*decorators) : nullptr;
    j["options"] = options;
    return j;
}

nlohmann::ordered_json ValidationResult::to_json() const {
    nlohmann::ordered_json j;
    j["valid"] = valid;
    j["missing_params"] = missing_params;
    j["warnings"] = warnings;
    return j;
}

std::vector<XlogExpression> parse_xlog_expressions(std::string_view cmdline) {
    static const common::Pattern XLOG(R"(-Xlog:(\S+))");
    // What follows gc must be +, =, * or the end, so gc, gc* and gc+heap=debug count, but a longer
    // word such as gcfoo does not.
    static const common::Pattern GC_SELECTOR(R"(gc(?:[+=*]|$))");
    std::vector<XlogExpression> out;
    if (cmdline.empty()) return out;
    logger()->debug("gc_log.xlog_syntax: parsing -Xlog expressions in cmdline: {}", cmdline);
    XLOG.for_each(cmdline, [&](const common::Match& m) {
        std::string_view expr = *m.group(1);
        logger()->debug("gc_log.xlog_syntax: found -Xlog expression: {}", expr);
        std::vector<std::string_view> segs;
        size_t start = 0;
        // At most three colons split the option into selectors, output, decorators and options;
        // further colons stay in the last part. For
        // gc*:file=/tmp/gc.log:time,level,tags:filecount=5 the parts are gc*, file=/tmp/gc.log,
        // time,level,tags and filecount=5.
        while (segs.size() < 3) {
            size_t colon = expr.find(':', start);
            if (colon == std::string_view::npos) break;
            segs.push_back(expr.substr(start, colon - start));
            start = colon + 1;
        }
        segs.push_back(expr.substr(start));

        XlogExpression x;
        x.selectors = split_trimmed(segs[0]);
        for (const auto& sel : x.selectors) {
            if (!GC_SELECTOR.match(sel)) continue;
            x.has_gc = true;
            // A selector without a level logs at info in the JVM, so gc* is recorded as info and
            // gc*=debug as debug.
            std::string tag = sel, level = "info";
            if (size_t eq = sel.rfind('='); eq != std::string::npos) {
                tag = sel.substr(0, eq);
                level = sel.substr(eq + 1);
            }
            // A repeated tag keeps its first place but takes the later level: gc=info,gc=debug
            // leaves the single entry gc at debug.
            auto it = std::find_if(x.selector_levels.begin(), x.selector_levels.end(),
                                   [&](const auto& e) { return e.first == tag; });
            if (it == x.selector_levels.end())
                x.selector_levels.emplace_back(tag, level);
            else
                it->second = level;
        }
        // The most verbose level wins: gc=warning,gc+heap=debug has ranks 2 and 4, giving debug.
        // The first level is taken even when its name is unknown.
        for (const auto& [tag, level] : x.selector_levels)
            if (!x.max_gc_level || level_rank(level) > level_rank(*x.max_gc_level)) x.max_gc_level = level;
        if (segs.size() > 1) x.output = std::string(segs[1]);
        if (x.output.rfind("file=", 0) == 0) x.file_path = x.output.substr(5);
        // An empty third part, as in gc:file=a.log::filecount=5, leaves the decorators absent,
        // which means the JVM's defaults rather than none.
        if (segs.size() > 2 && !segs[2].empty()) {
            if (to_lower(segs[2]) == "none")
                x.decorators = std::vector<std::string>{};
            else
                x.decorators = split_trimmed(segs[2]);
        }
        if (segs.size() > 3) x.options = std::string(segs[3]);
        out.push_back(std::move(x));
    });
    return out;
}

std::optional<std::string> detect_log_path(int pid, std::string_view cmdline) {
    static const common::Pattern XLOGGC(R"(-Xloggc:([^\s]+))");
    if (cmdline.empty()) return std::nullopt;
    // The first GC expression that writes to a file wins; the older -Xloggc option is consulted
    // only when there is none.
    for (const auto& x : parse_xlog_expressions(cmdline))
        if (x.has_gc && x.file_path) return resolve_path(pid, *x.file_path);
    if (auto m = XLOGGC.search(cmdline)) return resolve_path(pid, m->str(1));
    return std::nullopt;
}

// A finding in missing_params comes with valid set to false, while a warning alone leaves the
// options valid. Keep the two together when adding a check.
ValidationResult validate_params(const JvmInfo& jvm_info) {
    ValidationResult r;
    if (jvm_info.version_major >= 9) {
        std::vector<XlogExpression> gc_exprs;
        for (auto& x : parse_xlog_expressions(jvm_info.cmdline))
            if (x.has_gc) gc_exprs.push_back(std::move(x));
        if (gc_exprs.empty()) {
            r.valid = false;
            r.missing_params.push_back("-Xlog:gc* or -Xlog:gc");
        } else {
            if (std::none_of(gc_exprs.begin(), gc_exprs.end(), [](const auto& x) { return x.file_path.has_value(); }))
                r.warnings.push_back("GC log may be going to stdout (no file= in -Xlog)");
            for (const auto& x : gc_exprs) {
                // Info has rank 3, so warning (2), off (0) and an unknown name (-1) all fail here.
                if (x.max_gc_level && level_rank(*x.max_gc_level) < level_rank("info")) {
                    r.valid = false;
                    r.missing_params.push_back("GC log level too low (need info+, got: " + *x.max_gc_level + ")");
                    // One expression with too low a level is enough to report; the decorator
                    // checks below still run over all GC expressions.
                    break;
                }
            }
            for (const auto& x : gc_exprs) {
                // The JVM's default decorators are uptime, level and tags, which already meet the
                // checks below. An explicit "none" is an empty list instead, so it fails for level
                // and tags and also draws the time warning.
                if (!x.decorators) continue;
                const auto& d = *x.decorators;
                auto has = [&](const std::string& n) { return std::find(d.begin(), d.end(), n) != d.end(); };
                std::vector<std::string> lacking;
                for (const auto& req : REQUIRED_DECORATORS)
                    if (!has(req)) lacking.push_back(req);
                if (!lacking.empty()) {
                    r.valid = false;
                    r.missing_params.push_back("missing -Xlog decorators: " + join(lacking, ","));
                }
                if (std::none_of(RECOMMENDED_TIME_DECORATORS.begin(), RECOMMENDED_TIME_DECORATORS.end(), has))
                    r.warnings.push_back("no time/uptime decorator in -Xlog, timestamp will be lost");
            }
        }
    } else if (jvm_info.version_major == 8) {
        const auto& f = jvm_info.flags_dict;
        if (!flag_true(f, "PrintGCDetails") && !flag_true(f, "PrintGC")) {
            r.valid = false;
            r.missing_params.push_back("PrintGCDetails or PrintGC");
        }
        if (!flag_true(f, "PrintGCDateStamps") && !flag_true(f, "PrintGCTimeStamps")) {
            r.valid = false;
            r.missing_params.push_back("PrintGCDateStamps or PrintGCTimeStamps");
        }
        if (jvm_info.cmdline.find("-Xloggc:") == std::string::npos)
            r.warnings.push_back("GC log not redirected to file (-Xloggc not set)");
    } else {
        // The options stay valid here, since nothing was checked that could prove them
        // insufficient.
        r.warnings.push_back("Unknown JDK version, cannot validate GC log params");
    }
    // Invalid options already explain a missing log, so this is added only when nothing else was
    // found lacking. The path counts as found once the options name a file, even if that file does
    // not exist yet.
    if (!jvm_info.gc_log_path && r.valid) r.warnings.push_back("GC log params look correct but no log file found");
    return r;
}

// JDK 9 brought unified logging, which a running JVM can reconfigure by a diagnostic command;
// sending one needs a working jattach.
bool can_dynamic_enable(int version_major, bool jattach_ok) { return version_major >= 9 && jattach_ok; }

}  // namespace gc_log
