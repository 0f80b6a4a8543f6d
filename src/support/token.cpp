// Token texts and where a token's listener listens.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "platform/files.hpp"
#include "platform/listen.hpp"
#include "support/support.hpp"
#include "tickets/tickets.hpp"

namespace morvane::support {

// Converts token bundles to text and back, and turns a host into a listening socket. A token is
// the prefix followed by the hexadecimal of the bundle's JSON; decoding undoes this in order, with
// a UTF-8 check before the JSON is parsed. For listening, support_bind_address first sorts the
// host into a literal address or a name, and bind_support_listener relies on that choice to decide
// whether to resolve it.
std::optional<std::string> decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "4a" gives 4 * 16 + 10 = 74, the letter J.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string encode_support_token(const model::TokenBundle& bundle) {
  return std::string(kTokenPrefix) + lower_hex(json::to_text(bundle));
}

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xE2 >> 4 is 14, so three bytes. A stray
    // continuation byte matches nothing and gets 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
    for (std::size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3 and becomes 3 * 64 + 41 = 233,
      // which is U+00E9.
      cp = cp << 6 | (d & 0x3F);
    }
    // Refuses values written in more bytes than they need, such as C0 AF for 0x2F, as well as
    // surrogates and anything above U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n;
  }
  return true;
}
}  // namespace

Result<model::TokenBundle> decode_support_token(std::string_view text) {
  // Every failure gives this one text, whichever step refused the token.
  const std::string bad = "invalid or corrupted support token";
  if (text.size() < kTokenPrefix.size() || !text.starts_with(kTokenPrefix)) return fail(bad);
  auto bytes = decode_hex(text.substr(kTokenPrefix.size()));
  if (!bytes || !valid_utf8(*bytes)) return fail(bad);
  auto bundle = json::from_text<model::TokenBundle>(*bytes);
  if (!bundle) return fail(bad);
  return *bundle;
}

Result<BindAddress> support_bind_address(std::string_view host) {
  BindAddress out;
  out.host = tickets::trim_unicode(host);
  const std::string& t = out.host;
  // A blank host would otherwise mean every interface: the technician's
  // address has to be chosen, never implied.
  if (t.empty()) return fail("Host is required.");
  // Only ASCII letters are lowered, enough for "LocalHost" to match; out.host keeps its spelling.
  std::string lower;
  for (char c : t) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  if (t == "127.0.0.1" || lower == "localhost") {
    out.listen = "127.0.0.1";
    return out;
  }
  in_addr v4{};
  in6_addr v6{};
  // inet_pton accepts numeric addresses only, so a name falls through with `listen` left empty.
  if (inet_pton(AF_INET, t.c_str(), &v4) == 1 || inet_pton(AF_INET6, t.c_str(), &v6) == 1) {
    out.listen = t;  // "::1" binds the IPv6 loopback it names
    return out;
  }
  return out;  // a host name: bound to the local address it resolves to
}

Result<BoundListener> bind_support_listener(const BindAddress& where, std::uint16_t port) {
  // A host name binds the local address it resolves to.
  const bool named = where.listen.empty();
  auto bound = platform::listen_tcp(named ? where.host : where.listen, port,
                                    {.backlog = 64, .non_blocking = true, .resolve_name = named});
  if (!bound)
    return fail(fmt::format("could not bind support port {}: {}", port, bound.error().why));
  BoundListener out;
  // Ownership of the descriptor passes to the caller, who must close it.
  out.fd = bound->fd.release();
  out.port = bound->port;
  return out;
}

}  // namespace morvane::support
