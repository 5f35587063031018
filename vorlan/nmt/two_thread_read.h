#pragma once
// How a report is read: by one pass over all its lines, or, when big, on two threads. A big
// detail report is mostly its virtual memory map. It is cut into pieces at region lines; the
// calling thread reads pieces from the front with its one pass, a second thread takes pieces
// from the back and reads each as a stretch of the map. Once both are done, each piece of the
// second thread is taken over where the calling thread's pass finds itself in the map at its
// start, and read again by that pass otherwise (also when the second thread failed). So the
// result is always what the one pass over the whole text gives: read_on_one_thread is the
// oracle the two-thread read is tested against.
//
// Regions reach the sink as they become complete, from both threads, under the RunOrder of
// their run; a run of the second thread whose piece is read again is dropped. Throws what the
// calling thread's reading or the sink throws on it; no thread to be had reads on one.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "vorlan/nmt/nmt_parser.h"

namespace nmt {

class ReportPass;

// Where a report is cut for reading on two threads: piece k is [bounds[k], bounds[k + 1]), the
// first begins at 0 and every other at a region line. Just {0, text.size()} when there is
// nothing to cut at.
std::vector<size_t> piece_bounds(std::string_view text);

// The whole text by `pass`; the sink gets every region as one run.
void read_on_one_thread(ReportPass& pass, RegionSink* sink);

// The pieces between `bounds` (at least two) by `pass` and a second thread, whose call stacks
// hold `store` (the text `pass` reads lies within it).
void read_on_two_threads(ReportPass& pass, const std::shared_ptr<FrameText>& store, std::span<const size_t> bounds,
                         RegionSink* sink);

}  // namespace nmt
