#pragma once
// Reads the text of the JVM's `VM.native_memory summary|detail` into records. Line-oriented
// and forgiving: known lines are recognised by pattern, everything else is passed over, so
// reports of JDK 8 to 25 can be read. All sizes are KB as the JVM prints them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nmt {

// A map that keeps the order in which names were first set; setting a name again replaces
// its value in place.
template <class V>
class NamedList {
public:
    using Item = std::pair<std::string, V>;

    V* find(std::string_view name) {
        for (auto& item : items_)
            if (item.first == name) return &item.second;
        return nullptr;
    }
    const V* find(std::string_view name) const { return const_cast<NamedList*>(this)->find(name); }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    // The value under `name`, appended default-constructed when missing.
    V& operator[](std::string_view name) {
        if (V* v = find(name)) return *v;
        return items_.emplace_back(std::string(name), V{}).second;
    }
    void set(std::string_view name, V value) { (*this)[name] = std::move(value); }

    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

private:
    std::vector<Item> items_;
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

// The call-stack lines of many regions, each trimmed, one after another in one buffer.
struct FrameStore {
    std::string text;
    std::vector<size_t> ends;  // end of each line in `text`
};

// The call-stack lines under a region. Detail reports of large JVMs carry hundreds of
// thousands of them, so the regions of one report share one FrameStore and each trace is a
// run of its lines; a trace that is added to gets a store of its own first.
class StackTrace {
public:
    StackTrace() = default;
    StackTrace(std::shared_ptr<FrameStore> store, size_t first, size_t count)
        : store_(std::move(store)), first_(first), count_(count) {}

    void push_back(std::string_view line) {
        if (!store_ || store_.use_count() != 1 || first_ + count_ != store_->ends.size()) {
            auto own = std::make_shared<FrameStore>();
            for (size_t i = 0; i < count_; ++i) {
                own->text.append((*this)[i]);
                own->ends.push_back(own->text.size());
            }
            store_ = std::move(own);
            first_ = 0;
        }
        store_->text.append(line);
        store_->ends.push_back(store_->text.size());
        ++count_;
    }
    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    std::string_view operator[](size_t i) const {
        size_t line = first_ + i;
        size_t begin = line == 0 ? 0 : store_->ends[line - 1];
        return std::string_view(store_->text).substr(begin, store_->ends[line] - begin);
    }
    std::string_view front() const { return (*this)[0]; }
    std::string_view back() const { return (*this)[size() - 1]; }
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
        return out;
    }

private:
    std::shared_ptr<FrameStore> store_;
    size_t first_ = 0, count_ = 0;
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

class NMTParser {
public:
    // Each call returns a new summary.
    NMTSummary parse(std::string_view text);
};

}  // namespace nmt
