#include "logs/scan.hpp"

#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"

namespace morvane::logs::scan {

namespace {

// Bytes a string may hold as they are: the JSON reader's own rule.
struct PlainBytes {
  bool plain[256];
  constexpr PlainBytes() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlainBytes;

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The first byte from `p` that a string cannot hold as it is: a quote, a
// backslash or a control character.
const char* next_unplain(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));  // unsigned v <= 0x1F
    if (int mask = _mm_movemask_epi8(hit)) return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  while (p < end && kPlainBytes.plain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

bool valid_utf8_line(std::string_view s) {
  const char* p = s.data();
  const char* e = p + s.size();
  // Event lines are mostly ASCII: eight bytes at a time until the first that is not.
  while (e - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    if (w & 0x8080808080808080ull) break;
    p += 8;
  }
  return is_valid_utf8(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(e));
}

// The quick reading: the line form the writer writes, with nothing in it
// that the event reader could read otherwise. Anything else is left to the
// event reader, so a line is never judged differently from it.
class Quick {
 public:
  explicit Quick(std::string_view line) : p_(line.data()), end_(line.data() + line.size()) {}

  bool read(Line& out) {
    std::string_view id, severity;
    bool escaped = false;
    if (!literal(R"({"id":)") || !string(id, escaped)) return false;
    if (!literal(R"(,"ts":)") || !string(out.ts, escaped) || escaped) return false;
    if (!literal(R"(,"category":)") || !string(out.category, escaped) || escaped) return false;
    if (!literal(R"(,"severity":)") || !string(severity, escaped) || escaped) return false;
    if (!literal(R"(,"title":)") || !string(out.title, escaped)) return false;
    out.plain = !escaped;
    if (!literal(R"(,"body":)") || !string(out.body, escaped)) return false;
    out.plain = out.plain && !escaped;
    out.rank = model::severity_rank(severity);
    out.server.reset();
    out.user.reset();
    if (literal("}")) return p_ == end_;
    if (!literal(R"(,"meta":{)")) return false;
    bool seen_server = false, seen_user = false;
    if (!literal("}")) {
      for (;;) {
        std::string_view key;
        if (!string(key, escaped) || escaped || !literal(":")) return false;
        bool is_server = key == "serverId", is_user = key == "user";
        if (is_server || is_user) {
          // A repeated key keeps its last value: left to the event reader.
          bool& seen = is_server ? seen_server : seen_user;
          if (seen) return false;
          seen = true;
          if (p_ < end_ && *p_ == '"') {
            std::string_view v;
            if (!string(v, escaped) || escaped) return false;
            (is_server ? out.server : out.user) = v;
          } else if (!value(1)) {
            return false;
          }
        } else if (!value(1)) {
          return false;
        }
        if (literal("}")) break;
        if (!literal(",")) return false;
      }
    }
    return literal("}") && p_ == end_;
  }

 private:
  template <std::size_t N>
  bool literal(const char (&s)[N]) {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, s, n) != 0) return false;
    p_ += n;
    return true;
  }

  bool string(std::string_view& raw, bool& escaped) {
    if (p_ >= end_ || *p_ != '"') return false;
    const char* start = ++p_;
    escaped = false;
    for (;;) {
      p_ = next_unplain(p_, end_);
      if (p_ >= end_) return false;
      if (*p_ == '"') {
        raw = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (*p_ != '\\' || end_ - p_ < 2) return false;
      escaped = true;
      char e = p_[1];
      if (e == 'u') {
        if (end_ - p_ < 6) return false;
        unsigned v = 0;
        for (int k = 2; k < 6; ++k) {
          int h = hex_digit(static_cast<unsigned char>(p_[k]));
          if (h < 0) return false;
          v = (v << 4) | static_cast<unsigned>(h);
        }
        if (v >= 0xD800 && v <= 0xDFFF) return false;  // surrogates: the reader's to judge
        p_ += 6;
      } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p_ += 2;
      } else {
        return false;
      }
    }
  }

