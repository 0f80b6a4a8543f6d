#include "state/events.hpp"

namespace morvane::state {

int EventSink::subscribe(Listener listener) {
  std::lock_guard g(mutex_);
  listeners_.emplace_back(next_, std::move(listener));
  return next_++;
}

void EventSink::unsubscribe(int handle) {
  std::lock_guard g(mutex_);
  std::erase_if(listeners_, [&](const auto& p) { return p.first == handle; });
}

Status EventSink::emit_json(std::string_view name, std::string payload) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  std::vector<Listener> copy;
  {
    std::lock_guard g(mutex_);
    for (const auto& [h, l] : listeners_) copy.push_back(l);
  }
  std::string n(name);
  for (const auto& l : copy) l(n, payload);
  return {};
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++p;
      continue;
    }
    int n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 1;
    else if (c == 0xE0) { n = 2; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 2;
    else if (c == 0xED) { n = 2; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 2;
    else if (c == 0xF0) { n = 3; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 3;
    else if (c == 0xF4) { n = 3; hi = 0x8F; }
    if (n == 0) {
      out += kReplacement;
      ++p;
      continue;
    }
    // The longest valid prefix of a broken sequence becomes one replacement.
    int k = 1;
    bool ok = true;
    for (; k <= n; ++k) {
      if (p + k >= end) { ok = false; break; }
      unsigned char b = p[k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) { ok = false; break; }
    }
    if (ok) {
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n + 1));
      p += n + 1;
    } else {
      out += kReplacement;
      p += k;
    }
  }
  return out;
}

}  // namespace morvane::state
