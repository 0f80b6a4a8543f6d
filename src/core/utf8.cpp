/*
 * Counts and locates characters by looking at lead bytes and skipping continuation bytes, without
 * validating the text.
 */
#include "core/utf8.hpp"

namespace morvane {

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace


std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (unsigned char c : text) {
    if (is_continuation(c)) continue;
    units += c >= 0xF0 ? 2 : 1;  // four-byte forms need a surrogate pair
  }
  return units;
}

std::size_t scalar_offset(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
    // Returned at the next lead byte, so a character is never split: "é!" with count 1 gives 2.
    if (seen == count) return i;
    ++seen;
  }
  return text.size();
}

}  // namespace morvane