  // A number the reader surely takes: no exponent and few digits.
  bool number() {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      const char* digits = p_;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
      if (p_ == digits) return false;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E' || (*p_ >= '0' && *p_ <= '9'))) return false;
    return p_ - start <= 30;
  }

  bool value(int depth) {
    if (p_ >= end_ || depth > 32) return false;
    bool escaped;
    std::string_view s;
    switch (*p_) {
      case '"': return string(s, escaped);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      case '[':
        ++p_;
        if (literal("]")) return true;
        for (;;) {
          if (!value(depth + 1)) return false;
          if (literal("]")) return true;
          if (!literal(",")) return false;
        }
      case '{':
        ++p_;
        if (literal("}")) return true;
        for (;;) {
          if (!string(s, escaped) || !literal(":") || !value(depth + 1)) return false;
          if (literal("}")) return true;
          if (!literal(",")) return false;
        }
      default: return number();
    }
  }

  const char* p_;
  const char* end_;
};

const std::string* meta_text(const model::AppEvent& e, std::string_view key) {
  if (!e.meta) return nullptr;
  auto it = e.meta->find(key);
  return it != e.meta->end() && it->second.is_string() ? &it->second.as_string() : nullptr;
}

}  // namespace

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool LineReader::read(std::string_view line, Line& out) {
  decoded_.reset();
  line = strip_cr(line);
  // One bad line hides only itself, whatever bytes it holds.
  if (line.empty() || !valid_utf8_line(line)) return false;
  if (Quick(line).read(out)) return true;
  auto e = json::from_text<model::AppEvent>(line);
  if (!e) return false;
  decoded_ = std::move(*e);
  out.ts = decoded_->ts;
  out.category = decoded_->category;
  out.title = decoded_->title;
  out.body = decoded_->body;
  out.rank = model::severity_rank(decoded_->severity);
  out.plain = true;
  out.server.reset();
  out.user.reset();
  if (auto s = meta_text(*decoded_, "serverId")) out.server = *s;
  if (auto u = meta_text(*decoded_, "user")) out.user = *u;
  return true;
}

model::AppEvent LineReader::event(std::string_view line) {
  if (decoded_) return *decoded_;
  return json::from_text<model::AppEvent>(strip_cr(line)).value_or(model::AppEvent{});
}

std::pair<std::string_view, std::string_view> LineReader::texts(std::string_view line) {
  if (!decoded_) decoded_ = json::from_text<model::AppEvent>(strip_cr(line)).value_or(model::AppEvent{});
  return {decoded_->title, decoded_->body};
}

namespace {
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

Candidates::Candidates(std::string_view text, std::string_view folded_term) : text_(text), term_(folded_term) {
  // Horspool's skip table over folded bytes.
  skip_.fill(term_.size());
  for (std::size_t i = 0; i + 1 < term_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(term_[i]);
    skip_[c] = term_.size() - 1 - i;
    if (c >= 'a' && c <= 'z') skip_[c - 'a' + 'A'] = skip_[c];
  }
  term_at_ = next_term(0);
  special_at_ = next_special(0);
}

bool Candidates::line(std::size_t begin, std::size_t end) {
  if (term_at_ < begin) term_at_ = next_term(begin);
  if (term_at_ < end) return true;
  if (special_at_ < begin) special_at_ = next_special(begin);
  return special_at_ < end;
}

std::size_t Candidates::next_term(std::size_t from) const {
  const std::size_t m = term_.size();
  for (std::size_t i = from; i + m <= text_.size();) {
    std::size_t k = m;
    while (k > 0 && fold_ascii(text_[i + k - 1]) == term_[k - 1]) --k;
    if (k == 0) return i;
    i += skip_[static_cast<unsigned char>(text_[i + m - 1])];
  }
  return text_.size();
}

std::size_t Candidates::next_special(std::size_t from) const {
  std::size_t i = from;
#ifdef __SSE2__
  const __m128i backslash = _mm_set1_epi8('\\');
  for (; i + 16 <= text_.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text_.data() + i));
    int mask = _mm_movemask_epi8(_mm_or_si128(v, _mm_cmpeq_epi8(v, backslash)));  // high bit: >= 0x80 or '\\'
    if (mask) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < text_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c >= 0x80 || c == '\\') return i;
  }
  return text_.size();
}

