#include "core/json/writer.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <cstring>
#include <cmath>

#include "core/json/error.hpp"

namespace morvane::json {

namespace {

// True when none of the bytes needs an escape: no '"', no '\\', no control.
bool is_plain(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    std::uint64_t ctl = (w - ones * 0x20) & ~w;
    std::uint64_t quote = ((w ^ (ones * '"')) - ones) & ~(w ^ (ones * '"'));
    std::uint64_t slash = ((w ^ (ones * '\\')) - ones) & ~(w ^ (ones * '\\'));
    if ((ctl | quote | slash) & highs) return false;
    p += 8;
  }
  for (; p < end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return true;
}

// Appends `head`, then `s`, then `tail` in one step: no byte written twice and
// one size check rather than one per piece.
void append3(std::string& out, char head, std::string_view s, std::string_view tail) {
  std::size_t at = out.size();
  std::size_t size = at + 1 + s.size() + tail.size();
  // The room offered may be larger than asked for: the length is ours.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    buf[at] = head;
    std::memcpy(buf + at + 1, s.data(), s.size());
    std::memcpy(buf + at + 1 + s.size(), tail.data(), tail.size());
    return size;
  });
}

void escape_slow(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* run = s.data();
  const char* end = s.data() + s.size();
  const char* p = run;
  for (;;) {
    // Eight bytes at a time while none needs an escape.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
      std::uint64_t ctl = (w - ones * 0x20) & ~w;
      std::uint64_t quote = ((w ^ (ones * '"')) - ones) & ~(w ^ (ones * '"'));
      std::uint64_t slash = ((w ^ (ones * '\\')) - ones) & ~(w ^ (ones * '\\'));
      if ((ctl | quote | slash) & highs) break;
      p += 8;
    }
    if (p >= end) break;
    unsigned char c = static_cast<unsigned char>(*p++);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(run, p - 1);
    run = p;
    escape_byte(out, c);
  }
  out.append(run, end);
  out.push_back('"');
}

// A separator, a line break and the indentation of up to 64 levels.
constexpr std::size_t kMaxFastIndent = 64;
struct Spaces {
  char text[2 + 2 * kMaxFastIndent];
  constexpr Spaces() : text() {
    text[0] = ',';
    text[1] = '\n';
    for (std::size_t i = 2; i < sizeof text; ++i) text[i] = ' ';
  }
};
constexpr Spaces kSpaces;

}  // namespace

void escape_byte(std::string& out, unsigned char c) {
  static constexpr char hex[] = "0123456789abcdef";
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
}

void escape_string(std::string& out, std::string_view s) {
  // Most texts need no escape at all: one copy.
  if (is_plain(s)) return append3(out, '"', s, "\"");
  escape_slow(out, s);
}

void Writer::indent() {
  std::size_t n = first_.size() * 2;
  if (n <= 2 * kMaxFastIndent) {
    out_.append(kSpaces.text + 1, n + 1);
  } else {
    out_.push_back('\n');
    out_.append(n, ' ');
  }
}

void Writer::flush_every(std::size_t chunk, std::function<void(std::string&)> flush) {
  flush_ = std::move(flush);
  flush_at_ = chunk;
}

void Writer::split_arrays(unsigned threads, std::size_t min_elements) {
  threads_ = threads;
  split_min_ = min_elements;
}

