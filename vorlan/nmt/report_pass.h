#pragma once
// One reading of an NMT report's lines into a summary, by the parser's line rules (they and
// the pass's reading are in nmt_parser.cpp). A report is read by one pass from its start; for
// a big one, further passes read stretches of its virtual memory map, and the first pass takes
// over what they read (two_thread_read.h). Throws what the patterns throw on a line PCRE2
// gives up on (std::runtime_error); text it does not know is passed over, never refused.

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "vorlan/nmt/nmt_parser.h"

namespace nmt {

// What an indented line of the map can be (nmt_parser.cpp).
enum class Indented;

// The line patterns begin with "^" and are run with search(): an anchor given at match time
// would make PCRE2 leave its JIT for the interpreter, several times slower on big reports.
class ReportPass {
public:
    // `text` lies within `store->report`; the call stacks read are stretches of it.
    ReportPass(std::shared_ptr<FrameText> store, std::string_view text, NMTSummary& summary)
        : store_(std::move(store)), text_(text), summary_(summary) {}

    // Reads the lines from byte `pos` up to byte `end` (a line start, or the end of the text).
    void run(size_t pos, size_t end);
    // The same for a stretch of the virtual memory map that begins with a region line, read as
    // if the map had begun before it: stops before the first line that is not a line of the
    // map (blank, region, committed range or frame), and returns where that line begins.
    size_t run_map(size_t pos, size_t end);
    // Takes over the regions that `later` read with run_map from where this pass stopped: as
    // if this pass had read them itself.
    void append(ReportPass& later);
    bool in_map() const { return in_map_; }
    // Ends the pass: the last region gets its call stack.
    void finish() {
        store_frames();
        give_traces();
    }

    std::string_view text() const { return text_; }
    // The regions read so far; all but the last are complete until finish().
    std::vector<VirtualMemoryRegion>& regions() { return summary_.virtual_memory_regions; }

private:
    void add_frame(std::string_view line) {
        size_t begin = static_cast<size_t>(line.data() - store_->report.data());
        if (frames_++ == 0) frames_begin_ = begin;
        frames_end_ = begin + line.size();
    }
    // The current region (always the last one read) has all its frames. Its call stack is
    // noted and handed over later, all at once: each takes a count on the shared text, an
    // atomic operation that waits for every write before it, and there are tens of thousands.
    void store_frames() {
        if (region_ && frames_ > 0)
            traces_.push_back({summary_.virtual_memory_regions.size() - 1, frames_begin_, frames_end_, frames_});
        frames_ = 0;
    }
    void give_traces() {
        auto& regions = summary_.virtual_memory_regions;
        for (const Trace& t : traces_) regions[t.region].stack_trace = StackTrace(store_, t.begin, t.end, t.count);
        traces_.clear();
    }
    // A line of the map: true when taken.
    bool map_line(std::string_view line, Indented kind);

    std::shared_ptr<FrameText> store_;
    std::string_view text_;
    NMTSummary& summary_;
    MemoryCategory* category_ = nullptr;
    VirtualMemoryRegion* region_ = nullptr;
    bool in_map_ = false, in_metadata_ = false, in_class_space_ = false;
    size_t frames_begin_ = 0, frames_end_ = 0, frames_ = 0;  // the current region's frame lines
    struct Trace {
        size_t region, begin, end, count;
    };
    std::vector<Trace> traces_;  // call stacks not yet handed to their regions
};

// Where a region line begins at or after `from`, within `window` bytes; npos when none does.
size_t region_line_after(std::string_view text, size_t from, size_t window);

}  // namespace nmt
