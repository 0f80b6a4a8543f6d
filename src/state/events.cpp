#include "state/events.hpp"

#include <charconv>
#include <cstring>

#include "core/base64.hpp"
#include "core/json/writer.hpp"

namespace morvane::state {

int EventSink::subscribe(Listener listener) {
  std::lock_guard g(mutex_);
  listeners_.push_back({next_, std::move(listener), {}});
  return next_++;
}

int EventSink::subscribe_shared(SharedListener listener) {
  std::lock_guard g(mutex_);
  listeners_.push_back({next_, {}, std::move(listener)});
  return next_++;
}

void EventSink::unsubscribe(int handle) {
  std::lock_guard g(mutex_);
  std::erase_if(listeners_, [&](const Entry& e) { return e.handle == handle; });
}

Status EventSink::emit_json(std::string_view name, const std::string& payload) {
  return deliver(name, payload, nullptr);
}

Status EventSink::emit_json(std::string_view name, std::string&& payload) {
  auto shared = std::make_shared<const std::string>(std::move(payload));
  const std::string& text = *shared;
  return deliver(name, text, std::move(shared));
}

Status EventSink::emit_shared(std::string_view name, Payload payload) {
  if (!payload) payload = std::make_shared<const std::string>();
  const std::string& text = *payload;
  return deliver(name, text, std::move(payload));
}

Status EventSink::deliver(std::string_view name, const std::string& text, Payload shared) {
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  std::vector<Entry> copy;
  {
    std::lock_guard g(mutex_);
    copy = listeners_;
  }
  std::string n(name);
  for (const auto& e : copy) {
    if (e.plain) {
      e.plain(n, text);
    } else {
      // Made once for every listener that keeps it, and only when one does.
      if (!shared) shared = std::make_shared<const std::string>(text);
      e.shared(n, shared);
    }
  }
  return {};
}

// Kept apart from the emitter: the last listener to let a buffer go may do
// so on any thread, after the emitter is gone.
struct PayloadBuffers::Pool {
  // Enough for the frames a reader that keeps up has in flight.
  static constexpr std::size_t kKept = 3;
  std::mutex m;
  std::vector<std::unique_ptr<std::string>> free;
};

PayloadBuffers::PayloadBuffers() : pool_(std::make_shared<Pool>()) {}

std::string& PayloadBuffers::next() {
  current_.reset();
  if (writing_) return *writing_;  // not emitted yet
  {
    std::lock_guard g(pool_->m);
    if (!pool_->free.empty()) {
      writing_ = std::move(pool_->free.back());
      pool_->free.pop_back();
    }
  }
  if (!writing_) writing_ = std::make_unique<std::string>();
  return *writing_;
}

EventSink::Payload PayloadBuffers::current() {
  if (!current_) {
    if (!writing_) writing_ = std::make_unique<std::string>();
    current_ = std::shared_ptr<const std::string>(writing_.release(), [pool = pool_](const std::string* text) {
      std::unique_ptr<std::string> back(const_cast<std::string*>(text));
      std::lock_guard g(pool->m);
      if (pool->free.size() < Pool::kKept) pool->free.push_back(std::move(back));
      // else it is freed with `back`
    });
  }
  return current_;
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// The length of the valid sequence that starts at p (a byte of 0x80 or
// more), or minus the length of the broken prefix that one U+FFFD replaces.
int utf8_sequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = *p;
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
  if (n == 0) return -1;
  for (int k = 1; k <= n; ++k) {
    if (p + k >= end) return -k;
    unsigned char b = p[k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return -k;
  }
  return n + 1;
}

// Appends the sequence at p (a byte of 0x80 or more), or U+FFFD for its broken
// prefix; returns where the next one starts.
const unsigned char* append_sequence(std::string& out, const unsigned char* p, const unsigned char* end) {
  int n = utf8_sequence(p, end);
  if (n > 0) {
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    return p + n;
  }
  out += kReplacement;
  return p - n;
}

}  // namespace

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    p = append_sequence(out, p, end);
  }
  return out;
}

namespace {

// lossy_utf8(bytes) with the JSON writer's escapes, in one pass: runs that
// need neither are copied eight bytes at a time.
void append_lossy_escaped(std::string& out, std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  const auto* run = p;
  auto flush_run = [&](const unsigned char* upto) {
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(upto - run));
  };
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      std::uint64_t ctl = (w - ones * 0x20) & ~w;
      std::uint64_t quote = ((w ^ (ones * '"')) - ones) & ~(w ^ (ones * '"'));
      std::uint64_t slash = ((w ^ (ones * '\\')) - ones) & ~(w ^ (ones * '\\'));
      if ((ctl | quote | slash | w) & highs) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    flush_run(p);
    if (c >= 0x80) {
      p = append_sequence(out, p, end);
      run = p;
      continue;
    }
    json::escape_byte(out, c);
    run = ++p;
  }
  flush_run(end);
}

void append_uint(std::string& out, unsigned v) {
  char buf[12];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

std::string session_data_json(std::string_view session_id, std::string_view bytes) {
  std::string out;
  // Room for a few escapes; more only grow the buffer once.
  out.reserve(session_id.size() + bytes.size() + bytes.size() / 16 + 32);
  out += "{\"sessionId\":";
  json::escape_string(out, session_id);
  out += ",\"data\":\"";
  append_lossy_escaped(out, bytes);
  out += "\"}";
  return out;
}

std::string desktop_frame_json(std::string_view session_id, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                               std::uint16_t h, std::string_view rgba) {
  std::string out;
  desktop_frame_json(out, session_id, x, y, w, h, rgba);
  return out;
}

void desktop_frame_json(std::string& out, std::string_view session_id, std::uint16_t x, std::uint16_t y,
                        std::uint16_t w, std::uint16_t h, std::string_view rgba) {
  out.clear();
  out.reserve(session_id.size() + base64_length(rgba.size()) + 64);
  out += "{\"sessionId\":";
  json::escape_string(out, session_id);
  out += ",\"x\":";
  append_uint(out, x);
  out += ",\"y\":";
  append_uint(out, y);
  out += ",\"w\":";
  append_uint(out, w);
  out += ",\"h\":";
  append_uint(out, h);
  out += ",\"data\":\"";
  base64_append(out, rgba);
  out += "\"}";
}

}  // namespace morvane::state
