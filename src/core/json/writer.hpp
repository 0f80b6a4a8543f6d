#pragma once
// JSON text out: compact (no white space) or pretty (two-space indent, "[]" and
// "{}" for empty containers, no final line break). Texts are written raw as
// UTF-8 with only '"', '\\' and control characters escaped.
#include <cstdint>
#include <functional>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace morvane::json {

enum class Layout { compact, pretty };

class Writer {
 public:
  Writer(std::string& out, Layout layout) : out_(out), pretty_(layout == Layout::pretty) {}

  void null();
  void boolean(bool b);
  void uint(std::uint64_t u);
  void sint(std::int64_t i);
  void real(double d);
  void string(std::string_view s);
  void begin_object();
  void key(std::string_view k);
  // A key known to need no escape (`escapes_nothing`), as a record's are.
  void plain_key(std::string_view k);
  // Such a key and its text value, in one step.
  void plain_key_string(std::string_view k, std::string_view s);
  void end_object();
  void begin_array();
  void end_array();
  void value(const Value& v);

  // Hands the text written so far to `flush` (which empties it) whenever it
  // passes `chunk` bytes, so a long text can go out while the rest is made.
  // The pieces joined are the text written without it.
  void flush_every(std::size_t chunk, std::function<void(std::string&)> flush);

  // Lets arrays of at least `min_elements` be made on up to `threads` threads
  // (this one included), each range of elements into a text of its own,
  // joined in order: the same text, in less time for a long document. The
  // elements must only be read meanwhile.
  void split_arrays(unsigned threads, std::size_t min_elements);
  bool splits(std::size_t elements) const { return threads_ > 1 && elements >= split_min_; }
  // An array of `n` elements, those of [begin, end) written by
  // `each(writer, begin, end)`, on the threads split_arrays allows.
  void array_in_parallel(std::size_t n, const std::function<void(Writer&, std::size_t, std::size_t)>& each);

  // A writer into `out` of a value as this one would write it here as an
  // element of the open array other than its first: the separator and line
  // break before it included. Lets a caller keep an element's text.
  Writer element_writer(std::string& out) const;
  // Such texts as the array's next elements, handed to `send` where they are,
  // uncopied, after the text written so far (which is emptied).
  void send_elements(std::span<const std::string_view> texts,
                     const std::function<void(std::span<const std::string_view>)>& send);

 private:
  // What goes before a value: nothing after a key or at the top, else the
  // comma between elements and, laid out pretty, the line break and indent.
  std::string_view separator();
  // The compact layout with no piece due: the common case, whose separator
  // is a comma or nothing (`comma` answers which, and moves on).
  bool quick() const { return !pretty_ && out_.size() < flush_at_; }
  bool comma();
  void open(char c);
  void close(char c);

  std::string& out_;
  bool pretty_;
  bool after_key_ = false;
  std::vector<char> first_;  // per open container: no member written yet
  std::size_t flush_at_ = std::numeric_limits<std::size_t>::max();
  std::function<void(std::string&)> flush_;
  unsigned threads_ = 1;
  std::size_t split_min_ = std::numeric_limits<std::size_t>::max();
  std::string deep_;  // the separator past the indentation kept ready
};

// Whether a text is written as it is, between its quotes.
constexpr bool escapes_nothing(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == '\\') return false;
  return true;
}

void escape_string(std::string& out, std::string_view s);
// The escape of one byte that needs one: '"', '\\' or a control character.
void escape_byte(std::string& out, unsigned char c);
std::string write(const Value& v, Layout layout = Layout::compact);

}  // namespace morvane::json
