#pragma once
// Reads the text of the JVM's `VM.native_memory summary|detail` into records. Line-oriented
// and forgiving: known lines are recognised by pattern, everything else is passed over, so
// reports of JDK 8 to 25 can be read. All sizes are KB as the JVM prints them.
//
// No text is refused: an empty one, or one that is no report at all, gives an empty summary.
// A big report is read on two threads with the result of one (two_thread_read.h). A parse
// throws only std::bad_alloc, std::runtime_error from a line that PCRE2 gives up on (its
// match or stack limits), and what a RegionSink throws; StackTrace throws std::out_of_range
// for a frame it does not have.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nmt {

// A map that keeps the order in which names were first set; setting a name again replaces
// its value in place. Names are looked up through a hash index once there are more than a
// few: a report can name tens of thousands of categories.
template <class V>
class NamedList {
public:
    using Item = std::pair<std::string, V>;

    V* find(std::string_view name) {
        if (items_.size() <= INDEX_FROM) {
            for (auto& item : items_)
                if (item.first == name) return &item.second;
            return nullptr;
        }
        auto it = index_.find(name);
        return it == index_.end() ? nullptr : &items_[it->second].second;
    }
    const V* find(std::string_view name) const { return const_cast<NamedList*>(this)->find(name); }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The value under `name`, appended default-constructed when missing.
    V& operator[](std::string_view name) {
        if (V* v = find(name)) return *v;
        items_.emplace_back(std::string(name), V{});
        if (items_.size() == INDEX_FROM + 1) {
            for (size_t i = 0; i < items_.size(); ++i) index_.emplace(items_[i].first, i);
        } else if (items_.size() > INDEX_FROM) {
            index_.emplace(items_.back().first, items_.size() - 1);
        }
        return items_.back().second;
    }
    void set(std::string_view name, V value) { (*this)[name] = std::move(value); }

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    static constexpr size_t INDEX_FROM = 32;
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Item> items_;
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;  // name -> position, past INDEX_FROM
};

struct MemoryCategory {
    std::string name;
    int64_t reserved_kb = 0;
    int64_t committed_kb = 0;
    int64_t malloc_kb = 0;
    int64_t malloc_count = 0;
    int64_t mmap_reserved_kb = 0;
    int64_t mmap_committed_kb = 0;
    int64_t arena_kb = 0;
    int64_t arena_count = 0;
    int64_t classes_count = 0;
    int64_t thread_count = 0;
    int64_t stack_reserved_kb = 0;
    int64_t stack_committed_kb = 0;
    int64_t metadata_reserved_kb = 0;
    int64_t metadata_committed_kb = 0;
    int64_t metadata_used_kb = 0;
    int64_t class_space_reserved_kb = 0;
    int64_t class_space_committed_kb = 0;
    int64_t class_space_used_kb = 0;
    int64_t rss_kb = 0;
};

// What call stacks are read from: the text of a report, whose frame lines are told apart from
// its other lines as the parser tells them, or frames of their own.
struct FrameText {
    std::string report;
    std::vector<std::string> own;
};

// The call-stack lines under a region. Detail reports of large JVMs carry hundreds of
// thousands of them, so the parser keeps none apart: the regions of a report share its text,
// and a trace is the frame lines within a stretch of it. A trace that is added to gets
// frames of its own first.
class StackTrace {
public:
    StackTrace() = default;
    // The `count` frame lines of `text->report` between byte offsets `begin` and `end`.
    StackTrace(std::shared_ptr<FrameText> text, size_t begin, size_t end, size_t count)
        : text_(std::move(text)), begin_(begin), end_(end), count_(count) {}

    void push_back(std::string_view line);
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    // Trimmed; reaching frame i reads the lines before it.
    std::string_view operator[](size_t i) const;
    std::string_view front() const { return (*this)[0]; }
    std::string_view back() const { return (*this)[size() - 1]; }
    std::vector<std::string> lines() const;

private:
    bool own() const { return text_ && !text_->own.empty(); }

    std::shared_ptr<FrameText> text_;
    size_t begin_ = 0, end_ = 0, count_ = 0;
};

struct VirtualMemoryRegion {
    uint64_t start_addr = 0;
    uint64_t end_addr = 0;
    int64_t size_kb = 0;
    std::string mem_type;  // "reserved", "committed" or "reserved and committed"
    std::string category;  // text after "for", or empty
    StackTrace stack_trace;
    std::vector<VirtualMemoryRegion> sub_regions;  // committed parts
    int64_t rss_kb = 0;
};

struct NMTSummary {
    std::optional<int64_t> pid;
    int64_t total_reserved_kb = 0;
    int64_t total_committed_kb = 0;
    NamedList<MemoryCategory> categories;
    std::vector<VirtualMemoryRegion> virtual_memory_regions;
    bool is_detail_mode = false;
    NamedList<int64_t> category_rss;  // summary category name -> resident KB
};

// Region category -> summary category; only thread stacks are named differently.
extern const std::vector<std::pair<std::string_view, std::string_view>> CATEGORY_NAME_MAPPING;

// Where a run of regions handed to a RegionSink stands: the runs put together in ascending
// order are the summary's regions in report order. A report read on one thread is one run. A
// report read on two threads is cut into pieces 0 to n - 1 (two_thread_read.h): the calling
// thread hands over at piece k what it has completed by then, after reading piece k itself or
// before taking over the second thread's reading of it; the second thread's run of piece k
// follows; what is left once all n pieces are read comes last.
class RunOrder {
public:
    static constexpr RunOrder whole() { return RunOrder(0); }
    static constexpr RunOrder calling_thread(size_t piece) { return RunOrder(2 * piece); }
    static constexpr RunOrder second_thread(size_t piece) { return RunOrder(2 * piece + 1); }
    static constexpr RunOrder rest(size_t pieces) { return calling_thread(pieces); }

    auto operator<=>(const RunOrder&) const = default;

private:
    explicit constexpr RunOrder(size_t rank) : rank_(rank) {}
    size_t rank_;
};

// Work on the regions of a report while it is read, on the threads that read it.
class RegionSink {
public:
    virtual ~RegionSink() = default;
    // Runs once on the calling thread while a big report is read on another thread; not at
    // all for a report read on one thread.
    virtual void before() {}
    // Complete regions: they will gain no sub-regions. Every region of the summary is handed
    // over once, from either thread, in runs, each under an order of its own. The regions may
    // move afterwards: keep nothing that points into them. What this throws on the calling
    // thread, the parse throws; on the second thread, it makes the calling thread drop that
    // thread's runs and read their pieces again.
    virtual void take(std::span<VirtualMemoryRegion> regions, RunOrder order) = 0;
    // The run handed over under `order`, if any, is read again: forget what it gave.
    virtual void drop(RunOrder order) = 0;
};

class NMTParser {
public:
    // Reports from this size on are read on two threads.
    size_t two_thread_min = size_t{4} << 20;

    // Each call returns a new summary. The text given over is kept by the summary's call
    // stacks; the other forms copy it first.
    NMTSummary parse(std::string&& text, RegionSink* sink = nullptr) const;
    NMTSummary parse(std::string_view text) const { return parse(std::string(text)); }
    NMTSummary parse(const char* text) const { return parse(std::string(text)); }
};

}  // namespace nmt
