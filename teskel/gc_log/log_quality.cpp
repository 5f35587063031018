/*
 * Judges a log by its opening stretch: the format hint picks a group of pattern tests, a failed
 * test adds its message to issues, and the text is sufficient when issues stays empty. The tests
 * do not stop at the first failure, so one log can collect several messages. Empty text is refused
 * before them, and a hint other than "classic" or "unified" becomes an issue itself.
 */
#include "teskel/gc_log/log_quality.h"

#include "common/pattern.h"
#include "teskel/gc_log/log_parser.h"

namespace gc_log {

nlohmann::ordered_json LogQuality::to_json() const {
    nlohmann::ordered_json j;
    j["sufficient"] = sufficient;
    j["issues"] = issues;
    return j;
}

LogQuality validate_log_quality(std::string_view log_text, std::string_view format_hint, const JvmInfo*) {
    using common::Pattern;
    static const Pattern DATE_STAMP(R"(\d{4}-\d{2}-\d{2}T)");
    static const Pattern UPTIME_STAMP(R"(^\d+\.\d+:)", Pattern::MULTILINE);
    static const Pattern START_PADDED(R"(\[gc,start\s*\])");
    // generational ZGC opens its collections on plain [gc] lines and writes no [gc,start] line;
    // its pauses are on [gc,phases] lines, without which the selection is as narrow as without starts
    static const Pattern ZGC_COLLECTION_START(R"(\[gc\s*\]\s+GC\(\d+\)\s+(?:Minor|Major) Collection \([^\n]*\)[ \t\r]*$)",
                                              Pattern::MULTILINE);
    static const Pattern LEVEL(R"(\[(info|debug|trace)\s*\])");
    static const Pattern DATE_DECORATION(R"(\[\d{4}-\d{2}-\d{2}T)");
    static const Pattern UPTIME_DECORATION(R"(\[\d+\.\d+s\])");

    if (log_text.empty()) return LogQuality::failure("Empty log text");
    // The limit counts characters and the cut falls between two of them. A stamp or marker that
    // first turns up after 10000 characters does not count.
    std::string_view s = log_text.substr(0, utf8_prefix_bytes(log_text, 10000));
    auto has = [&](std::string_view n) { return s.find(n) != std::string_view::npos; };
    LogQuality q;
    if (format_hint == "classic") {
        if (!DATE_STAMP.test(s) && !UPTIME_STAMP.test(s))
            q.issues.push_back("No timestamps found (missing PrintGCDateStamps/PrintGCTimeStamps)");
        bool details = false;
        for (std::string_view marker :
             {"PSYoungGen:", "ParNew:", "DefNew:", "Eden:", "[GC (", "[Full GC", "[CMS:", "[CMS-", "[Tenured:"})
            details = details || has(marker);
        if (!details) q.issues.push_back("No GC details found (missing PrintGCDetails)");
    } else if (format_hint == "unified") {
        // The plain search goes first and spares the pattern when the tag is absent. Both must
        // hold: a Minor Collection line without a [gc,phases] line still gets the missing-start
        // issue.
        const bool zgc_starts = has("[gc,phases") && ZGC_COLLECTION_START.test(s);
        if (!has("[gc,start]") && !START_PADDED.test(s) && !zgc_starts)
            q.issues.push_back("No [gc,start] events in unified log (selector tag too narrow or level below info)");
        if (!LEVEL.test(s))
            q.issues.push_back("No level decorator in unified log (parser regex requires [info]/[debug])");
        if (!DATE_DECORATION.test(s) && !UPTIME_DECORATION.test(s))
            q.issues.push_back("No time/uptime decorator in unified log");
    } else {
        q.issues.push_back("Unknown log format, cannot validate");
    }
    q.sufficient = q.issues.empty();
    return q;
}

}  // namespace gc_log
