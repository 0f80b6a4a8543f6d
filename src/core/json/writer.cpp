#include "core/json/writer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json/error.hpp"

namespace morvane::json {

namespace {

// The bytes a text must escape: '"', '\\' and the control characters.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;

// The high bit of each byte of a word that needs an escape. Each term marks
// its bytes; a borrow runs only past a marked byte, so the lowest mark is
// exact.
inline std::uint64_t word_hits(std::uint64_t w) {
  const std::uint64_t ctl = (w - kOnes * 0x20) & ~w;
  const std::uint64_t quote = ((w ^ (kOnes * '"')) - kOnes) & ~(w ^ (kOnes * '"'));
  const std::uint64_t slash = ((w ^ (kOnes * '\\')) - kOnes) & ~(w ^ (kOnes * '\\'));
  return (ctl | quote | slash) & kHighs;
}
#if defined(__SSE2__)
// The same for sixteen bytes: 0xff for each that needs an escape. A byte at
// most 0x1f, unsigned, is its own minimum with 0x1f.
inline __m128i lane_hits(__m128i w) {
  const __m128i quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'), below = _mm_set1_epi8(0x1f);
  return _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(w, below), w),
                      _mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, slash)));
}
inline bool lanes_plain(__m128i w) { return _mm_movemask_epi8(lane_hits(w)) == 0; }
#else
inline bool word_escapes(std::uint64_t w) { return word_hits(w) != 0; }
#endif

// The first byte in [p, end) that needs an escape, or `end`. Texts are
// scanned sixteen or eight bytes at a time; the bytes of a short tail by the
// table.
[[gnu::always_inline]] inline const char* first_escaped(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i hit = lane_hits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (const int mask = _mm_movemask_epi8(hit)) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (const std::uint64_t hit = word_hits(w)) {
      if constexpr (std::endian::native == std::endian::little) return p + std::countr_zero(hit) / 8;
      break;
    }
    p += 8;
  }
  for (; p < end; ++p)
    if (kEscaped[static_cast<unsigned char>(*p)]) return p;
  return end;
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint32_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}


