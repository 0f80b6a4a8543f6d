#pragma once
// What waits for the GTK thread's turn to reach the page: answers (scripts)
// and events, in the order they came. Kept apart from WebKit so the rule
// can be tried without a view.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "state/events.hpp"

namespace morvane::app {

struct Delivery {
  std::string script;  // a script (an answer to a call), or
  std::string name;    // an event
  state::EventSink::Payload payload;
};

class PendingDeliveries {
 public:
  // Past `picture_bound` bytes of desktop pictures waiting (frames and
  // copies), the page has fallen so far behind that those are stale anyway
  // (a browser shell's stream reader this far behind is dropped): the waiting
  // pictures go, so a desktop faster than the page cannot take the memory.
  // Answers and every other event always stay: a call waits for its answer,
  // and a terminal's output has no second chance.
  explicit PendingDeliveries(std::size_t picture_bound) : bound_(picture_bound) {}

  void add(Delivery d);
  std::deque<Delivery> take();
  void clear();

  std::size_t picture_bytes() const { return picture_bytes_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::size_t bound_;
  std::size_t picture_bytes_ = 0;
  std::uint64_t dropped_ = 0;
  std::deque<Delivery> items_;
};

// The script that hands one event to the page. The payload is JSON text the
// core wrote, so it stands in the script as a literal: WebKit reads a script
// several times faster than it converts a call's arguments for the page.
// A payload its emitter wrote inside that script already (PayloadBuffers) is
// the script as it stands in its buffer: none is made. Any other is written
// into `out`, whose room is reused from event to event.
std::string_view event_script(std::string& out, std::string_view name, const state::EventSink::Payload& payload);

}  // namespace morvane::app
