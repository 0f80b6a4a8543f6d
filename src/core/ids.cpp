/*
 * Builds printable identifiers out of operating-system randomness. new_prefixed_id() draws 16
 * bytes through os_random_bytes(), stamps the UUID version and variant bits on them, then writes
 * them as hex after the prefix.
 */
#include "core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace morvane {

void os_random_bytes(void* buf, std::size_t len) {
  auto* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    // The call may be interrupted or deliver fewer bytes than asked, so the loop resumes at the
    // first unfilled byte.
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "could not retrieve random bytes for uuid: %s (os error %d)\n",
                   std::strerror(errno), errno);
      std::abort();
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

std::string new_prefixed_id(std::string_view prefix) {
  unsigned char b[16];
  os_random_bytes(b, sizeof b);
  // Version 4 takes the high half of byte 6 and binary 10 the top two bits of byte 8: 0xFF becomes
  // 0x4F and 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(prefix.size() + 37);
  out.append(prefix);
  out.push_back('-');
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace morvane
