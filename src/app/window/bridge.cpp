#include "app/window/bridge.hpp"

#include "app/window/deliveries.hpp"
#include "core/clock.hpp"

#include <time.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

namespace morvane::app {

namespace {

// Past this much of desktop pictures waiting, the page has lost them (see
// PendingDeliveries); the same bound a browser shell's stream has.
constexpr std::size_t kMaxPictureBacklog = 32u * 1024 * 1024;
// The GTK thread's time for handing over before it turns to input again.
constexpr auto kTurnSlice = std::chrono::milliseconds(8);

using Clock = MonotonicClock;

// The GTK thread's own processor time: what a bench reads stays the work
// done, however loaded the machine.
std::int64_t thread_cpu_ns() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void evaluate(WebKitWebView* view, std::string_view js) {
  webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
}

}  // namespace

// Shared with the event listener, which may still run on an emitting thread
// after the bridge has unsubscribed.
struct PageBridge::Queue {
  std::mutex m;
  WebKitWebView* view = nullptr;  // none once the bridge is gone
  PendingDeliveries pending{kMaxPictureBacklog};
  guint idle = 0;  // the GTK thread's turn to hand them over, when one is due
  // On the GTK thread: what a turn took and has not handed over yet, and an
  // event's script, its room kept.
  std::deque<Delivery> handing;
  std::string script;
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::int64_t> turns_ns{0}, view_ns{0};

  static std::shared_ptr<Queue>* turn_arg(const std::shared_ptr<Queue>& q) { return new std::shared_ptr<Queue>(q); }

  void add(const std::shared_ptr<Queue>& self, Delivery d) {
    std::lock_guard g(m);
    if (!view) return;
    pending.add(std::move(d));
    schedule(self);
  }

  // Under m.
  void schedule(const std::shared_ptr<Queue>& self) {
    if (idle) return;
    // One turn hands over what arrived before it runs, for a slice of time.
    idle = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto& q = *static_cast<std::shared_ptr<Queue>*>(data);
          q->drain(q);
          return G_SOURCE_REMOVE;
        },
        turn_arg(self), [](gpointer data) { delete static_cast<std::shared_ptr<Queue>*>(data); });
  }

  void drain(const std::shared_ptr<Queue>& self) {
    const auto start = Clock::now();
    const auto cpu_start = thread_cpu_ns();
    WebKitWebView* to = nullptr;
    {
      std::lock_guard g(m);
      idle = 0;
      for (Delivery& d : pending.take()) handing.push_back(std::move(d));
      to = view;
    }
    if (!to) return handing.clear();
    while (!handing.empty()) {
      Delivery d = std::move(handing.front());
      handing.pop_front();
      std::string_view js = d.script;
      if (d.payload) js = event_script(script, d.name, d.payload);
      const auto before = thread_cpu_ns();
      evaluate(to, js);
      view_ns.fetch_add(thread_cpu_ns() - before, std::memory_order_relaxed);
      d.payload.reset();  // its buffer may go back to the emitter now
      handed.fetch_add(1, std::memory_order_relaxed);
      // The rest waits for a turn of its own, so input and drawing come between.
      if (!handing.empty() && Clock::now() - start > kTurnSlice) {
        std::lock_guard g(m);
        schedule(self);
        break;
      }
    }
    if (script.capacity() > kMaxPictureBacklog) std::string().swap(script);  // one huge event keeps no room
    turns_ns.fetch_add(thread_cpu_ns() - cpu_start, std::memory_order_relaxed);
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
    queue_->handing.clear();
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

std::uint64_t PageBridge::dropped() const {
  std::lock_guard g(queue_->m);
  return queue_->pending.dropped();
}

std::chrono::nanoseconds PageBridge::turns_time() const {
  return std::chrono::nanoseconds(queue_->turns_ns.load(std::memory_order_relaxed));
}

std::chrono::nanoseconds PageBridge::view_time() const {
  return std::chrono::nanoseconds(queue_->view_ns.load(std::memory_order_relaxed));
}

}  // namespace morvane::app
