#pragma once
// What the modules using OpenSSL share: a SHA-256 digest as text, and the
// library's last error as a sentence part.
#include <string>
#include <string_view>

namespace morvane {

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The oldest queued OpenSSL error as text, or `when_none` when none is
// queued; the queue is emptied either way.
std::string openssl_error_text(std::string_view when_none = "unknown error");

}  // namespace morvane
