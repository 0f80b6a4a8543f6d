#pragma once
// Base64 in the URL- and file-name-safe alphabet without padding, as tokens,
// keys and JSON Web Keys use it.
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
// Only the canonical padded form: a length that is a multiple of four, at most
// two "=" and only at the end, and zero bits left over in the last character.
std::optional<std::string> base64_decode_strict(std::string_view text);

}  // namespace morvane
