/*
 * Turns the agent's JSON or console text and the attach tool's output into the records of the
 * memory report. Memory and class loader answers come in two forms, HTTP results and console text,
 * and each form has its own parser filling the same kind of record. Both memory parsers collect
 * their sums in one helper, so both records end with the same three totals. Input that does not
 * fit is mostly skipped or replaced by a default such as -1, 0 or an empty map, while a missing
 * memory result throws. The parsers keep no state between calls beyond constant patterns, and the
 * to_json functions at the end write the records out as JSON.
 */
#include "vorlan/arthas/jvm_parsers.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/logging.h"
#include "common/pattern.h"
#include "common/text.h"

namespace vorlan {
namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

// A missing key gives 0, the same as a value that is not a number. A negative figure such as -1
// passes through unchanged.
int64_t number_field(const OrderedJson& item, const char* key) {
    auto it = item.find(key);
    return it == item.end() ? 0 : json_count(*it);
}

// Takes max first, while Totals::add takes used, total, max. All are int64_t, so the compiler does
// not notice swapped arguments.
OrderedJson figures(int64_t max, int64_t used, int64_t total) {
    return OrderedJson{{"max", max}, {"used", used}, {"total", total}};
}

// Running sums over the sections of one memory record. Additions saturate, so huge figures stay at
// the end of the range instead of overflowing a signed integer.
struct Totals {
    int64_t used = 0, max = 0, committed = 0;
    void add(int64_t u, int64_t t, int64_t m) {
        used = common::saturating_add(used, u);
        committed = common::saturating_add(committed, t);
        max = common::saturating_add(max, m);
    }
    // Called last by both memory parsers, because the ordered JSON keeps insertion order and the
    // totals must follow the sections.
    void put(OrderedJson& record) const {
        record["jvmUsedTotal"] = used;
        record["jvmMaxTotal"] = max;
        record["jvmCommittedTotal"] = committed;
    }
};

// Buffer pools in the console: "direct", "mapped" and, since JDK 14, "mapped - 'non-volatile memory'".
bool is_buffer_pool_name(std::string_view name) { return name == "direct" || starts_with(name, "mapped"); }

}  // namespace

// Each section is copied as one object: the item named like the section supplies its max, used and
// total, and the other items become nested records. The first memory result is used and later ones
// are ignored.
OrderedJson jvm_memory_from_results(const OrderedJson& results) {
    const OrderedJson* info = nullptr;
    for (const auto& result : results) {
        // The is_object test must come first, since value() throws on other JSON types. The
        // contains test guards the const operator[] below, which must not be used with an absent
        // key.
        if (result.is_object() && result.value("type", "") == "memory" && result.contains("memoryInfo")) {
            info = &result["memoryInfo"];
            break;
        }
    }
    if (!info || !info->is_object()) throw std::runtime_error("no memory result in the agent's reply");
    OrderedJson record = OrderedJson::object();
    Totals totals;
    for (const auto& [section, items] : info->items()) {
        OrderedJson rec = OrderedJson::object();
        if (items.is_array()) {
            for (const auto& item : items) {
                if (!item.is_object()) continue;
                std::string name = item.value("name", "");
                int64_t max = number_field(item, "max"), used = number_field(item, "used"),
                        total = number_field(item, "total");
                // The section's own row already covers its pools, so it alone enters the totals. A
                // heap row with used 100 and pools of 60 and 40 adds 100, not 200.
                if (name == section) {
                    rec["max"] = max;
                    rec["used"] = used;
                    rec["total"] = total;
                    totals.add(used, total, max);
                } else {
                    rec[name] = figures(max, used, total);
                    // Buffer pools are summed one by one, as this section is not expected to have
                    // a row of its own that would cover them.
                    if (section == "buffer_pool") totals.add(used, total, max);
                }
            }
        }
        record[section] = std::move(rec);
    }
    totals.put(record);
    return record;
}

