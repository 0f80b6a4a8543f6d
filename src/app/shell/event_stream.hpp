#pragma once
// The browser shell's event streams: a connection that asked for /events,
// and every such stream of the shell with the bound they share. Loop thread
// only; the blocks come from the hub (events.hpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <vector>

#include "app/shell/events.hpp"

namespace morvane::app::shell {

struct Hub;
class Writer;

// One connection's stream of events, from its head until it closes. Its
// blocks go through the connection's writer; comment lines keep it open.
class EventStream {
 public:
  EventStream(Writer& writer, const boost::asio::any_io_executor& executor, std::chrono::milliseconds keepalive)
      : writer_(writer), ping_(executor), keepalive_(keepalive) {}

  // Queues the stream's head and starts the comment lines; `owner` (the
  // connection) is not kept alive by them.
  void open(std::weak_ptr<void> owner);
  // Every event joins the stream's queue. A terminal's output never waits
  // here unbounded: its ledger stops reading the terminal once the page is a
  // bound behind. Past kMaxEventBacklog of pictures waiting, those waiting
  // are stale and go, as the window's bridge drops them.
  void push(const Block& block);
  void close();

  // Bytes queued or being written.
  std::size_t backlog() const;
  // The desktop pictures queued and not yet being written.
  std::size_t queued_pictures() const;
  void drop_queued_pictures();

 private:
  void arm_ping();

  Writer& writer_;
  boost::asio::steady_timer ping_;
  std::chrono::milliseconds keepalive_;
  std::weak_ptr<void> owner_;
  bool closed_ = false;
};

// The shell's open streams. Blocks are shared by every stream; each one only
// counts what it holds. Past the bound of all streams together, the stream
// with the most pictures waiting loses them first; what may not be dropped
// stays, as its sources hold it within bounds of their own (a terminal's
// ledger).
class EventStreams {
 public:
  EventStreams(Hub& hub, std::size_t total_bound) : hub_(hub), total_bound_(total_bound) {}

  // Listed before its head is queued, so everything emitted once the client
  // has seen the head reaches it. `stream` shares its connection's life.
  void add(const std::shared_ptr<EventStream>& stream);
  void remove(const EventStream* stream);
  // Hands each block to every stream, keeping within the bound.
  void deliver(const std::deque<Block>& blocks);

 private:
  std::size_t queued_total() const;
  void trim();

  Hub& hub_;
  std::size_t total_bound_;
  std::vector<std::weak_ptr<EventStream>> streams_;
};

}  // namespace morvane::app::shell
