/*
 * Reads JSON text in one forward pass over a byte range, with p_ as the cursor that the parsing
 * methods share. any() looks at the next byte and hands over to the string, number, array or
 * object code, which calls back into any() for nested values; its Build parameter decides whether
 * a Value tree is made or the text is merely checked and passed over. Containers are walked in a
 * fixed order: enter(), the opening bracket, next_key() or next_element() until false, the
 * matching end call, then leave(). Faults are thrown as DecodeError, and parse() turns them into a
 * Result.
 */
#include "core/json/reader.hpp"

#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace morvane::json {

namespace msg {
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_char =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_chars = "trailing characters";
constexpr std::string_view end_hex = "unexpected end of hex escape";
constexpr std::string_view recursion = "recursion limit exceeded";
}  // namespace msg

std::string Number::describe() const {
  switch (kind) {
    case Kind::uint: return describe_unsigned(u);
    case Kind::sint: return describe_integer(i);
    case Kind::real: return describe_float(d);
  }
  return {};
}

Value Number::to_value() const {
  switch (kind) {
    case Kind::uint: return Value(u);
    case Kind::sint: return Value(i);
    case Kind::real: return Value(d);
  }
  return {};
}

namespace {
// Both tests take an int so that the -1 that peek() gives at the end of the text matches neither.
inline bool is_ws(int c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Bytes a string scan can copy without a second look.
struct PlainTable {
  // Bytes from 0x80 up count as plain here; parse_string_into() checks them as UTF-8 once it
  // reaches the closing quote.
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

int TextReader::peek_ws() {
  while (p_ < end_ && is_ws(static_cast<unsigned char>(*p_))) ++p_;
  return peek();
}

// Scans again from the start of the text, so the cursor needs no line counting while it moves and
// the cost falls on errors alone. Lines count from 1; the column is the number of bytes, not
// characters, between the line's start and `at`.
std::pair<std::size_t, std::size_t> TextReader::position_of(const char* at) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  return {line, static_cast<std::size_t>(at - line_start)};
}

// For a byte already consumed: the cursor stands just after it, so the column is that byte's own,
// counted from 1.
DecodeError TextReader::error(std::string_view message) const {
  auto [line, col] = position_of(p_);
  return {std::string(message), line, col};
}

// For a byte looked at but not consumed: one is added so that the column names that byte, held
// back to the end of the text when nothing is left.
DecodeError TextReader::peek_error(std::string_view message) const {
  auto [line, col] = position_of(std::min(end_, p_ + 1));
  return {std::string(message), line, col};
}

DecodeError& TextReader::fix(DecodeError& e) const {
  // A position already set belongs to the place where the fault was met, so it is kept.
  if (!e.positioned()) {
    auto [line, col] = position_of(p_);
    e.line = line;
    e.column = col;
  }
  return e;
}

// The caller has consumed the first letter. A wrong letter is consumed before the throw, so that
// error() points at it.
void TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (p_ >= end_) throw error(msg::eof_value);
    char c = *p_++;
    if (c != expected) throw error(msg::expected_ident);
  }
}