// The suffix picks a factor and the rest is read as a decimal number: "1.5K" gives 1.5 * 1024 =
// 1536. Suffixes are upper case only, so "12m" gives -1. Callers must treat -1 as "no figure"
// before summing.
int64_t console_size(std::string_view value) {
    value = common::strip(value);
    if (value.empty() || value == "-") return -1;
    double scale = 0;
    switch (value.back()) {
        case 'K': scale = 1024.0; break;
        case 'M': scale = 1024.0 * 1024; break;
        case 'G': scale = 1024.0 * 1024 * 1024; break;
        default: break;
    }
    if (scale == 0) return common::to_number<int64_t>(value, true).value_or(-1);
    std::string number(value.substr(0, value.size() - 1));
    // std::stod would also accept leading blanks, a plus sign, "inf" and "nan"; checking the first
    // character keeps these out. "-inf" gets past this check and is stopped by isfinite below.
    if (number.empty() || !(std::isdigit(static_cast<unsigned char>(number.front())) || number.front() == '.' ||
                            number.front() == '-')) {
        return -1;
    }
    try {
        size_t used = 0;
        double v = std::stod(number, &used);
        // std::stod stops at the first character it cannot use. For "1.2.3M" it reads 3 of the 5
        // characters, and the length check turns that into -1 instead of 1.2M.
        if (used != number.size() || !std::isfinite(v)) return -1;
        // A size no 64-bit count can hold is not a size (converting it would be undefined).
        const double bytes = v * scale;
        // The limit lies just below 2^63, about 9.223e18. The product can also become infinite
        // although v is finite, as with "1e308G", and this comparison refuses that too.
        if (!(bytes > -9.2e18 && bytes < 9.2e18)) return -1;
        return static_cast<int64_t>(bytes);
    } catch (const std::exception&) {
        // Reached for a lone minus sign before the suffix, as in "-K", and for numbers beyond the
        // range of a double.
        return -1;
    }
}

// Reads the table row by row and remembers the current section: a heap or nonheap row opens a
// section, and the pool rows after it are filed under it until another section begins. Rows before
// the first section are dropped.
OrderedJson jvm_memory_from_console(std::string_view text) {
    static const common::Pattern ANSI(R"(\x1b\[[0-9;]*[mKHF])");
    OrderedJson record = OrderedJson::object();
    // The zeros must be in place before any row is read, because add_sums reads the old values
    // with get, which throws on null. Creating the key here also puts buffer_pool first in the
    // record.
    record["buffer_pool"] = figures(0, 0, 0);
    Totals totals;
    std::string current;
    // A figure of -1 is left out of the sum, so a pool with max "-" keeps -1 in its own record and
    // leaves the section's max as it was.
    auto add_sums = [](OrderedJson& sums, int64_t max, int64_t used, int64_t total) {
        if (max != -1) sums["max"] = common::saturating_add(sums["max"].get<int64_t>(), max);
        if (used != -1) sums["used"] = common::saturating_add(sums["used"].get<int64_t>(), used);
        if (total != -1) sums["total"] = common::saturating_add(sums["total"].get<int64_t>(), total);
    };
    for (auto raw : common::split_lines(text)) {
        // Colour codes go before the line is split, otherwise they would stick to the first field
        // and the name comparisons below would fail.
        std::string cleaned = ANSI.replace_all(raw, "");
        std::string_view line = common::strip(cleaned);
        if (line.empty()) continue;
        std::string low(line);
        std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
        if (starts_with(low, "memory")) continue;
        if (contains(line, "used") && contains(line, "total") && contains(line, "max")) continue;
        auto f = common::split_fields(line);
        if (f.size() < 4) continue;
        std::string name(f[0]);
        // The console columns are used, total, max, which is not the order figures takes.
        int64_t used = console_size(f[1]), total = console_size(f[2]), max = console_size(f[3]);
        if (name == "heap" || name == "nonheap") {
            record[name] = figures(max, used, total);
            current = name;
            // Unknown figures count as 0 here, while the section's record above keeps the -1.
            totals.add(used != -1 ? used : 0, total != -1 ? total : 0, max != -1 ? max : 0);
        } else if (is_buffer_pool_name(name)) {
            // Buffer pools are recognised by name whatever section is current, so they need no
            // heading row of their own.
            record["buffer_pool"][name] = figures(max, used, total);
            add_sums(record["buffer_pool"], max, used, total);
            current = "buffer_pool";
        } else if (current.empty()) {
            continue;
        } else {
            record[current][name] = figures(max, used, total);
            if (current == "buffer_pool") add_sums(record["buffer_pool"], max, used, total);
        }
    }
    // The buffer pools enter the totals once, as the finished section sums, next to the heap and
    // nonheap rows added in the loop.
    const auto& bp = record["buffer_pool"];
    totals.add(bp["used"].get<int64_t>(), bp["total"].get<int64_t>(), bp["max"].get<int64_t>());
    totals.put(record);
    return record;
}

