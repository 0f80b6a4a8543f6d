#pragma once
// A strict streaming JSON reader. Record readers pull from it directly, so a
// fault is reported where a reading front-to-back meets it first, with the
// line and byte column at that point.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace morvane::json {

// A number as the text holds it: non-negative integers, negative integers
// and everything else (fractions, exponents, -0, integers too long for 64 bits).
struct Number {
  enum class Kind { uint, sint, real } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  std::string describe() const;
  Value to_value() const;
};

// What the values read from a large text (a call's large member) may weigh
// once made: three times the text, so that with the text itself a reading
// holds at most four; never less than 16 MiB, so no value of a normal size
// is ever refused.
inline std::size_t weight_bound(std::size_t text_size) {
  return std::max<std::size_t>(std::size_t(16) << 20, 3 * text_size);
}

class TextReader {
 public:
  static constexpr int kMaxDepth = 128;
  explicit TextReader(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Bounds what the values read from here weigh once made: their elements
  // and the heap blocks of their texts, as the readers charge them. Past the
  // bound the reading fails with a sentence that names it. Unbounded unless set.
  void limit_weight(std::size_t bytes) {
    weight_bound_ = bytes;
    weight_left_ = bytes;
  }
  std::size_t weight_left() const { return weight_left_; }
  bool weighed() const { return weight_bound_ != std::numeric_limits<std::size_t>::max(); }
  // Reads an object whose key repeats as its tree would be read: the last
  // value of each key alone, the members in ascending byte order of their
  // keys (records and maps read from here do so). Otherwise a record refuses
  // a repeated field.
  void read_like_tree() { like_tree_ = true; }
  bool reads_like_tree() const { return like_tree_; }
  // A reader of `text` (a value this one passed over) with this one's depth,
  // weight left and rules; `settle` takes back what it spent.
  TextReader within(std::string_view text) const {
    TextReader r(*this);
    r.begin_ = r.p_ = text.data();
    r.end_ = text.data() + text.size();
    return r;
  }
  void settle(const TextReader& inner) { weight_left_ = inner.weight_left_; }

  // On '[': how many elements the array holds, the reader left where it is;
  // 0 when the array does not read to its end.
  std::size_t count_elements() const;
  void charge(std::size_t bytes) {
    if (bytes > weight_left_) throw too_heavy();
    weight_left_ -= bytes;
  }
  // What a text of `size` bytes weighs once read into a std::string.
  static constexpr std::size_t text_weight(std::size_t size) { return size < 16 ? 0 : size + 1; }

  // Skips white space and returns the next byte without taking it; -1 at the end.
  int peek_ws();
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }
  void eat() { ++p_; }

  // Errors positioned where the reader stands (after the last byte taken), or
  // at the byte it looks at.
  DecodeError error(std::string_view message) const;
  DecodeError peek_error(std::string_view message) const;
  // Gives an unpositioned error the current position.
  DecodeError& fix(DecodeError& e) const;

  // Scalars; each expects the reader on the value's first byte.
  std::string parse_string();  // takes the opening quote too
  Number parse_number();
  void parse_ident(std::string_view rest);  // the bytes after the first letter

  // The whole next value as a tree, or checked and dropped.
  Value parse_value();
  void ignore_value();
  // The next value checked and passed over; its text, without the white space around it.
  std::string_view value_text();

  // The found-value description for a value of the wrong type: scalars are
  // taken (so the position follows them), brackets are not.
  DecodeError invalid_type_here(std::string_view expected);

  // Nesting: call enter() on '[' or '{' before taking it; leave() after.
  void enter();
  void leave() { ++depth_left_; }

  // Object members: returns false at '}' (left for end_object); on true the
  // key's opening quote is next.
  bool next_key(bool& first);
  void colon();
  void end_object();
  // Array elements: returns false at ']' (left for end_array).
  bool next_element(bool& first);
  void end_array();
  // Only white space may follow the document.
  void end();

 private:
  template <bool Build>
  void any(Value* out);
  template <bool Build>
  void any_array(Value* out);
  template <bool Build>
  void any_object(Value* out);
  DecodeError too_heavy() const;
  void parse_string_into(std::string& out);
  std::pair<std::size_t, std::size_t> position_of(const char* at) const;

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_left_ = kMaxDepth;
  std::size_t weight_bound_ = std::numeric_limits<std::size_t>::max();
  std::size_t weight_left_ = std::numeric_limits<std::size_t>::max();
  bool like_tree_ = false;
};

// The whole text as one tree: syntax errors and trailing content are refused
// with their positions; a repeated key keeps its last value.
Result<Value> parse(std::string_view text);

}  // namespace morvane::json
