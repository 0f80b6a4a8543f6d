/*
 * Turns OpenSSL's raw results, digest bytes and queued error codes, into strings.
 */
#include "core/digest.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include "core/text.hpp"

namespace morvane {

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty string means the digest failed; empty input still gives 64 digits.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1) return {};
  return lower_hex(std::string_view(reinterpret_cast<char*>(digest), n));
}

std::string openssl_error_text(std::string_view when_none) {
  unsigned long e = ERR_get_error();
  // Drops newer entries, so a later failure isn't blamed on them.
  ERR_clear_error();
  if (e == 0) return std::string(when_none);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

}  // namespace morvane
