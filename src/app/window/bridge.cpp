#include "app/window/bridge.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

namespace morvane::app {

namespace {

// The page reads the payload as the JSON text it is; that gives the same value
// the text gave as a literal of a script.
constexpr const char* kEventCall = "window.__morvane_event && window.__morvane_event(name, JSON.parse(payload));";

struct Delivery {
  std::string script;                   // a script, or
  std::string name;                     // an event
  state::EventSink::Payload payload;
};

// The payload as a GLib string value over the payload's own bytes (with the
// terminating zero a std::string keeps after them); the value keeps the
// payload until WebKit lets it go.
GVariant* string_over(const state::EventSink::Payload& payload) {
  auto* keep = new state::EventSink::Payload(payload);
  GBytes* bytes = g_bytes_new_with_free_func(
      (*keep)->c_str(), (*keep)->size() + 1, [](gpointer p) { delete static_cast<state::EventSink::Payload*>(p); },
      keep);
  // Not trusted: GLib checks it is text before WebKit reads it.
  GVariant* value = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, FALSE);
  g_bytes_unref(bytes);
  return value;
}

using Clock = std::chrono::steady_clock;

// Returns the time the view's own call took.
Clock::duration hand(WebKitWebView* view, const Delivery& d) {
  if (!d.payload) {
    auto before = Clock::now();
    webkit_web_view_evaluate_javascript(view, d.script.data(), static_cast<gssize>(d.script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return Clock::now() - before;
  }
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert_value(&dict, "name", g_variant_new_string(d.name.c_str()));
  g_variant_dict_insert_value(&dict, "payload", string_over(d.payload));
  GVariant* args = g_variant_ref_sink(g_variant_dict_end(&dict));
  auto before = Clock::now();
  webkit_web_view_call_async_javascript_function(view, kEventCall, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  auto took = Clock::now() - before;
  g_variant_unref(args);
  return took;
}

}  // namespace

// Shared with the event listener, which may still run on an emitting thread
// after the bridge has unsubscribed.
struct PageBridge::Queue {
  std::mutex m;
  WebKitWebView* view = nullptr;  // none once the bridge is gone
  std::deque<Delivery> pending;
  guint idle = 0;  // the GTK thread's turn to hand them over, when one is due
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::int64_t> turns_ns{0}, view_ns{0};

  static std::shared_ptr<Queue>* turn_arg(const std::shared_ptr<Queue>& q) { return new std::shared_ptr<Queue>(q); }

  void add(const std::shared_ptr<Queue>& self, Delivery d) {
    std::lock_guard g(m);
    if (!view) return;
    pending.push_back(std::move(d));
    if (idle) return;
    // One turn hands over everything that arrived before it runs.
    idle = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          static_cast<std::shared_ptr<Queue>*>(data)->get()->drain();
          return G_SOURCE_REMOVE;
        },
        turn_arg(self), [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
  }

  void drain() {
    auto ns = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); };
    const auto start = Clock::now();
    std::deque<Delivery> batch;
    WebKitWebView* to = nullptr;
    {
      std::lock_guard g(m);
      idle = 0;
      batch.swap(pending);
      to = view;
    }
    if (!to) return;
    for (const Delivery& d : batch) {
      view_ns.fetch_add(ns(hand(to, d)), std::memory_order_relaxed);
      handed.fetch_add(1, std::memory_order_relaxed);
    }
    batch.clear();  // the payloads go before the turn ends
    turns_ns.fetch_add(ns(Clock::now() - start), std::memory_order_relaxed);
  }
};

PageBridge::PageBridge(WebKitWebView* view) : queue_(std::make_shared<Queue>()) { queue_->view = view; }

PageBridge::~PageBridge() {
  if (events_) events_->unsubscribe(subscription_);
  close();
}

void PageBridge::close() {
  guint idle = 0;
  {
    std::lock_guard g(queue_->m);
    queue_->view = nullptr;
    queue_->pending.clear();
    idle = std::exchange(queue_->idle, 0);
  }
  if (idle) g_source_remove(idle);
}

void PageBridge::listen(state::EventSink& events) {
  events_ = &events;
  subscription_ = events.subscribe_shared([queue = queue_](const std::string& name,
                                                           const state::EventSink::Payload& payload) {
    queue->add(queue, Delivery{{}, name, payload});
  });
}

void PageBridge::run_script(std::string js) { queue_->add(queue_, Delivery{std::move(js), {}, nullptr}); }

void PageBridge::event(const std::string& name, const state::EventSink::Payload& payload) {
  queue_->add(queue_, Delivery{{}, name, payload});
}

std::uint64_t PageBridge::handed() const { return queue_->handed.load(std::memory_order_relaxed); }

std::chrono::nanoseconds PageBridge::turns_time() const {
  return std::chrono::nanoseconds(queue_->turns_ns.load(std::memory_order_relaxed));
}

std::chrono::nanoseconds PageBridge::view_time() const {
  return std::chrono::nanoseconds(queue_->view_ns.load(std::memory_order_relaxed));
}

}  // namespace morvane::app