Number TextReader::parse_number() {
  const char* start = p_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++p_;
  }
  if (p_ >= end_) throw error(msg::invalid_number);
  char first = *p_++;
  if (first == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (is_digit(peek())) throw peek_error(msg::invalid_number);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++p_;
  } else {
    throw error(msg::invalid_number);
  }
  const char* int_end = p_;
  bool real = false;
  if (peek() == '.') {
    ++p_;
    if (!is_digit(peek())) throw peek_error(p_ >= end_ ? msg::eof_value : msg::invalid_number);
    while (is_digit(peek())) ++p_;
    real = true;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++p_;
    if (peek() == '+' || peek() == '-') ++p_;
    if (p_ >= end_) throw error(msg::eof_value);
    if (!is_digit(static_cast<unsigned char>(*p_++))) throw error(msg::invalid_number);
    while (is_digit(peek())) ++p_;
    real = true;
  }
  Number n{Number::Kind::real};
  if (!real) {
    // Integers stay exact where 64 bits can hold them: without a sign as uint, with a minus as
    // sint. from_chars takes no minus sign for an unsigned type, so the sign is skipped here and
    // applied below.
    const char* digits = start + (negative ? 1 : 0);
    std::uint64_t mag = 0;
    auto r = std::from_chars(digits, int_end, mag);
    if (r.ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::uint;
        n.u = mag;
        return n;
      }
      if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
        n.kind = Number::Kind::sint;
        // 2^63 has no positive int64 counterpart to negate, so the lowest value is given directly.
        n.i = mag == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(mag);
        return n;
      }
      // "-0" becomes floating point, since an integer could not keep the sign.
      if (mag == 0) {
        n.d = -0.0;
        return n;
      }
    }
    // Too long for 64 bits: read as floating point, like any other number.
  }
  double d = 0;
  auto r = std::from_chars(start, p_, d);
  // from_chars reports the same error for numbers too large and too small. strtod tells them
  // apart: 1e400 gives infinity and is refused, 1e-400 gives zero and is accepted. It needs a
  // terminated string, hence the copy.
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(start, p_);
    errno = 0;
    d = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(d)) throw error(msg::out_of_range);
  } else if (r.ec != std::errc()) {
    throw error(msg::invalid_number);
  }
  n.d = d;
  return n;
}

std::string TextReader::parse_string() {
  std::string out;
  parse_string_into(out);
  return out;
}

// Appends to `out` without clearing it, so a caller that reuses a buffer must empty it first. The
// cursor must stand on the opening quote and ends just past the closing one; after a throw, `out`
// may hold part of the string.
void TextReader::parse_string_into(std::string& out) {
  ++p_;  // the opening quote
  const char* raw_start = p_;
  bool non_ascii = false;
  for (;;) {
    const char* run = p_;
    // Runs of plain bytes are measured first and appended in one go; only a quote, a backslash, a
    // control byte or the end of the text stops a run.
    while (p_ < end_ && kPlain.plain[static_cast<unsigned char>(*p_)]) {
      non_ascii |= static_cast<unsigned char>(*p_) >= 0x80;
      ++p_;
    }
    out.append(run, p_);
    if (p_ >= end_) throw error(msg::eof_string);
    char c = *p_;
    if (c == '"') {
      const char* raw_end = p_;
      ++p_;
      if (non_ascii && !is_valid_utf8(reinterpret_cast<const unsigned char*>(raw_start),
                                   reinterpret_cast<const unsigned char*>(raw_end)))
        throw error(msg::invalid_code_point);
      return;
    }
    if (c != '\\') {
      ++p_;
      throw error(msg::control_char);
    }
    ++p_;
    if (p_ >= end_) throw error(msg::eof_string);
    char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        // Takes all four bytes before refusing a bad digit, so the error points at the last of the
        // four. With fewer than four bytes left, the answer is the end-of-text error, whatever
        // they hold.
        auto hex4 = [&]() -> std::uint32_t {
          if (end_ - p_ < 4) {
            p_ = end_;
            throw error(msg::eof_string);
          }
          std::uint32_t v = 0;
          bool ok = true;
          for (int k = 0; k < 4; ++k) {
            int h = hex_value(static_cast<unsigned char>(p_[k]));
            if (h < 0) ok = false;
            v = (v << 4) | static_cast<std::uint32_t>(h < 0 ? 0 : h);
          }
          p_ += 4;
          if (!ok) throw error(msg::invalid_escape);
          return v;
        };
        std::uint32_t n = hex4();
        // A low surrogate may only follow a high one, so meeting it first is an error.
        if (n >= 0xDC00 && n <= 0xDFFF) throw error(msg::lone_surrogate);
        if (n >= 0xD800 && n <= 0xDBFF) {
          if (p_ >= end_) throw error(msg::eof_string);
          if (*p_ != '\\') {
            ++p_;
            throw error(msg::end_hex);
          }
          ++p_;
          if (p_ >= end_) throw error(msg::eof_string);
          if (*p_ != 'u') {
            ++p_;
            throw error(msg::end_hex);
          }
          ++p_;
          std::uint32_t n2 = hex4();
          if (n2 < 0xDC00 || n2 > 0xDFFF) throw error(msg::lone_surrogate);
          // Each half carries ten bits: D83D DE00 gives (0x3D << 10 | 0x200) + 0x10000 = 0x1F600.
          n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
        }
        append_utf8(out, n);
        break;
      }
      default: throw error(msg::invalid_escape);
    }
  }
}

