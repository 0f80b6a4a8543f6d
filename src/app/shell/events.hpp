#pragma once
// The browser shell's event hub: what a stream sends for each event, made
// once on the emitter's thread and shared by every stream, and the queue
// that carries it to the loop.
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "state/events.hpp"

namespace morvane::app::shell {

// A stream reader this far behind has lost the events anyway; dropping it
// bounds our memory and its EventSource reconnects.
inline constexpr std::size_t kMaxEventBacklog = 32u * 1024 * 1024;

// What a stream sends for one event, or for a line of its own: the text
// before the payload, the payload itself, shared by every stream and the
// emitter rather than copied, and the text after it.
struct Piece {
  std::string head;
  state::EventSink::Payload body;  // none for a piece that is all head
  std::string_view tail;
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
};
using Block = std::shared_ptr<const Piece>;

// Blocks every stream sends, made once.
const Block& event_stream_head();
const Block& keepalive_comment();

// One Server-Sent Events block. A payload on one line (every JSON text the
// core writes) goes out as it is, between its two framing lines; one that
// spans lines becomes several data lines, which the reader joins back with
// line breaks.
Block event_block(const std::string& name, const state::EventSink::Payload& payload);

// Event blocks emitted and not yet handed to the streams by the loop: an
// emitter only appends here and wakes the loop once per batch. Under the
// lock of whoever holds it.
struct PendingEvents {
  std::deque<Block> blocks;
  std::size_t bytes = 0;
  bool overflow = false;  // the loop itself fell a whole budget behind
  bool wake_posted = false;

  // Queues `block` within `budget`; true when the loop must be woken.
  bool add(Block block, std::size_t budget);
  // What the loop hands out now; `overflow` says events were lost.
  std::deque<Block> take(bool& overflow);
};

}  // namespace morvane::app::shell