// Rows start after the dashed rule, or at the first line when there is no rule. With top 0 the
// result has no rows but still carries the totals.
HeapInstances parse_class_histogram(std::string_view text, size_t top) {
    auto all = common::split_lines(text);
    size_t first = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (starts_with(common::strip(all[i]), "----------------------")) {
            first = i + 1;
            break;
        }
    }
    std::vector<std::string_view> data;
    for (size_t i = first; i < all.size(); ++i) data.push_back(common::strip(all[i]));
    while (!data.empty() && data.back().empty()) data.pop_back();

    HeapInstances heap;
    // The totals are read before the rows, because the row loop may stop at the limit long before
    // the last line. Both numbers must parse, otherwise both stay 0.
    if (!data.empty() && starts_with(data.back(), "Total")) {
        auto f = common::split_fields(data.back());
        if (f.size() >= 3) {
            auto inst = common::to_number<int64_t>(f[1], true), bytes = common::to_number<int64_t>(f[2], true);
            if (inst && bytes) {
                heap.total_instances = *inst;
                heap.total_bytes = *bytes;
            }
        }
    }
    for (auto line : data) {
        if (starts_with(line, "Total") || heap.instance_data.size() >= top) break;
        if (line.empty()) continue;
        auto f = common::split_fields(line);
        // A row must begin with its rank and a colon. In "1: 100 2400 [B" the fields are rank,
        // instances, bytes and class name.
        if (f.size() < 4 || f[0].back() != ':') continue;
        auto inst = common::to_number<int64_t>(f[1], true), bytes = common::to_number<int64_t>(f[2], true);
        if (!inst || !bytes) continue;
        std::string name(f[3]);
        // The class name may be followed by more fields, such as the module in "[B
        // (java.base@11)". They are joined again with single blanks.
        for (size_t i = 4; i < f.size(); ++i) name.append(" ").append(f[i]);
        heap.instance_data.push_back({*inst, *bytes, std::move(name)});
    }
    return heap;
}

// Collects the areas of a generational heap by start address. A line that describes the whole heap
// wins at once: it returns a map with that single entry and drops areas found earlier.
HeapVmaMap parse_heap_areas(std::string_view text) {
    // Group 1 is the first address of a half-open range; "[0x1000, 0x2000, 0x3000)" gives
    // "0x1000". The text is kept as printed, with prefix and leading zeros.
    static const common::Pattern ADDRESS(R"(\[([0-9a-fA-Fx]+),[\s,0-9a-fA-Fx]*\))");
    static constexpr std::string_view AREAS[] = {"PSYoungGen", "ParOldGen", "new generation", "tenured generation"};
    HeapVmaMap areas;
    // Holds for exactly one line: the exchange below takes the old value and sets the new one
    // before any line is skipped, so even a blank line in between clears it.
    bool after_reserved = false;
    for (auto raw : common::split_lines(text)) {
        std::string_view line = common::strip(raw);
        // Shenandoah names its heap only as "Reserved region:" followed by " - [start, end)".
        const bool reserved_range = std::exchange(after_reserved, line == "Reserved region:") && line.starts_with("- [");
        if (line.empty() || !contains(line, "[") || !contains(line, ")")) continue;
        auto m = ADDRESS.search(line);
        if (!m) continue;
        if (reserved_range || contains(line, "heap")) return HeapVmaMap{{m->str(1), "heap"}};
        for (auto area : AREAS) {
            if (contains(line, area)) {
                // emplace keeps the first name recorded for an address if the same start address
                // comes again.
                areas.emplace(m->str(1), std::string(area));
                break;
            }
        }
    }
    return areas;
}