// Call it while the bracket is still unread, so that the error points at the bracket, and pair it
// with leave(). The level that brings the counter to 0 is refused already, so a counter of n
// admits n - 1 nested levels.
void TextReader::enter() {
  if (--depth_left_ == 0) throw peek_error(msg::recursion);
}

// True leaves the cursor on the key's opening quote; false leaves it on the closing brace, for
// end_object() to consume. `first` must start as true: it lets the first key come without a comma,
// and is cleared here.
bool TextReader::next_key(bool& first) {
  int c = peek_ws();
  if (c == '}') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c < 0) {
    throw peek_error(msg::eof_object);
  } else if (first) {
    first = false;
  } else {
    throw peek_error(msg::expected_object_comma);
  }
  if (c == '"') return true;
  // A comma was consumed just before, as in {"a":1,}.
  if (c == '}') throw peek_error(msg::trailing_comma);
  if (c < 0) throw peek_error(msg::eof_value);
  throw peek_error(msg::key_string);
}

void TextReader::colon() {
  int c = peek_ws();
  if (c == ':') {
    ++p_;
    return;
  }
  throw peek_error(c < 0 ? msg::eof_object : msg::expected_colon);
}

// After next_key() returned false the brace is waiting here. The other branches answer a caller
// that stopped asking for keys before the object ended.
void TextReader::end_object() {
  int c = peek_ws();
  if (c == '}') {
    ++p_;
    return;
  }
  if (c == ',') throw peek_error(msg::trailing_comma);
  if (c < 0) throw peek_error(msg::eof_object);
  throw peek_error(msg::trailing_chars);
}

// Works as next_key() does, but true promises only that some byte other than ']' follows. In [,1]
// the first comma gets through, and any() then refuses it as "expected value".
bool TextReader::next_element(bool& first) {
  int c = peek_ws();
  if (c == ']') return false;
  if (c == ',' && !first) {
    ++p_;
    c = peek_ws();
  } else if (c < 0) {
    throw peek_error(msg::eof_list);
  } else if (first) {
    first = false;
  } else {
    throw peek_error(msg::expected_list_comma);
  }
  if (c == ']') throw peek_error(msg::trailing_comma);
  if (c < 0) throw peek_error(msg::eof_value);
  return true;
}

void TextReader::end_array() {
  int c = peek_ws();
  if (c == ']') {
    ++p_;
    return;
  }
  if (c == ',') {
    ++p_;
    // Looks past the comma to tell a stray one before the bracket from further elements that were
    // not read.
    throw peek_error(peek_ws() == ']' ? msg::trailing_comma : msg::trailing_chars);
  }
  if (c < 0) throw peek_error(msg::eof_list);
  throw peek_error(msg::trailing_chars);
}

void TextReader::end() {
  if (peek_ws() >= 0) throw peek_error(msg::trailing_chars);
}

template <bool Build>
void TextReader::any_array(Value* out) {
  enter();
  ++p_;
  Array items;
  bool first = true;
  while (next_element(first)) {
    if constexpr (Build) {
      // Charged before the array grows, so that a value over the weight bound is stopped before
      // its memory is taken.
      charge(sizeof(Value));
      items.emplace_back();
      // The element is read in place. The pointer stays good because nested calls fill containers
      // of their own and `items` does not grow until this one returns.
      any<Build>(&items.back());
    } else {
      any<Build>(nullptr);
    }
  }
  end_array();
  leave();
  if constexpr (Build) *out = Value(std::move(items));
}

