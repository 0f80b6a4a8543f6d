#pragma once
// A terminal's output on its way to the page, counted in bytes from the
// session's start: what went out as "term://data", what the page says it took
// in, and, between the two, the bytes kept for a page that missed them (an
// event stream that dropped and came back). Past `bound` bytes unacknowledged
// the source is not read (an SSH channel's window, a pipe's buffer then holds
// the program), so a terminal never drops a byte and never holds more than
// the bound; it reads again once half of the bound is acknowledged. Shared
// by every kind of terminal that speaks "term://data".
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"

namespace morvane::state {

class EventSink;

// Unacknowledged output a terminal may have out at once: room for the page's
// emulator to parse while the next acknowledgement is on its way, and little
// enough that twenty terminals behind a slow page hold a few tens of MiB.
inline constexpr std::size_t kTerminalUnackedBound = std::size_t{1} << 20;

class TerminalLedger {
 public:
  explicit TerminalLedger(std::string session_id, std::size_t bound = kTerminalUnackedBound)
      : id_(std::move(session_id)), bound_(bound) {}

  // Emits `bytes` as one "term://data" event carrying its offsets and keeps
  // them until acknowledged. Under the ledger's lock, so events leave in the
  // order of their offsets whoever emits them.
  void emit(EventSink& events, std::string_view bytes);

  // Whether the source may be read: once the bound was reached, not until
  // half of it is acknowledged.
  bool has_room() const;
  // For a source read on a thread of its own: waits until there is room or
  // the ledger is closed; false once closed.
  bool wait_for_room();
  // Wakes every wait for good (the terminal goes).
  void close();

  // The page has taken in everything before `through`. Answers whether that
  // gave room back to a source that had none (its reader must be woken).
  // An offset past what went out is refused; one already passed changes
  // nothing.
  Result<bool> acknowledge(std::uint64_t through);

  // The kept output from `from` on, as a "term://data" payload, for a page
  // that missed events: `from` must lie between what was acknowledged and
  // what went out, on the boundary of an event.
  Result<std::string> resume_json(std::uint64_t from) const;

  std::uint64_t sent() const;
  std::uint64_t acknowledged() const;

 private:
  struct Piece {
    std::uint64_t from;
    std::string bytes;
  };
  std::size_t unacked() const { return static_cast<std::size_t>(sent_ - acked_); }

  std::string id_;
  std::size_t bound_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<Piece> kept_;  // [acked_, sent_), as the events cut it
  std::uint64_t sent_ = 0, acked_ = 0;
  bool full_ = false;  // the bound was reached and half of it is not acknowledged yet
  bool closed_ = false;
};

}  // namespace morvane::state