namespace {
constexpr std::size_t kBlock = 128 << 10;  // stays in the cache between the copy and the scan
// Back to front, a page is mostly near the end; blocks stay below the size
// that gets a mapping of its own, whose fresh pages cost a fault each.
constexpr std::size_t kFirstBackBlock = 16 << 10;
constexpr std::size_t kBackBlock = 64 << 10;

// Reads [at, at + n) into `out`; false on a failure. Fewer bytes at the end of the file.
bool read_at(int fd, std::uint64_t at, std::size_t n, char* out, std::size_t& got) {
  got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// A buffer that is not cleared before it is read into.
struct Bytes {
  std::unique_ptr<char[]> data;
  std::size_t cap = 0;
  void reserve(std::size_t n, std::size_t keep) {
    if (n <= cap) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (keep) std::memcpy(bigger.get(), data.get(), keep);
    data = std::move(bigger);
    cap = n;
  }
};
}  // namespace

bool forward(int fd, std::uint64_t from, std::uint64_t to,
             const std::function<void(std::string_view, std::uint64_t)>& f) {
  Bytes buf;
  std::size_t kept = 0;      // the start of an unfinished line at buf[0]
  std::uint64_t pos = from;  // file offset of buf[0]
  while (pos + kept < to) {
    buf.reserve(kept < kBlock / 2 ? kBlock : kept * 2, kept);
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.cap - kept, to - pos - kept));
    std::size_t got = 0;
    if (!read_at(fd, pos + kept, want, buf.data.get() + kept, got)) return false;
    if (got == 0) break;  // cut shorter meanwhile
    std::size_t len = kept + got;
    const void* last = ::memrchr(buf.data.get(), '\n', len);
    if (!last) {
      kept = len;  // one line longer than a block so far
      continue;
    }
    std::size_t n = static_cast<std::size_t>(static_cast<const char*>(last) - buf.data.get()) + 1;
    f(std::string_view(buf.data.get(), n), pos);
    std::memmove(buf.data.get(), buf.data.get() + n, len - n);
    kept = len - n;
    pos += n;
  }
  if (kept) f(std::string_view(buf.data.get(), kept), pos);  // the last line, without its line break
  return true;
}

bool backward(int fd, std::uint64_t to, const std::function<bool(std::string_view, std::uint64_t)>& f) {
  Bytes buf;
  std::string carry;  // the start of the line the later block began inside
  std::uint64_t pos = to;
  std::size_t block = kFirstBackBlock;
  while (pos > 0) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block, pos));
    block = std::min(block * 2, kBackBlock);
    pos -= n;
    std::size_t len = n + carry.size();
    buf.reserve(len, 0);
    std::size_t got = 0;
    if (!read_at(fd, pos, n, buf.data.get(), got) || got != n) return false;
    if (!carry.empty()) std::memcpy(buf.data.get() + n, carry.data(), carry.size());
    std::size_t start = 0;
    if (pos > 0) {
      const void* nl = std::memchr(buf.data.get(), '\n', len);
      if (!nl) {
        carry.assign(buf.data.get(), len);
        continue;
      }
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data.get()) + 1;
    }
    carry.assign(buf.data.get(), start);
    if (start < len && !f(std::string_view(buf.data.get() + start, len - start), pos + start)) return true;
  }
  return true;
}

}  // namespace morvane::logs::scan