std::vector<ClassLoaderRow> class_loaders_from_results(const OrderedJson& results, size_t top) {
    const OrderedJson* stats = nullptr;
    for (const auto& result : results) {
        if (result.is_object() && result.contains("classLoaderStats") && result["classLoaderStats"].is_object()) {
            // The loop goes on after a match, so the last result with statistics is the one used.
            stats = &result["classLoaderStats"];
        }
    }
    std::vector<ClassLoaderRow> rows;
    if (!stats) return rows;
    for (const auto& [name, value] : stats->items()) {
        if (rows.size() >= top) break;
        // The counts start as JSON null and stay null when the entry is not an object or lacks the
        // field, which keeps "unknown" apart from 0.
        ClassLoaderRow row{name, nullptr, nullptr};
        if (value.is_object()) {
            row.loaded_count = value.value("loadedCount", OrderedJson());
            row.number_of_instance = value.value("numberOfInstance", OrderedJson());
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ClassLoaderRow> class_loaders_from_console(std::string_view text, size_t top) {
    // The agent prints " name  numberOfInstances  loadedCountTotal", rows, then "Affect(...)";
    // some builds swap the two count columns or add a dashed line. The header names the columns.
    std::vector<ClassLoaderRow> rows;
    // Column positions come from the header; an absent column stays empty, and the row then keeps
    // its defaults: an empty loaded count, and the last field as instance count.
    std::optional<size_t> instances_col, loaded_col;
    bool header_seen = false;
    for (auto raw : common::split_lines(text)) {
        std::string_view line = common::strip(raw);
        if (line.empty() || starts_with(line, "Affect(") || starts_with(line, "---")) continue;
        auto f = common::split_fields(line);
        if (!header_seen) {
            // Whatever precedes the header is skipped, so text without a header gives no rows.
            if (f.empty() || f.front() != "name") continue;
            header_seen = true;
            for (size_t i = 1; i < f.size(); ++i) {
                if (f[i] == "numberOfInstances") instances_col = i;
                if (f[i] == "loadedCountTotal") loaded_col = i;
            }
            continue;
        }
        if (rows.size() >= top) break;
        if (f.size() < 2) continue;
        try {
            // Loader names carry no blanks, so columns count from either end alike.
            ClassLoaderRow row{std::string(f.front()), "", std::string(f.back())};
            if (instances_col && *instances_col < f.size()) row.number_of_instance = std::string(f[*instances_col]);
            // With the header "name loadedCountTotal numberOfInstances" the row "A 12 1" gives
            // loaded count 12 and instance count 1; with the columns swapped, the positions swap
            // too.
            if (loaded_col && *loaded_col < f.size()) row.loaded_count = std::string(f[*loaded_col]);
            rows.push_back(std::move(row));
        } catch (const std::exception& e) {
            common::get_logger("arthas")->error("Failed to parse line: {} error: {}", line, e.what());
        }
    }
    return rows;
}

// Reads the first line that starts with -X and ignores the rest. "-XX:+UseG1GC" becomes UseG1GC =
// "true", and "-XX:MaxHeapSize=1024" becomes MaxHeapSize = "1024".
FlagMap parse_vm_flags(std::string_view text) {
    FlagMap flags;
    // A repeated flag keeps its first position and takes the last value, so names in the list stay
    // unique.
    auto set = [&flags](std::string name, std::string value) {
        for (auto& [n, v] : flags) {
            if (n == name) {
                v = std::move(value);
                return;
            }
        }
        flags.emplace_back(std::move(name), std::move(value));
    };
    for (auto raw : common::split_lines(text)) {
        std::string_view line = common::strip(raw);
        if (!starts_with(line, "-X")) continue;
        for (auto field : common::split_fields(line)) {
            if (!starts_with(field, "-XX:")) continue;
            std::string_view flag = field.substr(4);
            // The equals sign is tested first, so a leading plus or minus counts as a switch only
            // in flags without a value.
            if (size_t eq = flag.find('='); eq != std::string_view::npos) {
                set(std::string(flag.substr(0, eq)), std::string(flag.substr(eq + 1)));
            } else if (starts_with(flag, "+")) {
                set(std::string(flag.substr(1)), "true");
            } else if (starts_with(flag, "-")) {
                set(std::string(flag.substr(1)), "false");
            } else if (!flag.empty()) {
                set(std::string(flag), "true");
            }
        }
        break;
    }
    return flags;
}

// Report is the fallback for any text without these two messages, even an empty one, so callers
// check for empty output first.
NmtAnswer classify_nmt_answer(std::string_view text) {
    if (contains(text, "Native memory tracking is not enabled")) return NmtAnswer::NotEnabled;
    if (contains(text, "Detail tracking is not enabled")) return NmtAnswer::DetailNotEnabled;
    return NmtAnswer::Report;
}

MallinfoMap parse_mallinfo(std::string_view text) {
    MallinfoMap info;
    if (common::strip(text) == "not supported") return info;
    for (auto raw : common::split_lines(text)) {
        std::string_view line = common::strip(raw);
        if (line.empty() || starts_with(line, "mallinfo") || !contains(line, ":")) continue;
        size_t colon = line.find(':');
        std::string key(common::strip(line.substr(0, colon)));
        std::string_view rest = line.substr(colon + 1);
        // Only the text up to a second colon counts, so "a: 1: 2" gives 1. A name without a value
        // becomes 0 without a warning.
        rest = rest.substr(0, rest.find(':'));
        auto f = common::split_fields(rest);
        std::string_view value = f.empty() ? std::string_view("0") : f.front();
        auto number = common::to_number<int64_t>(value, true);
        if (!number) {
            common::get_logger("arthas")->warn("Failed to parse mallinfo value: {}={}", key, value);
        }
        info[key] = number.value_or(0);
    }
    // glibc's struct mallinfo holds its fields as int, so large heaps can wrap: 3 GiB in use reads
    // as 3221225472 - 4294967296 = -1073741824. A negative uordblks therefore discards the whole
    // map, not just this field.
    if (auto it = info.find("uordblks"); it != info.end() && it->second < 0) {
        common::get_logger("arthas")->warn("Invalid mallinfo values: uordblks={}，returning empty dict", it->second);
        return {};
    }
    return info;
}

// An absent histogram becomes {}, while one without rows still has all three keys, so a reader can
// tell a failed query from an empty answer.
OrderedJson to_json(const std::optional<HeapInstances>& heap) {
    if (!heap) return OrderedJson::object();
    OrderedJson rows = OrderedJson::array();
    for (const auto& r : heap->instance_data) {
        rows.push_back(OrderedJson{{"instances", r.instances}, {"bytes", r.bytes}, {"className", r.class_name}});
    }
    return OrderedJson{{"instanceData", rows}, {"totalInstances", heap->total_instances}, {"totalBytes", heap->total_bytes}};
}

OrderedJson to_json(const std::vector<ClassLoaderRow>& rows) {
    OrderedJson out = OrderedJson::array();
    for (const auto& r : rows) {
        // The counts keep the JSON type they arrived with: numbers or null from HTTP, text from
        // the console.
        out.push_back(OrderedJson{{"classLoaderName", r.class_loader_name},
                                  {"loadedCount", r.loaded_count},
                                  {"numberOfInstance", r.number_of_instance}});
    }
    return out;
}

OrderedJson to_json(const FlagMap& flags) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [name, value] : flags) out[name] = value;
    return out;
}

}  // namespace vorlan
