#pragma once
// Base64 in the URL- and file-name-safe alphabet without padding, as tokens,
// keys and JSON Web Keys use it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace morvane {

std::string base64url_encode(std::string_view bytes);
// Accepts the unpadded form (and tolerates trailing "="); none for any other
// character or an impossible length.
std::optional<std::string> base64url_decode(std::string_view text);

// The standard alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// The length of that text for `n` bytes.
constexpr std::size_t base64_length(std::size_t n) { return (n + 2) / 3 * 4; }
// The same text appended to `out`, or written at `out` (base64_length(n)
// characters; returns the end), so an event can be built in one buffer.
void base64_append(std::string& out, std::string_view bytes);
char* base64_write(char* out, const unsigned char* in, std::size_t n);
// The text of `rows` rows of `row` bytes each, the first at `first` and each
// `stride` bytes after the one before, as if they lay one after another: a
// rectangle of an image is encoded where it stands, not gathered first.
char* base64_write_rows(char* out, const unsigned char* first, std::size_t row, std::size_t stride,
                        std::size_t rows);
// Only the canonical padded form: a length that is a multiple of four, at most
// two "=" and only at the end, and zero bits left over in the last character.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace morvane
