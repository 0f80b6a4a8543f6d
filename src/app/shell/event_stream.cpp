/*
 * Sends events to the clients listening on /events. open() queues the response head and starts a
 * timer whose handler sends a comment and arms itself again, while push() queues blocks in the
 * connection's writer. EventStreams holds its streams weakly, hands each block to the live ones
 * and trims waiting pictures after each block.
 */
#include "app/shell/event_stream.hpp"

#include <algorithm>

#include "app/shell/server.hpp"
#include "app/shell/writer.hpp"

namespace morvane::app::shell {

void EventStream::open(std::weak_ptr<void> owner) {
  owner_ = std::move(owner);
  writer_.push(event_stream_head());
  arm_ping();
}

void EventStream::arm_ping() {
  ping_.expires_after(keepalive_);
  // The handler touches this only once it has locked the owner, whose life covers the stream's. A
  // cancelled wait arrives with ec set; closed_ catches a wait that had already expired when
  // close() ran.
  ping_.async_wait([this, owner = owner_](boost::system::error_code ec) {
    if (ec) return;
    if (auto keep = owner.lock(); keep && !closed_) {
      push(keepalive_comment());
      arm_ping();
    }
  });
}

void EventStream::push(const Block& block) {
  if (closed_ || writer_.closed()) return;
  const std::size_t waiting = writer_.queued_pictures();
  // With 30 MiB of pictures waiting, a 3 MiB one drops them and is queued itself; a 40 MiB one
  // with none waiting is queued as it is.
  if (block->picture && waiting + block->size() > kMaxEventBacklog && waiting > 0) writer_.drop_queued_pictures();
  writer_.push(block);
}

void EventStream::close() {
  closed_ = true;
  ping_.cancel();
}

std::size_t EventStream::backlog() const { return writer_.backlog(); }

std::size_t EventStream::queued_pictures() const { return writer_.queued_pictures(); }

void EventStream::drop_queued_pictures() { writer_.drop_queued_pictures(); }

void EventStreams::add(const std::shared_ptr<EventStream>& stream) {
  streams_.push_back(stream);
  hub_.streams.fetch_add(1);
}

void EventStreams::remove(const EventStream* stream) {
  std::erase_if(streams_, [stream](const std::weak_ptr<EventStream>& w) {
    auto s = w.lock();
    return !s || s.get() == stream;
  });
  hub_.streams.fetch_sub(1);
}

void EventStreams::deliver(const std::deque<Block>& blocks) {
  std::vector<std::shared_ptr<EventStream>> live;
  for (auto& w : streams_)
    if (auto s = w.lock()) live.push_back(std::move(s));
  for (const auto& block : blocks) {
    for (auto& s : live) s->push(block);
    trim();
  }
}

std::size_t EventStreams::queued_total() const {
  std::size_t total = 0;
  for (auto& w : streams_)
    if (auto s = w.lock()) total += s->backlog();
  return total;
}

void EventStreams::trim() {
  while (queued_total() > total_bound_) {
    std::shared_ptr<EventStream> most;
    for (auto& w : streams_)
      if (auto s = w.lock(); s && s->queued_pictures() > 0 && (!most || s->queued_pictures() > most->queued_pictures()))
        most = std::move(s);
    // No stream has a picture left to drop, so the total may stay over the bound.
    if (!most) break;
    most->drop_queued_pictures();
  }
}

}  // namespace morvane::app::shell
