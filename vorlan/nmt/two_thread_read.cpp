#include "vorlan/nmt/two_thread_read.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include "common/huge_pages.h"
#include "vorlan/nmt/report_pass.h"
#include "vorlan/nmt/second_thread.h"

namespace nmt {
namespace {

// Reports are cut into PIECES pieces; a piece begins at the first region line within
// SPLIT_WINDOW bytes after its share of the text.
constexpr size_t PIECES = 16;
constexpr size_t SPLIT_WINDOW = size_t{64} << 10;

// The pieces not yet read. The calling thread claims them from the front, the second thread
// from the back; the first piece is always the calling thread's, since only its pass knows
// where the map begins.
class Claims {
public:
    explicit Claims(size_t pieces) : back_(pieces) {}
    std::optional<size_t> front() {
        std::lock_guard lock(mutex_);
        if (front_ == back_) return std::nullopt;
        return front_++;
    }
    std::optional<size_t> back() {
        std::lock_guard lock(mutex_);
        if (back_ == std::max<size_t>(front_, 1)) return std::nullopt;
        return --back_;
    }
    // Once both threads are done: the first piece the second thread took.
    size_t second_from() {
        std::lock_guard lock(mutex_);
        return front_;
    }

private:
    std::mutex mutex_;
    size_t front_ = 0, back_;
};

// A piece as the second thread read it. What that thread writes lies apart from what the
// calling one writes, in cache lines of its own: passes side by side on one stack would make
// every frame line of either thread a write to a line the other one is writing.
struct alignas(128) Piece {
    NMTSummary summary;
    ReportPass pass;
    size_t end = 0;     // where its reading stopped: the piece's end, or the first line not of the map
    size_t handed = 0;  // regions handed to the sink, from the first
    Piece(std::shared_ptr<FrameText> store, std::string_view text) : pass(std::move(store), text, summary) {}
};

}  // namespace

std::vector<size_t> piece_bounds(std::string_view text) {
    std::vector<size_t> bounds{0};
    for (size_t k = 1; k < PIECES; ++k) {
        size_t at = region_line_after(text, text.size() / PIECES * k, SPLIT_WINDOW);
        if (at != std::string_view::npos && at > bounds.back()) bounds.push_back(at);
    }
    bounds.push_back(text.size());
    return bounds;
}

void read_on_one_thread(ReportPass& pass, RegionSink* sink) {
    pass.run(0, pass.text().size());
    pass.finish();
    if (sink) sink->take(pass.regions(), RunOrder::whole());
}

void read_on_two_threads(ReportPass& pass, const std::shared_ptr<FrameText>& store, std::span<const size_t> bounds,
                         RegionSink* sink) {
    const size_t pieces = bounds.size() - 1;
    const std::string_view text = pass.text();
    std::vector<std::unique_ptr<Piece>> taken(pieces);  // by the second thread
    Claims claims(pieces);
    auto read_back = [&] {
        // The second thread's call stacks hold the text through a count of their own, made
        // here in its own memory, which keeps the first: one count, or two in one cache line,
        // taken 50,000 times from two threads, would bounce between them.
        std::shared_ptr<FrameText> second_store(store.get(), [keep = store](FrameText*) {});
        while (auto k = claims.back()) {
            auto piece = std::make_unique<Piece>(second_store, text);
            auto& own = piece->pass.regions();
            common::reserve_on_huge_pages(own, (bounds[*k + 1] - bounds[*k]) / 256);
            piece->end = piece->pass.run_map(bounds[*k], bounds[*k + 1]);
            if (sink) {
                // A piece that stopped early may have its last region continued.
                size_t complete = own.size() - (piece->end < bounds[*k + 1] && !own.empty() ? 1 : 0);
                sink->take(std::span(own).first(complete), RunOrder::second_thread(*k));
                piece->handed = complete;
            }
            taken[*k] = std::move(piece);
        }
    };
    SecondThread second;
    if (!second.start(read_back)) {
        read_on_one_thread(pass, sink);
        return;
    }

    std::vector<VirtualMemoryRegion>& regions = pass.regions();
    size_t handed = 0;  // regions handed to the sink, from the first
    if (sink) sink->before();
    while (auto k = claims.front()) {
        pass.run(bounds[*k], bounds[*k + 1]);
        // All but the last region read are complete; the last may yet gain sub-regions.
        if (sink && regions.size() > handed + 1) {
            sink->take(std::span(regions).subspan(handed, regions.size() - 1 - handed), RunOrder::calling_thread(*k));
            handed = regions.size() - 1;
        }
    }
    const std::exception_ptr second_failed = second.join();
    for (size_t k = claims.second_from(); k < pieces; ++k) {
        Piece* piece = taken[k].get();
        if (second_failed || !piece || !pass.in_map()) {
            if (sink) sink->drop(RunOrder::second_thread(k));
            pass.run(bounds[k], bounds[k + 1]);
            continue;
        }
        // The piece begins with a region line, which completes the regions read so far.
        if (sink) sink->take(std::span(regions).subspan(handed), RunOrder::calling_thread(k));
        size_t before = regions.size();
        pass.append(piece->pass);
        handed = before + piece->handed;
        pass.run(piece->end, bounds[k + 1]);
    }
    pass.finish();
    if (sink) sink->take(std::span(regions).subspan(handed), RunOrder::rest(pieces));
}

}  // namespace nmt
