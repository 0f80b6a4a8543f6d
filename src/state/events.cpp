/*
 * Delivers named JSON payloads to listeners on the emitting thread and builds the large payload
 * texts in place. A frame goes from next(), which gives a buffer holding the page call's head,
 * through desktop_frame_json, which appends the record, to current(), which closes the call, and
 * then to emit_shared. The payload is a view into that shared buffer, so page and listeners read
 * the same bytes. When the last holder lets go, the buffer returns to a pool. Terminal output
 * takes another path: one pass repairs its UTF-8 and escapes it for JSON.
 */
#include "state/events.hpp"

#include <charconv>
#include <cstring>
#include <utility>

#include "core/base64.hpp"
#include "core/json/writer.hpp"

namespace morvane::state {

EventText::EventText(std::shared_ptr<const std::string> text) : buffer_(std::move(text)) {
  if (buffer_) text_ = *buffer_;
}

EventText::EventText(std::shared_ptr<const std::string> buffer, std::size_t begin, std::size_t size)
    : buffer_(std::move(buffer)) {
  // A begin past the buffer's end throws std::out_of_range, while a size that is too long is cut
  // at the end.
  if (buffer_) text_ = std::string_view(*buffer_).substr(begin, size);
}

std::string_view EventText::before() const {
  if (!buffer_) return {};
  // The offset is a pointer difference, so text_ must point into buffer_; both constructors and
  // reset() keep the two in step.
  return std::string_view(*buffer_).substr(0, static_cast<std::size_t>(text_.data() - buffer_->data()));
}

std::string_view EventText::after() const {
  if (!buffer_) return {};
  return std::string_view(*buffer_).substr(static_cast<std::size_t>(text_.data() - buffer_->data()) + text_.size());
}

void EventText::reset() {
  buffer_.reset();
  text_ = {};
}

void page_call_head(std::string& out, std::string_view name) {
  // The test before the call makes the script do nothing while the page has not defined its
  // handler.
  out += "window.__morvane_event && window.__morvane_event(";
  json::escape_string(out, name);
  out += ',';
}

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

// An emit that has already copied the list can still call this listener after unsubscribe returns.
// An unknown handle removes nothing.
void EventSink::unsubscribe(int handle) {
  std::lock_guard g(mutex_);
  std::erase_if(listeners_, [&](const Entry& e) { return e.handle == handle; });
}

Status EventSink::emit_json(std::string_view name, const std::string& payload) {
  return deliver(name, payload, nullptr);
}

Status EventSink::emit_json(std::string_view name, std::string&& payload) {
  auto shared = std::make_shared<const std::string>(std::move(payload));
  // Bound before the move below: the string itself stays where it is on the heap, and deliver's
  // parameter keeps it alive.
  const std::string& text = *shared;
  return deliver(name, text, std::move(shared));
}

Status EventSink::emit_shared(std::string_view name, Payload payload) {
  // deliver reads a null payload as "no shared copy made yet", so an absent one becomes a real
  // empty text here.
  if (!payload) payload = std::make_shared<const std::string>();
  const std::string_view text = payload.text();
  return deliver(name, text, std::move(payload));
}

Status EventSink::deliver(std::string_view name, std::string_view text, Payload shared) {
  // The whole name is checked before any listener runs, so a refused event reaches nobody. An
  // empty name passes.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  }
  // Listeners run on a copy with the mutex released, so one may subscribe, unsubscribe or emit
  // from its callback without deadlock.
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

PayloadBuffers::PayloadBuffers(std::string_view event_name) : pool_(std::make_shared<Pool>()) {
  page_call_head(head_, event_name);
}

std::string& PayloadBuffers::next() {
  // Must come before the lock below: if this is the last hold, the deleter runs here and takes the
  // same mutex. The buffer is then back in the pool and can be picked up at once.
  current_.reset();
  if (!writing_) {
    std::lock_guard g(pool_->m);
    if (!pool_->free.empty()) {
      writing_ = std::move(pool_->free.back());
      pool_->free.pop_back();
    }
  }
  if (!writing_) writing_ = std::make_unique<std::string>();
  // Overwrites whatever the buffer held but keeps its capacity, which is what reuse saves.
  writing_->assign(head_);
  return *writing_;
}

EventSink::Payload PayloadBuffers::current() {
  if (!current_) {
    if (!writing_) next();
    // Measured before the tail goes on, so the payload spans from the head's end to here and
    // excludes both wrappers.
    const std::size_t end = writing_->size();
    // Within the room the payload's writer left, so the text is not moved.
    writing_->append(page_call_tail);
    auto text = std::shared_ptr<const std::string>(writing_.release(), [pool = pool_](const std::string* text) {
      // Declared before the lock, so it is destroyed after the unlock and a surplus buffer is
      // freed outside the mutex. The captured pool pointer keeps the pool alive until then.
      std::unique_ptr<std::string> back(const_cast<std::string*>(text));
      std::lock_guard g(pool->m);
      if (pool->free.size() < Pool::kKept) pool->free.push_back(std::move(back));
      // else it is freed with `back`
    });
    current_ = EventText(std::move(text), head_.size(), end - head_.size());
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
  // Bounds for the second byte alone. The narrowed cases refuse overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 1;
  else if (c == 0xE0) { n = 2; lo = 0xA0; }
  else if (c >= 0xE1 && c <= 0xEC) n = 2;
  else if (c == 0xED) { n = 2; hi = 0x9F; }
  else if (c >= 0xEE && c <= 0xEF) n = 2;
  else if (c == 0xF0) { n = 3; lo = 0x90; }
  else if (c >= 0xF1 && c <= 0xF3) n = 3;
  else if (c == 0xF4) { n = 3; hi = 0x8F; }
  // A stray continuation byte, C0, C1 or F5 and above: one byte is replaced.
  if (n == 0) return -1;
  for (int k = 1; k <= n; ++k) {
    // Input that ends mid-sequence: E2 82 at the end gives -2, one U+FFFD for both bytes. No state
    // passes between calls, so a character split over two calls is broken in both.
    if (p + k >= end) return -k;
    unsigned char b = p[k];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The offending byte is not consumed: E2 41 gives -1, and the 41 is then read as "A".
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
  // n is negative here, so this moves forward past the broken prefix.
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
      // Copied through memcpy because p may be unaligned.
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      std::uint64_t ctl = (w - ones * 0x20) & ~w;
      // A byte equal to the quote becomes 0 after the XOR, and subtracting 1 sets its high bit;
      // 0x41 becomes 0x63, then 0x62, and stays clear. A borrow can flag a neighbour of a real
      // hit, which is harmless: the flags are tested as a whole, and the byte steps below decide.
      std::uint64_t quote = ((w ^ (ones * '"')) - ones) & ~(w ^ (ones * '"'));
      std::uint64_t slash = ((w ^ (ones * '\\')) - ones) & ~(w ^ (ones * '\\'));
      if ((ctl | quote | slash | w) & highs) break;
      p += 8;
    }
    // The fast loop can land exactly on the end, for instance after 16 plain bytes, and *p would
    // then read past the input.
    if (p >= end) break;
    unsigned char c = *p;
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    // The pending plain run goes out first to keep the order; run must then restart after the
    // replaced byte or sequence, or it would be written twice.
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
  // to_chars writes no terminator, so the end comes from r.ptr.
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

bool is_desktop_picture(std::string_view name) {
  namespace names = event_names;
  return name == names::rdp_frame || name == names::vnc_frame || name == names::vnc_copy;
}

std::string terminal_data_json(std::string_view session_id, std::string_view bytes, std::uint64_t from,
                               std::uint64_t to) {
  std::string out;
  // The 80 covers 40 bytes of fixed text, the id's quotes included, and two numbers of up to 20
  // digits.
  out.reserve(session_id.size() + bytes.size() + bytes.size() / 16 + 80);
  out += "{\"sessionId\":";
  json::escape_string(out, session_id);
  out += ",\"data\":\"";
  append_lossy_escaped(out, bytes);
  out += "\",\"from\":";
  // The offsets are written as given and count raw bytes, so they need not match the length of
  // data: a lone FF counts one but becomes a three-byte U+FFFD.
  out += std::to_string(from);
  out += ",\"to\":";
  out += std::to_string(to);
  out += '}';
  return out;
}

std::string desktop_frame_json(std::string_view session_id, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                               std::uint16_t h, std::string_view rgba) {
  std::string out;
  desktop_frame_json(out, session_id, x, y, w, h, rgba);
  return out;
}

namespace {

// The record's text around its data, which `data(at)` writes at `at` (`size`
// bytes).
template <class Write>
void frame_json(std::string& out, std::string_view session_id, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                std::uint16_t h, std::size_t size, Write data) {
  // Counts what out already holds, such as the page call's head.
  out.reserve(out.size() + session_id.size() + size + 64);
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
  const std::size_t at = out.size();
  // Grows the string without zeroing the new part first, so data must fill all `size` bytes. The
  // address is taken inside the callback because growing may move the buffer.
  out.resize_and_overwrite(at + size, [&](char* buf, std::size_t) {
    data(buf + at);
    return at + size;
  });
  out += "\"}";
}

}  // namespace

void desktop_frame_json(std::string& out, std::string_view session_id, std::uint16_t x, std::uint16_t y,
                        std::uint16_t w, std::uint16_t h, std::string_view rgba) {
  // The encoded length follows rgba.size(), not w and h, so the caller must pass w*h*4 bytes for
  // the record to agree with itself.
  frame_json(out, session_id, x, y, w, h, base64_length(rgba.size()), [&](char* at) {
    base64_write(at, reinterpret_cast<const unsigned char*>(rgba.data()), rgba.size());
  });
}

void desktop_frame_json(std::string& out, std::string_view session_id, std::uint16_t x, std::uint16_t y,
                        std::uint16_t w, std::uint16_t h, const std::uint8_t* first_row, std::size_t stride) {
  // Widened before multiplying, as row * h can pass 32 bits. With w = 2 and h = 3, row is 8 and 24
  // bytes become 32 base64 characters, whatever the stride.
  const std::size_t row = std::size_t{w} * 4;
  frame_json(out, session_id, x, y, w, h, base64_length(row * h),
             [&](char* at) { base64_write_rows(at, first_row, row, stride, h); });
}

}  // namespace morvane::state
