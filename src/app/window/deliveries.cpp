#include "app/window/deliveries.hpp"

#include <algorithm>
#include <utility>

#include "core/json/writer.hpp"

namespace morvane::app {

void PendingDeliveries::add(Delivery d) {
  if (d.payload) {
    const std::size_t size = d.payload->size();
    if (event_bytes_ + size > bound_ && event_bytes_ > 0) {
      auto events = std::count_if(items_.begin(), items_.end(), [](const Delivery& x) { return x.payload != nullptr; });
      std::erase_if(items_, [](const Delivery& x) { return x.payload != nullptr; });
      dropped_ += static_cast<std::uint64_t>(events);
      event_bytes_ = 0;
    }
    event_bytes_ += size;
  }
  items_.push_back(std::move(d));
}

std::deque<Delivery> PendingDeliveries::take() {
  event_bytes_ = 0;
  return std::exchange(items_, {});
}

void PendingDeliveries::clear() {
  items_.clear();
  event_bytes_ = 0;
}

void event_script(std::string& out, std::string_view name, std::string_view payload) {
  out.clear();
  out += "window.__morvane_event && window.__morvane_event(";
  json::escape_string(out, name);
  out += ',';
  // JSON is a literal of the page's script language (which takes U+2028 and
  // U+2029 inside strings, too).
  out += payload;
  out += ");";
}

}  // namespace morvane::app
