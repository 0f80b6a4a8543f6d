#pragma once
// Reading event lines without decoding them: a query looks at a few fields
// of every line, and only the lines it answers with need a whole event.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/logs.hpp"

namespace morvane::logs::scan {

// What a query looks at in one readable event line. The views point into the
// line, or into the reader's decoded event when the line needed one.
struct Line {
  std::string_view ts, category, title, body;
  int rank = 0;
  std::optional<std::string_view> server, user;  // meta "serverId", "user" when they are texts
  // Title and body are the texts themselves (no escape in them).
  bool plain = true;
};

class LineReader {
 public:
  // Whether the line (without its line break) is a readable event; fills `out`.
  // The answer is the event reader's: lines the quick reading cannot vouch
  // for are decoded whole.
  bool read(std::string_view line, Line& out);
  // The whole event of a line that read() accepted last.
  model::AppEvent event(std::string_view line);
  // The decoded title and body of the line read last.
  std::pair<std::string_view, std::string_view> texts(std::string_view line);

 private:
  std::optional<model::AppEvent> decoded_;
};

// The line without the carriage return a line break may carry.
std::string_view strip_cr(std::string_view line);

// Finds the next places in a block of lines where a line may hold a
// case-blind ASCII term: the folded term itself, or any byte that could hide
// a match from a plain comparison (an escape, a non-ASCII character: the
// Kelvin sign lower-cases to "k"). Both positions only move forward.
class Candidates {
 public:
  Candidates(std::string_view text, std::string_view folded_term);
  // Whether [begin, end) of the text may hold a match.
  bool line(std::size_t begin, std::size_t end);

 private:
  std::size_t next_term(std::size_t from) const;
  std::size_t next_special(std::size_t from) const;
  std::string_view text_, term_;
  std::array<std::size_t, 256> skip_{};
  std::size_t term_at_ = 0, special_at_ = 0;
};

// Blocks of whole lines of [from, to) of a descriptor, front to back; each
// block ends with a line break but perhaps the last, which ends at `to`.
// Returns false when a read failed.
bool forward(int fd, std::uint64_t from, std::uint64_t to,
             const std::function<void(std::string_view block, std::uint64_t at)>& f);
// The same, back to front: the block nearest `to` first. `f` returns false to stop.
bool backward(int fd, std::uint64_t to, const std::function<bool(std::string_view block, std::uint64_t at)>& f);

// Calls f(line, offset, ended) for each line of a block; `ended`: it had a line break.
template <class F>
void each_line(std::string_view block, std::uint64_t at, F&& f) {
  for (std::size_t pos = 0; pos < block.size();) {
    std::size_t nl = block.find('\n', pos);
    bool ended = nl != std::string_view::npos;
    if (!ended) nl = block.size();
    f(block.substr(pos, nl - pos), at + pos, ended);
    pos = nl + 1;
  }
}

}  // namespace morvane::logs::scan
