#include "state/terminal_ledger.hpp"

#include "state/events.hpp"

namespace morvane::state {

void TerminalLedger::emit(EventSink& events, std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(mutex_);
  const std::uint64_t from = sent_;
  sent_ += bytes.size();
  if (unacked() >= bound_) full_ = true;
  kept_.push_back({from, std::string(bytes)});
  // Listeners never wait on a reader, so holding the lock here only orders
  // this terminal's own events.
  (void)events.emit_json(event_names::term_data, terminal_data_json(id_, bytes, from, sent_));
}

bool TerminalLedger::has_room() const {
  std::lock_guard lock(mutex_);
  return !full_;
}

bool TerminalLedger::wait_for_room() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] { return closed_ || !full_; });
  return !closed_;
}

void TerminalLedger::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  room_.notify_all();
}

Result<bool> TerminalLedger::acknowledge(std::uint64_t through) {
  bool freed = false;
  {
    std::lock_guard lock(mutex_);
    if (through > sent_) return fail("the terminal has not sent that much output");
    if (through <= acked_) return false;
    acked_ = through;
    while (!kept_.empty() && kept_.front().from + kept_.front().bytes.size() <= acked_) kept_.pop_front();
    // An acknowledgement inside an event: its front is no longer needed.
    if (!kept_.empty() && kept_.front().from < acked_) {
      auto& front = kept_.front();
      front.bytes.erase(0, static_cast<std::size_t>(acked_ - front.from));
      front.from = acked_;
    }
    // Half the bound, not any room: a source woken for a few bytes at a time
    // would cost a turn of its thread for each.
    freed = full_ && unacked() <= bound_ / 2;
    if (freed) full_ = false;
  }
  if (freed) room_.notify_all();
  return freed;
}

Result<std::string> TerminalLedger::resume_json(std::uint64_t from) const {
  std::lock_guard lock(mutex_);
  if (from > sent_) return fail("the terminal has not sent that much output");
  if (from < acked_) return fail("that output was acknowledged already and is no longer kept");
  if (from == sent_) return terminal_data_json(id_, {}, from, from);
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(sent_ - from));
  bool found = false;
  for (const auto& p : kept_) {
    if (!found && p.from == from) found = true;
    if (found) bytes += p.bytes;
  }
  if (!found) return fail("that offset does not begin a piece of the terminal's output");
  return terminal_data_json(id_, bytes, from, sent_);
}

std::uint64_t TerminalLedger::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

std::uint64_t TerminalLedger::acknowledged() const {
  std::lock_guard lock(mutex_);
  return acked_;
}

}  // namespace morvane::state
