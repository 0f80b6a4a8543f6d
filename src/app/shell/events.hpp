#pragma once
// The browser shell's event hub: what a stream sends for each event, made
// once on the emitter's thread and shared by every stream, and the queue
// that carries it to the loop.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "state/events.hpp"

namespace morvane::app::shell {

// Desktop pictures waiting for one stream reader past this are stale (newer
// frames replace them) and go; nothing else is dropped for a slow reader.
inline constexpr std::size_t kMaxEventBacklog = 32u * 1024 * 1024;

// What a stream sends for one event, or for a line of its own: the text
// before the payload, the payload itself, shared by every stream and the
// emitter rather than copied, and the text after it.
struct Piece {
  std::string head;
  state::EventSink::Payload body;  // none for a piece that is all head
  std::string_view tail;
  bool picture = false;  // a desktop's frame or copy: may be dropped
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
  std::uint64_t dropped_pictures = 0;
  bool wake_posted = false;

  // Queues `block`; a picture only within `budget` (the loop fell a whole
  // budget behind: it is stale), anything else always. True when the loop
  // must be woken.
  bool add(Block block, std::size_t budget);
  // What the loop hands out now.
  std::deque<Block> take();
};

}  // namespace morvane::app::shell
