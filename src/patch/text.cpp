/*
 * Splits command output into lines and words and trims it, treating Unicode white space in UTF-8
 * like ASCII blanks. Two helpers measure a white-space character at the front or the end of a
 * view, and the trimming and splitting functions step by that length. The results are views into
 * the caller's text, which must outlive them.
 */
#include "patch/text.hpp"

namespace morvane::patch {

namespace {

// The byte length of a white-space character at the front of `s`, 0 when
// there is none there.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c < 0x80) return 0;
  static constexpr std::string_view kWide[] = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide)
    if (s.starts_with(w)) return w.size();
  return 0;
}

std::size_t space_before_end(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s.back());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // The wide characters listed above take 2 or 3 bytes, so both lengths are tried. The match must
  // fill the whole suffix, or part of another character would be cut.
  for (std::size_t n = 2; n <= 3 && n <= s.size(); ++n)
    if (space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

// "a\r\nb\n" gives "a" and "b": the final line feed adds no empty line, while blank lines in
// between are kept. A carriage return is removed only before a line feed.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return out;
}

std::string_view trim_space_end(std::string_view text) {
  while (std::size_t n = space_before_end(text)) text.remove_suffix(n);
  return text;
}

std::string_view trim_space(std::string_view text) {
  while (std::size_t n = space_at(text)) text.remove_prefix(n);
  return trim_space_end(text);
}

// `start` marks the open word, npos meaning none, so runs of blanks never yield empty words. The
// last word has no blank after it and is added after the loop.
std::vector<std::string_view> tokens(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < text.size()) {
    std::size_t n = space_at(text.substr(i));
    if (n) {
      if (start != std::string_view::npos) out.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace morvane::patch