// The same for sixteen bytes or more: sixteen at a time, the last sixteen
// overlapping those before.
bool long_is_plain(const char* p, std::size_t n) {
  const char* last = p + n - 16;
  for (;; p += 16) {
    if (p > last) p = last;
#if defined(__SSE2__)
    if (!lanes_plain(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) return false;
#else
    if (word_escapes(load8(p)) || word_escapes(load8(p + 8))) return false;
#endif
    if (p == last) return true;
  }
}

// True when none of the bytes needs an escape. Most texts are short: they
// are read in words that may overlap or repeat bytes, never past their end.
[[gnu::always_inline]] inline bool is_plain(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  if (n >= 16) [[unlikely]]
    return long_is_plain(p, n);
  std::uint64_t a, b;
  if (n >= 8) {
    a = load8(p);
    b = load8(p + n - 8);
  } else if (n >= 4) {
    a = b = load4(p) | std::uint64_t{load4(p + n - 4)} << 32;
  } else if (n > 0) {
    const auto byte = [&](std::size_t i) { return std::uint64_t{static_cast<unsigned char>(p[i])}; };
    a = b = (byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16 | byte(0) << 24) * 0x0000000100000001ULL;
  } else {
    return true;
  }
#if defined(__SSE2__)
  return lanes_plain(_mm_set_epi64x(static_cast<long long>(b), static_cast<long long>(a)));
#else
  return !word_escapes(a) && !word_escapes(b);
#endif
}

// Copies a piece; the short ones most keys, values and separators are go by
// two overlapping moves instead of a call.
inline char* put(char* to, const char* from, std::size_t n) {
  if (n > 32) {
    std::memcpy(to, from, n);
  } else if (n > 16) {
    char a[16], b[16];
    std::memcpy(a, from, 16);
    std::memcpy(b, from + n - 16, 16);
    std::memcpy(to, a, 16);
    std::memcpy(to + n - 16, b, 16);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, from, 8);
    std::memcpy(&b, from + n - 8, 8);
    std::memcpy(to, &a, 8);
    std::memcpy(to + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, from, 4);
    std::memcpy(&b, from + n - 4, 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
  } else if (n > 0) {
    to[0] = from[0];
    to[n / 2] = from[n / 2];
    to[n - 1] = from[n - 1];
  }
  return to + n;
}
inline char* put(char* to, std::string_view s) { return put(to, s.data(), s.size()); }

// Appends at most `most` bytes in one step, written by `fill(at)`, which
// answers where they end: one check of the room for the whole piece.
template <class Fill>
inline void append_with(std::string& out, std::size_t most, Fill&& fill) {
  const std::size_t at = out.size();
  // The room offered may be larger than asked for: the length is ours.
  out.resize_and_overwrite(at + most,
                           [&](char* buf, std::size_t) { return static_cast<std::size_t>(fill(buf + at) - buf); });
}

// `head`, then the quoted `s`, then `tail`, when `s` needs no escape.
inline void append_quoted(std::string& out, std::string_view head, std::string_view s, std::string_view tail) {
  append_with(out, head.size() + s.size() + tail.size() + 2, [&](char* p) {
    p = put(p, head);
    *p++ = '"';
    p = put(p, s);
    *p++ = '"';
    return put(p, tail);
  });
}

void escape_slow(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* run = s.data();
  const char* end = s.data() + s.size();
  for (;;) {
    // The plain bytes up to the next escape go in one piece.
    const char* p = first_escaped(run, end);
    out.append(run, p);
    if (p == end) break;
    escape_byte(out, static_cast<unsigned char>(*p));
    run = p + 1;
  }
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

// The largest text of a whole number, sign included.
constexpr std::size_t kMaxDigits = 24;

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
  if (is_plain(s)) return append_quoted(out, {}, s, {});
  escape_slow(out, s);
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

[[gnu::always_inline]] inline std::string_view Writer::separator() {
  if (out_.size() >= flush_at_) [[unlikely]] {
    flush_(out_);
  }
  if (after_key_) {
    after_key_ = false;
    return {};
  }
  if (first_.empty()) return {};
  const bool first = std::exchange(first_.back(), 0) != 0;
  if (!pretty_) return first ? std::string_view() : std::string_view(",");
  const std::size_t n = first_.size() * 2;
  if (n <= 2 * kMaxFastIndent) [[likely]]
    return first ? std::string_view(kSpaces.text + 1, n + 1) : std::string_view(kSpaces.text, n + 2);
  deep_.assign(first ? "\n" : ",\n");
  deep_.append(n, ' ');
  return deep_;
}

[[gnu::always_inline]] inline bool Writer::comma() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  return !first_.empty() && !std::exchange(first_.back(), 0);
}

void Writer::null() {
  const std::string_view sep = separator();
  append_with(out_, sep.size() + 4, [&](char* p) { return put(put(p, sep), "null"); });
}

void Writer::boolean(bool b) {
  const std::string_view sep = separator();
  append_with(out_, sep.size() + 5, [&](char* p) { return put(put(p, sep), b ? "true" : "false"); });
}

void Writer::uint(std::uint64_t u) {
  if (quick()) {
    const bool due = comma();
    append_with(out_, 1 + kMaxDigits, [&](char* p) {
      *p = ',';
      p += due;
      return std::to_chars(p, p + kMaxDigits, u).ptr;
    });
    return;
  }
  const std::string_view sep = separator();
  append_with(out_, sep.size() + kMaxDigits,
              [&](char* p) {
                p = put(p, sep);
                return std::to_chars(p, p + kMaxDigits, u).ptr;
              });
}

void Writer::sint(std::int64_t i) {
  const std::string_view sep = separator();
  append_with(out_, sep.size() + kMaxDigits,
              [&](char* p) {
                p = put(p, sep);
                return std::to_chars(p, p + kMaxDigits, i).ptr;
              });
}

void Writer::real(double d) {
  out_ += separator();
  if (std::isfinite(d))
    append_f64(out_, d);
  else
    out_ += "null";
}

void Writer::string(std::string_view s) {
  const bool plain = is_plain(s);
  if (plain && quick()) {
    const bool due = comma();
    append_with(out_, s.size() + 3, [&](char* p) {
      *p = ',';  // overwritten when no comma is due
      p += due;
      *p++ = '"';
      p = put(p, s);
      *p++ = '"';
      return p;
    });
    return;
  }
  const std::string_view sep = separator();
  if (plain) return append_quoted(out_, sep, s, {});
  out_ += sep;
  escape_slow(out_, s);
}

void Writer::open(char c) {
  if (quick()) {
    const bool due = comma();
    append_with(out_, 2, [&](char* p) {
      *p = ',';
      p += due;
      *p++ = c;
      return p;
    });
    first_.push_back(1);
    return;
  }
  const std::string_view sep = separator();
  append_with(out_, sep.size() + 1, [&](char* p) {
    p = put(p, sep);
    *p++ = c;
    return p;
  });
  first_.push_back(1);
}

void Writer::close(char c) {
  const bool empty = first_.back() != 0;
  first_.pop_back();
  const std::size_t n = first_.size() * 2;
  if (!pretty_ || empty) {
    out_.push_back(c);
  } else if (n <= 2 * kMaxFastIndent) {
    append_with(out_, n + 2, [&](char* p) {
      p = put(p, kSpaces.text + 1, n + 1);
      *p++ = c;
      return p;
    });
  } else {
    out_.push_back('\n');
    out_.append(n, ' ');
    out_.push_back(c);
  }
}

void Writer::begin_object() { open('{'); }
void Writer::end_object() { close('}'); }
void Writer::begin_array() { open('['); }
void Writer::end_array() { close(']'); }

void Writer::key(std::string_view k) {
  if (is_plain(k)) return plain_key(k);
  out_ += separator();
  escape_slow(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::plain_key_string(std::string_view k, std::string_view s) {
  if (!quick() || !is_plain(s)) {
    plain_key(k);
    return string(s);
  }
  const bool due = comma();
  append_with(out_, k.size() + s.size() + 6, [&](char* p) {
    *p = ',';
    p += due;
    *p++ = '"';
    p = put(p, k);
    *p++ = '"';
    *p++ = ':';
    *p++ = '"';
    p = put(p, s);
    *p++ = '"';
    return p;
  });
}

void Writer::plain_key(std::string_view k) {
  if (quick()) {
    const bool due = comma();
    append_with(out_, k.size() + 4, [&](char* p) {
      *p = ',';
      p += due;
      *p++ = '"';
      p = put(p, k);
      *p++ = '"';
      *p++ = ':';
      return p;
    });
    after_key_ = true;
    return;
  }
  append_quoted(out_, separator(), k, pretty_ ? std::string_view(": ") : std::string_view(":"));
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
