/*
 * Turns bytes into base64 text and back by moving six-bit groups through an integer. The URL-safe
 * pair uses "-" and "_", writes no padding and reads leniently; the standard pair uses "+" and
 * "/", pads, and accepts a single spelling of given bytes. Standard encoding, from a string or
 * from rows, funnels into base64_write, which checks no bounds: its caller must provide
 * base64_length characters of room.
 */
#include "core/base64.hpp"

#include <algorithm>
#include <cstring>

namespace morvane {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out;
  // Four thirds rounded up, as there is no padding: 1 byte gives 2 characters, 2 give 3 and 3 give
  // 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    unsigned v = at(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character past a multiple of four carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = value_of(c);
    if (v < 0) return std::nullopt;
    // Old bits may shift out of the top, because at most the low 12 are read; bits left at the end
    // are dropped unchecked.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

namespace {
// Two characters of the standard alphabet for every 12 bits: one lookup per
// half of a 3-byte group instead of four, and no growth checks on the way.
struct PairTable {
  char pairs[4096][2];
  constexpr PairTable() : pairs() {
    constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 4096; ++i) {
      pairs[i][0] = kStd[i >> 6];
      pairs[i][1] = kStd[i & 63];
    }
  }
};
constexpr PairTable kPairs;
}  // namespace

char* base64_write(char* out, const unsigned char* in, std::size_t n) {
  static constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t i = 0;
  for (; i + 12 <= n; i += 12) {
    for (std::size_t k = 0; k < 12; k += 3) {
      unsigned v = (unsigned{in[i + k]} << 16) | (unsigned{in[i + k + 1]} << 8) | in[i + k + 2];
      // For "Man", v is 0x4D616E: the upper half 0x4D6 gives "TW" and the lower half 0x16E gives
      // "Fu".
      std::memcpy(out, kPairs.pairs[v >> 12], 2);
      std::memcpy(out + 2, kPairs.pairs[v & 0xFFF], 2);
      out += 4;
    }
  }
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8) | in[i + 2];
    std::memcpy(out, kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, kPairs.pairs[v & 0xFFF], 2);
    out += 4;
  }
  std::size_t rest = n - i;
  if (rest == 1) {
    unsigned v = unsigned{in[i]} << 16;
    *out++ = kStd[(v >> 18) & 63];
    *out++ = kStd[(v >> 12) & 63];
    *out++ = '=';
    *out++ = '=';
  } else if (rest == 2) {
    unsigned v = (unsigned{in[i]} << 16) | (unsigned{in[i + 1]} << 8);
    *out++ = kStd[(v >> 18) & 63];
    *out++ = kStd[(v >> 12) & 63];
    *out++ = kStd[(v >> 6) & 63];
    *out++ = '=';
  }
  return out;
}

char* base64_write_rows(char* out, const unsigned char* first, std::size_t row, std::size_t stride,
                        std::size_t rows) {
  // The bytes of a group of three that a row's end cut, completed from the
  // start of the next row.
  unsigned char carry[3];
  std::size_t held = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    const unsigned char* p = first + r * stride;
    std::size_t n = row;
    if (held) {
      // Take two rows of 4 bytes: the first encodes 3 and holds 1, the second gives 2 to complete
      // that group and holds its last 2, which the final call pads. Padding can appear at the very
      // end alone, since the earlier calls pass multiples of three.
      const std::size_t take = std::min(3 - held, n);
      std::memcpy(carry + held, p, take);
      held += take;
      p += take;
      n -= take;
      // A row too short to fill the group, such as one of a single byte, leaves it for the next
      // row.
      if (held < 3) continue;
      out = base64_write(out, carry, 3);
      held = 0;
    }
    const std::size_t whole = n / 3 * 3;
    out = base64_write(out, p, whole);
    held = n - whole;
    std::memcpy(carry, p + whole, held);
  }
  return base64_write(out, carry, held);
}

void base64_append(std::string& out, std::string_view bytes) {
  std::size_t at = out.size();
  std::size_t size = at + base64_length(bytes.size());
  // This avoids filling the new tail with zeros first. The string may move here, so `bytes` must
  // not view `out` itself.
  out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
    base64_write(buf + at, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return size;
  });
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  base64_append(out, bytes);
  return out;
}

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // Counting stops at two, so in "====" the other two stay in the body and are refused there.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  std::string out;
  out.reserve(body.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : body) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else return std::nullopt;  // a third "=" or any stray character
    acc = ((acc << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // What is left must be exactly the padding's share, and all zero.
  if ((pad == 0 && bits != 0) || (pad == 1 && bits != 2) || (pad == 2 && bits != 4))
    return std::nullopt;
  // "QQ==" leaves four zero bits and decodes to "A"; "QR==" leaves 0001 and is refused, so two
  // texts never stand for the same bytes.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace morvane
