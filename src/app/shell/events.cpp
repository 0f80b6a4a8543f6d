/*
 * Turns an event into the bytes of a Server-Sent Events block and collects blocks until the loop
 * takes them. event_block() shares a large payload, copies a small one and splits one that has
 * line breaks. PendingEvents carries the results, with wake_posted limiting the wake-ups to one
 * for each take().
 */
#include "app/shell/events.hpp"

#include <cstring>
#include <utility>

namespace morvane::app::shell {

namespace {
// Event payloads above this go out from the emitter's own text.
constexpr std::size_t kSharedPayload = 16 * 1024;

bool has_line_break(std::string_view s) {
  return std::memchr(s.data(), '\n', s.size()) || std::memchr(s.data(), '\r', s.size());
}
}  // namespace

// There is no Content-Length: the body runs until the connection closes, as the Connection header
// announces.
const Block& event_stream_head() {
  static const Block head = std::make_shared<const Piece>(Piece{
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/event-stream\r\n"
      "Cache-Control: no-cache\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Connection: close\r\n"
      "\r\n",
      nullptr,
      {}});
  return head;
}

const Block& keepalive_comment() {
  static const Block comment = std::make_shared<const Piece>(Piece{": keep-alive\n\n", nullptr, {}});
  return comment;
}

Block event_block(const std::string& name, const state::EventSink::Payload& payload) {
  std::string_view text = payload.text();
  const bool picture = state::is_desktop_picture(name);
  if (!has_line_break(text)) {
    // A small one is copied whole, so that a burst of them costs few pieces
    // in one write (a system call takes 64 at most).
    if (text.size() > kSharedPayload)
      return std::make_shared<const Piece>(Piece{"event: " + name + "\ndata: ", payload, "\n\n", picture});
    std::string out;
    // The 16 is the framing: 7 for the event field, 7 for the line feed and data field, 2 for the
    // closing line feeds.
    out.reserve(name.size() + text.size() + 16);
    out.append("event: ").append(name).append("\ndata: ").append(text).append("\n\n");
    return std::make_shared<const Piece>(Piece{std::move(out), nullptr, {}, picture});
  }
  std::string out;
  out.reserve(name.size() + text.size() + 16);
  out += "event: ";
  out += name;
  out += '\n';
  for (;;) {
    auto end = text.find_first_of("\r\n");
    out += "data: ";
    out += text.substr(0, end);
    out += '\n';
    if (end == std::string_view::npos) break;
    // CR LF counts as one break, so "a\r\nb" gives the data lines a and b. A break at the very end
    // gives a last, empty data line.
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    text.remove_prefix(end + 1);
  }
  out += '\n';
  return std::make_shared<const Piece>(Piece{std::move(out), nullptr, {}, picture});
}

bool PendingEvents::add(Block block, std::size_t budget) {
  if (block->picture && bytes + block->size() > budget) {
    ++dropped_pictures;
  } else {
    bytes += block->size();
    blocks.push_back(std::move(block));
  }
  // True for the first add() after a take(), even if its picture was dropped; later ones rely on
  // the wake-up already asked for.
  return !std::exchange(wake_posted, true);
}

std::deque<Block> PendingEvents::take() {
  std::deque<Block> batch;
  batch.swap(blocks);
  bytes = 0;
  // Cleared together with the queue, so the next block added asks for a new wake-up.
  wake_posted = false;
  return batch;
}

}  // namespace morvane::app::shell
