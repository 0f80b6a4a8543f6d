/*
 * Makes tokens from random bytes and checks given ones character by character.
 */
#include "app/shell/token.hpp"

#include <string>

#include "app/shell/serve.hpp"
#include "core/ids.hpp"

namespace morvane::app::shell {

std::string new_serve_token() {
  unsigned char raw[32];
  os_random_bytes(raw, sizeof raw);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char c : raw) {
    // High half first: 0x3f becomes "3f".
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

bool is_sendable_token(std::string_view token) {
  if (token.empty()) return false;
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above '~').
  for (char c : token)
    if (c <= ' ' || c > '~') return false;
  return true;
}

}  // namespace morvane::app::shell
