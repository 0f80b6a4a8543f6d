#pragma once
// What the window's page receives from the core: the answers to its calls and
// every event, handed to the web view on the GTK thread in the order they
// came, each as a script.
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "state/events.hpp"

namespace morvane::app {

class PageBridge {
 public:
  // On the GTK thread, which must run its loop for anything to be handed over.
  explicit PageBridge(WebKitWebView* view);
  // On the GTK thread: stops listening and hands nothing more over.
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Every event of `events` goes to the page's window.__morvane_event(name,
  // payload). Once only; the sink must outlive the bridge.
  void listen(state::EventSink& events);

  // From any thread: a script to run in the page, after everything before it.
  void run_script(std::string js);
  // From any thread: an event for the page.
  void event(const std::string& name, const state::EventSink::Payload& payload);

  // On the GTK thread: nothing more is handed over (the view goes).
  void close();

  // Scripts and events handed to the view so far, the GTK thread's processor
  // time in its turns for them, and the part of it spent in the view's own
  // calls (WebKit's copies for the page), so a bench can tell the two apart.
  std::uint64_t handed() const;
  // Desktop pictures dropped because the page had fallen too far behind.
  std::uint64_t dropped() const;
  std::chrono::nanoseconds turns_time() const;
  std::chrono::nanoseconds view_time() const;

  struct Queue;

 private:
  std::shared_ptr<Queue> queue_;
  state::EventSink* events_ = nullptr;
  int subscription_ = 0;
};

}  // namespace morvane::app
