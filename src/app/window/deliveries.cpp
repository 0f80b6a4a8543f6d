#include "app/window/deliveries.hpp"

#include <utility>

namespace morvane::app {

namespace {

bool is_picture(const Delivery& d) { return d.payload && state::is_desktop_picture(d.name); }

}  // namespace

void PendingDeliveries::add(Delivery d) {
  if (is_picture(d)) {
    const std::size_t size = d.payload.size();
    if (picture_bytes_ + size > bound_ && picture_bytes_ > 0) {
      dropped_ += static_cast<std::uint64_t>(std::erase_if(items_, is_picture));
      picture_bytes_ = 0;
    }
    picture_bytes_ += size;
  }
  items_.push_back(std::move(d));
}

std::deque<Delivery> PendingDeliveries::take() {
  picture_bytes_ = 0;
  return std::exchange(items_, {});
}

void PendingDeliveries::clear() {
  items_.clear();
  picture_bytes_ = 0;
}

std::string_view event_script(std::string& out, std::string_view name, const state::EventSink::Payload& payload) {
  out.clear();
  state::page_call_head(out, name);
  // Laid out for this event's call already: the bytes around the payload are
  // the call's own, for this name.
  if (payload.before() == out && payload.after() == state::page_call_tail) return *payload.buffer();
  out += payload.text();
  out += state::page_call_tail;
  return out;
}

}  // namespace morvane::app
