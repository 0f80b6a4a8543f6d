// The byte protocol of one support connection: the authentication message,
// the verdict and the frames of the relay.
#include <fmt/format.h>

#include "state/events.hpp"
#include "support/support.hpp"

namespace morvane::support {

namespace {

// Turns frames and authentication messages into bytes and back, with lengths sent as four bytes,
// highest first. A connection starts with the secret from write_auth_message, which read_auth_line
// takes in; the answer is an accept or a refusal, which read_verdict turns into success or an
// error. After that only frames travel: one kind byte, a length and the payload. Two readers share
// interpret and the same size cap: read_frame waits on a Stream, while parse_frame works on bytes
// already buffered.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}
// The caller must supply at least four bytes. Each goes through unsigned char first, since a
// signed char of 0x80 or more would spread its sign bit over the higher bytes. Bytes 00 01 00 00
// give 65536.
std::uint32_t get_u32(std::string_view b) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[0])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[3]));
}

constexpr std::string_view kEarlyEnd = "unexpected end of stream";

// Exactly n bytes; an end before them is a failure.
Status read_exact(Stream& in, char* buf, std::size_t n) {
  std::size_t at = 0;
  // A read may return fewer bytes than asked, so this repeats until the buffer is full. With n of
  // 0 it succeeds without touching the stream, as for the payload of a close frame.
  while (at < n) {
    auto got = MV_TRY(in.read(buf + at, n - at));
    if (got == 0) return fail(std::string(kEarlyEnd));
    at += got;
  }
  return {};
}

// Turns a complete payload into a frame by its kind.
Result<SupportFrame> interpret(unsigned char kind, std::string payload) {
  SupportFrame f;
  switch (kind) {
    case 0:
      f.kind = FrameKind::data;
      f.data = std::move(payload);
      return f;
    case 1:
      // Two 16-bit numbers, columns first: 00 50 00 18 means 80 columns and 24 rows.
      if (payload.size() != 4) return fail("malformed resize frame");
      f.kind = FrameKind::resize;
      f.cols = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 |
                                          static_cast<unsigned char>(payload[1]));
      f.rows = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[2]) << 8 |
                                          static_cast<unsigned char>(payload[3]));
      return f;
    // A payload sent with a close frame is ignored, not refused.
    case 2:
      f.kind = FrameKind::close;
      return f;
    default:
      return fail(fmt::format("unknown frame type {}", kind));
  }
}

std::string too_large(std::uint32_t len) {
  return fmt::format("frame too large: {} bytes (cap {})", len, kMaxFramePayload);
}

}  // namespace

std::string encode_frame(const SupportFrame& frame) {
  std::string out;
  switch (frame.kind) {
    case FrameKind::data: {
      std::string_view rest = frame.data;
      // The body runs once even for empty data, which therefore still yields one frame of length
      // 0. 65537 bytes become two frames, of 65536 and 1.
      do {
        auto piece = rest.substr(0, kDataPiece);
        out.push_back(0);
        put_u32(out, static_cast<std::uint32_t>(piece.size()));
        out.append(piece);
        rest.remove_prefix(piece.size());
      } while (!rest.empty());
      break;
    }
    case FrameKind::resize:
      out.push_back(1);
      put_u32(out, 4);
      out.push_back(static_cast<char>(frame.cols >> 8));
      out.push_back(static_cast<char>(frame.cols));
      out.push_back(static_cast<char>(frame.rows >> 8));
      out.push_back(static_cast<char>(frame.rows));
      break;
    case FrameKind::close:
      out.push_back(2);
      put_u32(out, 0);
      break;
  }
  return out;
}

Status write_frame(Stream& out, const SupportFrame& frame) {
  MV_CHECK(out.write(encode_frame(frame)));
  return out.flush();
}

Result<std::optional<SupportFrame>> read_frame(Stream& in) {
  char kind = 0;
  auto got = MV_TRY(in.read(&kind, 1));
  // Only an end before the kind byte is clean; from here on read_exact makes it a failure.
  if (got == 0) return std::optional<SupportFrame>();
  char len_bytes[4];
  MV_CHECK(read_exact(in, len_bytes, 4));
  std::uint32_t len = get_u32(std::string_view(len_bytes, 4));
  // Checked before the payload is allocated, so a peer's length field cannot demand more than the
  // cap.
  if (len > kMaxFramePayload) return fail(too_large(len));
  std::string payload(len, '\0');
  MV_CHECK(read_exact(in, payload.data(), len));
  auto frame = MV_TRY(interpret(static_cast<unsigned char>(kind), std::move(payload)));
  return std::optional<SupportFrame>(std::move(frame));
}

FrameParse parse_frame(std::string_view buffered) {
  FrameParse p;
  // The header is one kind byte and four length bytes. Until it and the payload are complete, the
  // default need_more goes back with consumed at 0, and the caller retries with more bytes.
  if (buffered.size() < 5) return p;
  std::uint32_t len = get_u32(buffered.substr(1, 4));
  if (len > kMaxFramePayload) {
    p.state = FrameParse::State::failed;
    p.error = too_large(len);
    return p;
  }
  if (buffered.size() < 5 + static_cast<std::size_t>(len)) return p;
  auto frame = interpret(static_cast<unsigned char>(buffered[0]), std::string(buffered.substr(5, len)));
  // Set before the kind is judged, so a complete frame that interpret refuses still reports its
  // size.
  p.consumed = 5 + static_cast<std::size_t>(len);
  if (!frame) {
    p.state = FrameParse::State::failed;
    p.error = frame.error();
    return p;
  }
  p.state = FrameParse::State::frame;
  p.frame = std::move(*frame);
  return p;
}

Status write_auth_message(Stream& out, std::string_view secret) {
  std::string bytes;
  put_u32(bytes, static_cast<std::uint32_t>(secret.size()));
  bytes.append(secret);
  MV_CHECK(out.write(bytes));
  return out.flush();
}

Result<std::string> read_auth_line(Stream& in) {
  char len_bytes[4];
  // Unlike read_frame, an end before the first byte is a failure here too.
  MV_CHECK(read_exact(in, len_bytes, 4));
  std::uint32_t len = get_u32(std::string_view(len_bytes, 4));
  if (len > kMaxAuthBytes) return fail("auth line too large");
  std::string text(len, '\0');
  MV_CHECK(read_exact(in, text.data(), len));
  return state::lossy_utf8(text);
}

Status write_auth_accept(Stream& out) {
  // The explicit length of 1 is needed: measured as a C string, the text would be empty and
  // nothing would be sent.
  MV_CHECK(out.write(std::string_view("\0", 1)));
  return out.flush();
}

Status write_auth_refusal(Stream& out, std::string_view reason) {
  std::string bytes(1, '\x01');
  put_u32(bytes, static_cast<std::uint32_t>(reason.size()));
  bytes.append(reason);
  MV_CHECK(out.write(bytes));
  return out.flush();
}

Status read_verdict(Stream& in) {
  char status = 0;
  MV_CHECK(read_exact(in, &status, 1));
  // Acceptance is this single byte, so whatever follows stays in the stream for the frame readers.
  // Any other value counts as a refusal followed by its reason.
  if (status == 0) return {};
  char len_bytes[4];
  MV_CHECK(read_exact(in, len_bytes, 4));
  std::uint32_t len = get_u32(std::string_view(len_bytes, 4));
  if (len > kMaxAuthBytes) return fail("auth error message too large");
  std::string text(len, '\0');
  MV_CHECK(read_exact(in, text.data(), len));
  return fail(state::lossy_utf8(text));
}


}  // namespace morvane::support
