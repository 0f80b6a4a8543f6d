#pragma once
#include <cstddef>
#include <optional>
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

// Trims the characters of `chars` at both ends: ASCII white space unless
// told otherwise (an HTTP field's value, say, is trimmed of " \t" only).
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

// Equal but for the case of ASCII letters; no locale is asked.
bool iequals(std::string_view a, std::string_view b);

// Whether `given` is `secret`, in a time that depends on the secret's length
// only, never on where the first difference lies.
bool same_secret(std::string_view given, std::string_view secret);

// Every byte but A-Z a-z 0-9 - . _ ~ as %XX with upper-case digits.
std::string percent_encode(std::string_view text);
// %XX escapes (either case) decoded, and "+" read as a space when asked. A
// malformed escape makes the whole text none, or is kept as it stands when
// `keep_malformed` (what a browser's address bar may hand over).
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space,
                                          bool keep_malformed = false);

}  // namespace morvane
