#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace morvane {

// The last max_bytes bytes of a UTF-8 text, starting on a character boundary,
// after "…" when the text was cut.
std::string tail_with_ellipsis(std::string_view text, std::size_t max_bytes);

// Bytes as lower-case hexadecimal digits, two per byte.
std::string lower_hex(std::string_view bytes);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const unsigned char* begin, const unsigned char* end);
bool is_valid_utf8(std::string_view text);

// Trims ASCII white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace morvane