void Writer::array_in_parallel(std::size_t n,
                               const std::function<void(Writer&, std::size_t, std::size_t)>& each) {
  begin_array();
  // Ranges of a few dozen records: their texts stay below the size that the
  // allocator maps afresh (and the system zeroes) for every block, and they
  // share out evenly between the threads.
  constexpr std::size_t per = 64;
  const std::size_t ranges = (n + per - 1) / per;
  struct Range {
    std::string text;
    bool done = false;
  };
  std::vector<Range> made(ranges);
  std::mutex m;
  std::condition_variable finished;
  std::atomic<std::size_t> next{0};
  std::exception_ptr fault;
  // A range's text is what this writer would write for its elements: the
  // same depth, and a separator before the first unless it opens the array.
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < ranges;) {
      // Written in a string of this thread's own: the ranges' slots sit side
      // by side, and threads growing neighbours would share cache lines.
      std::string text;
      try {
        Writer sub(text, pretty_ ? Layout::pretty : Layout::compact);
        sub.first_ = first_;
        sub.first_.back() = i == 0;
        each(sub, i * per, std::min(n, (i + 1) * per));
      } catch (...) {
        std::lock_guard g(m);
        if (!fault) fault = std::current_exception();
      }
      std::lock_guard g(m);
      made[i].text = std::move(text);
      made[i].done = true;
      finished.notify_all();
    }
  };
  {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads_ && t < ranges; ++t) helpers.emplace_back(work);
    // This thread joins in, then hands the texts on in order as they are done.
    work();
    for (std::size_t i = 0; i < ranges; ++i) {
      {
        std::unique_lock g(m);
        finished.wait(g, [&] { return made[i].done; });
        if (fault) break;
      }
      out_ += made[i].text;
      std::string().swap(made[i].text);
      if (out_.size() >= flush_at_) flush_(out_);
    }
  }
  if (fault) std::rethrow_exception(fault);
  if (n > 0) first_.back() = 0;
  end_array();
}

Writer Writer::element_writer(std::string& out) const {
  Writer w(out, pretty_ ? Layout::pretty : Layout::compact);
  w.first_ = first_;
  w.first_.back() = 0;
  return w;
}

void Writer::send_elements(std::span<const std::string_view> texts,
                           const std::function<void(std::span<const std::string_view>)>& send) {
  if (texts.empty()) return;
  std::vector<std::string_view> pieces;
  pieces.reserve(texts.size() + 1);
  pieces.push_back(out_);
  // The first element of an array has the line break before it but no comma.
  const bool opens = first_.back() != 0;
  for (std::size_t i = 0; i < texts.size(); ++i) pieces.push_back(i == 0 && opens ? texts[i].substr(1) : texts[i]);
  first_.back() = 0;
  send(pieces);
  out_.clear();
}

void Writer::element() {
  if (out_.size() >= flush_at_) [[unlikely]] {
    flush_(out_);
  }
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (first_.back()) {
    first_.back() = 0;
    if (pretty_) indent();
    return;
  }
  std::size_t n = first_.size() * 2;
  if (pretty_ && n <= 2 * kMaxFastIndent) {
    out_.append(kSpaces.text, n + 2);  // the comma, the line break, the indent
    return;
  }
  out_.push_back(',');
  if (pretty_) indent();
}

void Writer::null() {
  element();
  out_ += "null";
}

void Writer::boolean(bool b) {
  element();
  out_ += b ? "true" : "false";
}

void Writer::uint(std::uint64_t u) {
  element();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::sint(std::int64_t i) {
  element();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::real(double d) {
  element();
  if (std::isfinite(d))
    append_f64(out_, d);
  else
    out_ += "null";
}

void Writer::string(std::string_view s) {
  element();
  escape_string(out_, s);
}

void Writer::open(char c) {
  element();
  out_.push_back(c);
  first_.push_back(1);
}

void Writer::close(char c) {
  bool empty = first_.back() != 0;
  first_.pop_back();
  if (pretty_ && !empty) indent();
  out_.push_back(c);
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  element();
  if (is_plain(k)) {
    append3(out_, '"', k, pretty_ ? std::string_view("\": ") : std::string_view("\":"));
  } else {
    escape_slow(out_, k);
    out_ += pretty_ ? ": " : ":";
  }
  after_key_ = true;
}

void Writer::value(const Value& v) {
  switch (v.type()) {
    case Value::Type::null: null(); break;
    case Value::Type::boolean: boolean(v.as_bool()); break;
    case Value::Type::uint: uint(v.as_uint()); break;
    case Value::Type::sint: sint(v.as_sint()); break;
    case Value::Type::real: real(v.as_real()); break;
    case Value::Type::string: string(v.as_string()); break;
    case Value::Type::array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      end_array();
      break;
    case Value::Type::object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string write(const Value& v, Layout layout) {
  std::string out;
  Writer w(out, layout);
  w.value(v);
  return out;
}

}  // namespace morvane::json