template <bool Build>
void TextReader::any_object(Value* out) {
  enter();
  ++p_;
  Object members;
  bool first = true;
  std::string scratch;
  while (next_key(first)) {
    if constexpr (Build) {
      charge(sizeof(Member));
      // Members are appended in the order of the text, and a repeated key is appended like any
      // other; this loop compares no keys.
      members.emplace_back();
      parse_string_into(members.back().key);
      // The key's length is known only once it is decoded, so its text is charged after the
      // reading, apart from the member itself.
      charge(text_weight(members.back().key.size()));
      colon();
      any<Build>(&members.back().value);
    } else {
      // One buffer serves the keys of this object in turn. They are decoded even when nothing is
      // built, so that a bad escape or bad UTF-8 still fails.
      scratch.clear();
      parse_string_into(scratch);
      colon();
      any<Build>(nullptr);
    }
  }
  end_object();
  leave();
  if constexpr (Build) *out = Value(std::move(members));
}

// Reads one value and leaves the cursor just past it, trailing whitespace unread. Both forms
// follow the same grammar and depth limit; without Build, `out` is null and must not be touched,
// and no weight is charged.
template <bool Build>
void TextReader::any(Value* out) {
  int c = peek_ws();
  switch (c) {
    case -1: throw peek_error(msg::eof_value);
    case 'n':
      ++p_;
      parse_ident("ull");
      if constexpr (Build) *out = Value();
      return;
    case 't':
      ++p_;
      parse_ident("rue");
      if constexpr (Build) *out = Value(true);
      return;
    case 'f':
      ++p_;
      parse_ident("alse");
      if constexpr (Build) *out = Value(false);
      return;
    case '"':
      if constexpr (Build) {
        std::string s;
        parse_string_into(s);
        charge(text_weight(s.size()));
        *out = Value(std::move(s));
      } else {
        std::string scratch;
        parse_string_into(scratch);
      }
      return;
    case '[':
      any_array<Build>(out);
      return;
    case '{':
      any_object<Build>(out);
      return;
    default:
      if (c == '-' || is_digit(c)) {
        Number n = parse_number();
        if constexpr (Build) *out = n.to_value();
        return;
      }
      throw peek_error(msg::expected_value);
  }
}

Value TextReader::parse_value() {
  Value v;
  any<true>(&v);
  return v;
}

void TextReader::ignore_value() { any<false>(nullptr); }

std::size_t TextReader::count_elements() const {
  // The count runs on a copy, so this reader's cursor and depth stay as they were. It must stand
  // on the opening bracket, which eat() passes over. A fault gives 0 instead of an error; the
  // actual reading will meet the same fault and report it.
  TextReader probe(*this);
  std::size_t n = 0;
  try {
    probe.enter();
    probe.eat();
    bool first = true;
    for (; probe.next_element(first); ++n) probe.ignore_value();
  } catch (DecodeError&) {
    return 0;
  }
  return n;
}

DecodeError TextReader::too_heavy() const {
  // The shift turns bytes into whole MiB, rounding down: 1572864 bytes read as 1.
  return error(fmt::format("value too large: reading it would take more than {} MiB", weight_bound_ >> 20));
}

std::string_view TextReader::value_text() {
  // Whitespace is skipped before the start is taken, so the view holds exactly the value's own
  // text. It points into the reader's input and lasts only as long as those bytes do.
  peek_ws();
  const char* from = p_;
  any<false>(nullptr);
  return {from, static_cast<std::size_t>(p_ - from)};
}

// Consumes a scalar in order to name it, but leaves an array or object unread at its bracket. The
// result has no position, so a later fix() places it after the scalar or at the bracket. A
// malformed scalar throws its own error instead.
DecodeError TextReader::invalid_type_here(std::string_view expected) {
  int c = peek();
  std::string found;
  switch (c) {
    case 'n':
      ++p_;
      parse_ident("ull");
      found = "null";
      break;
    case 't':
      ++p_;
      parse_ident("rue");
      found = "boolean `true`";
      break;
    case 'f':
      ++p_;
      parse_ident("alse");
      found = "boolean `false`";
      break;
    case '"': found = describe_string(parse_string()); break;
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        found = parse_number().describe();
        break;
      }
      throw peek_error(msg::expected_value);
  }
  return invalid_type(found, expected);
}

Result<Value> parse(std::string_view text) {
  TextReader r(text);
  try {
    Value v = r.parse_value();
    r.end();
    return v;
  } catch (DecodeError& e) {
    return fail(e.text());
  }
}

}  // namespace morvane::json
