#pragma once
// The events an AppState pushes while a test runs, kept in order, with waits
// for a terminal session's output and its end.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json/record.hpp"
#include "state/events.hpp"

namespace morvane::testing {

class TerminalEvents {
 public:
  void start(state::EventSink& sink) {
    sink_ = &sink;
    listener_ = sink.subscribe([this](const std::string& name, std::string_view payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(name, payload);
      arrived_.notify_all();
    });
  }
  void stop() {
    if (sink_) sink_->unsubscribe(listener_);
    sink_ = nullptr;
  }

  // The session's output so far, waiting (bounded) until it holds `text`,
  // or the session has ended without it: no more is coming then.
  std::string output_until(const std::string& id, const std::string& text, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    std::string all;
    arrived_.wait_for(lock, patience, [&] {
      all.clear();
      bool ended = false;
      for (auto& [name, payload] : events_)
        if (name == "term://data") {
          auto e = json::from_text<state::SessionDataEvent>(payload);
          if (e && e->sessionId == id) all += e->data;
        } else if (name == "term://exit" && payload.find(id) != std::string::npos) {
          ended = true;
        }
      return ended || all.find(text) != std::string::npos;
    });
    return all;
  }
  // Whether the session's end was pushed within `patience`.
  bool exited(const std::string& id, std::chrono::seconds patience) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, patience, [&] {
      for (auto& [name, payload] : events_)
        if (name == "term://exit" && payload.find(id) != std::string::npos) return true;
      return false;
    });
  }
  // Every event so far, in order.
  std::vector<std::pair<std::string, std::string>> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, std::string>> events_;
  state::EventSink* sink_ = nullptr;
  int listener_ = 0;
};

}  // namespace morvane::testing
