#include "app/window/deliveries.hpp"

#include <utility>

#include "core/json/writer.hpp"

namespace morvane::app {

namespace {

bool is_picture(const Delivery& d) {
  namespace names = state::event_names;
  return d.payload && (d.name == names::rdp_frame || d.name == names::vnc_frame || d.name == names::vnc_copy);
}

}  // namespace

void PendingDeliveries::add(Delivery d) {
  if (is_picture(d)) {
    const std::size_t size = d.payload->size();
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
