// The RFB client. The handshake runs on the caller's thread under one overall
// time limit; afterwards one reader thread per client blocks on the stream
// (it holds no lock while it waits) and queues what it decodes, and the
// caller's pump takes the events without waiting.
#include "vnc/rfb.hpp"

#include "core/clock.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace morvane::vnc {

namespace {

using Clock = MonotonicClock;

constexpr std::string_view kEnded = "the VNC server closed the connection";
constexpr std::size_t kBandBytes = 8u << 20;  // the most pixel bytes one event carries

// Reads and writes whole buffers, each wait bounded by the deadline when there is one.
struct Io {
  int fd;
  std::optional<Clock::time_point> deadline;
  std::string timeout_text;

  Status wait(short events) {
    for (;;) {
      int ms = -1;
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        if (left.count() <= 0) return fail(timeout_text);
        ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
      }
      pollfd p{fd, events, 0};
      int rc = clock::poll_for(&p, 1, ms);
      if (rc > 0) return {};
      if (rc < 0 && errno != EINTR) return fail(std::string(std::strerror(errno)));
    }
  }

  // `clean_end` is set when the stream ended before the first byte.
  Status read(void* out, std::size_t n, bool* clean_end = nullptr) {
    auto* p = static_cast<char*>(out);
    std::size_t got = 0;
    while (got < n) {
      if (auto ok = wait(POLLIN); !ok) return ok;
      ssize_t r = ::recv(fd, p + got, n - got, 0);
      if (r == 0) {
        if (clean_end && got == 0) *clean_end = true;
        return fail(std::string(kEnded));
      }
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(std::string(std::strerror(errno)));
      }
      got += static_cast<std::size_t>(r);
    }
    return {};
  }

  Result<std::string> bytes(std::size_t n) {
    std::string s(n, '\0');
    MV_CHECK(read(s.data(), n));
    return s;
  }

  Status skip(std::uint64_t n) {
    char buf[4096];
    while (n > 0) {
      auto take = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
      if (auto ok = read(buf, take); !ok) return ok;
      n -= take;
    }
    return {};
  }

  Result<std::uint8_t> u8() {
    std::uint8_t v;
    MV_CHECK(read(&v, 1));
    return v;
  }
  Result<std::uint16_t> u16() {
    unsigned char b[2];
    MV_CHECK(read(b, 2));
    return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
  }
  Result<std::uint32_t> u32() {
    unsigned char b[4];
    MV_CHECK(read(b, 4));
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
  }

  Status write(std::string_view data) {
    std::size_t at = 0;
    while (at < data.size()) {
      if (auto ok = wait(POLLOUT); !ok) return ok;
      ssize_t w = ::send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(std::string(std::strerror(errno)));
      }
      at += static_cast<std::size_t>(w);
    }
    return {};
  }
};

void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v >> 16));
  put16(s, static_cast<std::uint16_t>(v));
}

std::string vnc_error(std::string_view reason) {
  return fmt::format("VNC Error with message: {}", reason);
}

// The server's reason after a refusal: a length and that many bytes.
std::string refusal(Io& io) {
  auto len = io.u32();
  if (!len) return len.error();
  // A reason is a sentence; a huge length is cut rather than trusted.
  std::size_t take = std::min<std::uint32_t>(*len, 64 * 1024);
  auto text = io.bytes(take);
  if (!text) return text.error();
  return vnc_error(*text);
}

bool known_security_type(unsigned t) { return t <= 2 || t == 5 || t == 6 || (t >= 16 && t <= 22); }

enum class Version { v33, v37, v38 };

// The highest version both speak: 3.8, 3.7, else 3.3.
Result<Version> agree_version(Io& io) {
  auto banner = MV_TRY(io.bytes(12));
  Version v = banner == "RFB 003.008\n"   ? Version::v38
              : banner == "RFB 003.007\n" ? Version::v37
                                           : Version::v33;
  if (auto ok = io.write(v == Version::v38   ? "RFB 003.008\n"
                         : v == Version::v37 ? "RFB 003.007\n"
                                             : "RFB 003.003\n");
      !ok)
    return fail(ok.error());
  return v;
}

struct SecurityOffer {
  bool none = false, vnc_auth = false;
};

// The security types the server offers; a refusal ends here with its reason.
Result<SecurityOffer> read_security_types(Io& io, Version v) {
  SecurityOffer offer;
  if (v == Version::v33) {
    auto t = MV_TRY(io.u32());
    if (t == 0) return fail(refusal(io));
    if (!known_security_type(t)) return fail(fmt::format("Unknow VNC security type: {}", t));
    offer.none = t == 1;
    offer.vnc_auth = t == 2;
  } else {
    auto count = MV_TRY(io.u8());
    if (count == 0) return fail(refusal(io));
    for (unsigned i = 0; i < count; ++i) {
      auto t = MV_TRY(io.u8());
      if (!known_security_type(t)) return fail(fmt::format("Unknow VNC security type: {}", t));
      offer.none = offer.none || t == 1;
      offer.vnc_auth = offer.vnc_auth || t == 2;
    }
  }
  return offer;
}

// No authentication when the server offers it, else VNC authentication.
Status authenticate(Io& io, Version v, SecurityOffer offer, std::string_view password) {
  const bool none = offer.none, vnc_auth = offer.vnc_auth;
  if (none) {
    if (v != Version::v33)
      if (auto ok = io.write(std::string(1, '\x01')); !ok) return ok;
    if (v == Version::v38)
      MV_CHECK(io.u32());
  } else if (vnc_auth) {
    if (v != Version::v33)
      if (auto ok = io.write(std::string(1, '\x02')); !ok) return ok;
    auto challenge = MV_TRY(io.bytes(16));
    auto answer = MV_TRY(vnc_auth_response(challenge, password));
    if (auto ok = io.write(answer); !ok) return ok;
    auto result = MV_TRY(io.u32());
    if (result != 0) {
      if (v == Version::v37) return fail("Wrong password");
      return fail(refusal(io));
    }
  } else {
    return fail(vnc_error("Security type apart from Vnc Auth has not been implemented"));
  }
  return {};
}

// ClientInit, then the desktop's size from ServerInit.
Status read_server_init(Io& io, std::uint16_t& width, std::uint16_t& height) {
  if (auto ok = io.write(std::string(1, '\x01')); !ok) return ok;  // ClientInit, shared
  auto w = MV_TRY(io.u16());
  auto h = MV_TRY(io.u16());
  if (w > kMaxDesktopSide || h > kMaxDesktopSide)
    return fail(fmt::format(
        "The VNC server announced a desktop of {} × {} pixels; at most {} pixels in either direction can be shown",
        w, h, kMaxDesktopSide));
  if (auto ok = io.skip(16); !ok) return ok;  // the server's pixel format
  auto name_len = MV_TRY(io.u32());
  if (auto ok = io.skip(name_len); !ok) return ok;
  width = w;
  height = h;
  return {};
}

// Our pixel format and encodings, and a first full update request.
Status request_updates(Io& io, std::uint16_t width, std::uint16_t height) {
  std::string out;
  // SetPixelFormat: 32 bpp, depth 24, little-endian, true colour, 8 bits each, red at 16.
  out += std::string("\x00\x00\x00\x00", 4);
  out += std::string("\x20\x18\x00\x01", 4);
  put16(out, 255);
  put16(out, 255);
  put16(out, 255);
  out += std::string("\x10\x08\x00\x00\x00\x00", 6);
  // SetEncodings: Raw, CopyRect, and the DesktopSize pseudo-encoding, so a
  // server that resizes its desktop tells us rather than drops us.
  out += std::string("\x02\x00", 2);
  put16(out, 3);
  put32(out, 0);
  put32(out, 1);
  put32(out, static_cast<std::uint32_t>(kDesktopSizeEncoding));
  // A full update request.
  out += std::string("\x03\x00", 2);
  put16(out, 0);
  put16(out, 0);
  put16(out, width);
  put16(out, height);
  return io.write(out);
}

Status handshake(Io& io, std::string_view password, std::uint16_t& width, std::uint16_t& height) {
  Version v = MV_TRY(agree_version(io));
  SecurityOffer offer = MV_TRY(read_security_types(io, v));
  MV_CHECK(authenticate(io, v, offer, password));
  MV_CHECK(read_server_init(io, width, height));
  return request_updates(io, width, height);
}

}  // namespace

Result<std::string> vnc_auth_response(std::string_view challenge, std::string_view password) {
  if (challenge.size() != 16) return fail("the VNC challenge is not 16 bytes long");
  unsigned char key[8] = {};
  for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
    auto b = static_cast<unsigned char>(password[i]);
    unsigned char r = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (b & (1u << bit)) r |= static_cast<unsigned char>(0x80u >> bit);
    key[i] = r;
  }
  // Single DES lives in OpenSSL's legacy provider; triple DES with the key
  // three times over is the same cipher and needs only the default one.
  unsigned char key3[24];
  for (int i = 0; i < 3; ++i) std::memcpy(key3 + 8 * i, key, 8);
  std::string out(16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_des_ede3_ecb(), nullptr, key3, nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(challenge.data()), 16) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(key3, sizeof key3);
  if (!ok || len + tail != 16) return fail("the VNC password response could not be computed");
  return out;
}

Result<std::unique_ptr<VncClient>> vnc_connect(int fd, std::string_view password,
                                               std::chrono::milliseconds limit) {
  std::unique_ptr<VncClient> client(new VncClient(fd));
  Io io{fd, Clock::now() + limit, "the VNC server did not finish the handshake in time"};
  std::uint16_t width = 0, height = 0;
  MV_CHECK(handshake(io, password, width, height));
  client->width_ = width;
  client->height_ = height;
  client->events_.push_back(SizeEvent{width, height});
  client->start();
  return client;
}

VncClient::~VncClient() { close(); }

void VncClient::start() {
  reader_ = std::thread([this] { read_loop(); });
}

void VncClient::stop(std::string why) {
  std::lock_guard l(mutex_);
  if (!stopped_) stopped_ = std::move(why);
}

namespace {

// Where the rectangles of an update go, and the desktop they must lie in
// (a DesktopSize rectangle changes it).
struct UpdateSink {
  std::uint16_t width, height;
  bool resized = false;
  std::function<std::string()> spare;
  std::function<void(Event)> push;
};

// One FramebufferUpdate after its type: each rectangle read, checked and
// handed on; a raw one as bands of whole rows.
Status read_framebuffer_update(Io& io, UpdateSink& sink) {
  std::uint8_t pad;
  if (auto ok = io.read(&pad, 1); !ok) return ok;
  auto count = io.u16();
  if (!count) return fail(count.error());
  for (unsigned i = 0; i < *count; ++i) {
    unsigned char head[12];
    if (auto ok = io.read(head, sizeof head); !ok) return ok;
    auto at = [&](int k) { return static_cast<std::uint16_t>(head[k] << 8 | head[k + 1]); };
    std::uint16_t x = at(0), y = at(2), w = at(4), h = at(6);
    std::int32_t encoding = static_cast<std::int32_t>(std::uint32_t{head[8]} << 24 |
                                                      std::uint32_t{head[9]} << 16 |
                                                      std::uint32_t{head[10]} << 8 | head[11]);
    if (encoding == kDesktopSizeEncoding) {
      // The desktop's new size; no pixels follow. What the old size showed
      // is gone: the rectangles after it draw the new one.
      if (w == 0 || h == 0 || w > kMaxDesktopSide || h > kMaxDesktopSide)
        return fail(fmt::format(
            "The VNC server resized its desktop to {} × {} pixels; at most {} pixels in either direction can be shown",
            w, h, kMaxDesktopSide));
      sink.width = w;
      sink.height = h;
      sink.resized = true;
      sink.push(SizeEvent{w, h});
      continue;
    }
    // A rectangle must lie inside the desktop; anything else would
    // make the interface draw (and us hold) whatever size it claims.
    if (std::uint32_t{x} + w > sink.width || std::uint32_t{y} + h > sink.height)
      return fail(std::string(kBadImage));
    if (encoding == 0) {
      // Large rectangles travel as bands of whole rows.
      std::size_t row = std::size_t{w} * 4;
      std::uint16_t band = row == 0 ? h : static_cast<std::uint16_t>(std::clamp<std::size_t>(kBandBytes / row, 1, h ? h : 1));
      for (std::uint16_t done = 0; done < h;) {
        std::uint16_t rows = std::min<std::uint16_t>(band, static_cast<std::uint16_t>(h - done));
        std::string pixels = sink.spare();
        // Every byte is read over: no need to clear the memory first.
        // The room offered may be larger than asked for: the length is ours.
        const std::size_t n = row * rows;
        pixels.resize_and_overwrite(n, [n](char*, std::size_t) { return n; });
        if (auto ok = io.read(pixels.data(), pixels.size()); !ok) return ok;
        sink.push(RectEvent{x, static_cast<std::uint16_t>(y + done), w, rows, std::move(pixels)});
        done = static_cast<std::uint16_t>(done + rows);
      }
    } else if (encoding == 1) {
      auto sx = io.u16();
      if (!sx) return fail(sx.error());
      auto sy = io.u16();
      if (!sy) return fail(sy.error());
      if (std::uint32_t{*sx} + w > sink.width || std::uint32_t{*sy} + h > sink.height)
        return fail(std::string(kBadImage));
      sink.push(CopyEvent{x, y, w, h, *sx, *sy});
    } else {
      return fail(std::string(kBadImage));
    }
  }
  return {};
}

}  // namespace

void VncClient::read_loop() {
  Io io{fd_, std::nullopt, {}};
  auto push = [&](Event e) {
    std::lock_guard l(mutex_);
    events_.push_back(std::move(e));
  };
  auto failed = [&](const std::string& why) { stop(why); };
  UpdateSink sink{width_, height_, false, [this] { return take_spare(); }, push};
  for (;;) {
    std::uint8_t type;
    bool clean_end = false;
    if (auto ok = io.read(&type, 1, &clean_end); !ok)
      return failed(clean_end ? std::string(kClientStopped) : ok.error());
    switch (type) {
      case 0: {  // FramebufferUpdate
        if (auto ok = read_framebuffer_update(io, sink); !ok) return failed(ok.error());
        if (sink.resized) {
          sink.resized = false;
          width_ = sink.width;
          height_ = sink.height;
          // The whole desktop at its new size, not only what changed.
          if (auto ok = request(false); !ok) return;
        }
        break;
      }
      case 1: {  // SetColourMapEntries: not used with a true-colour format
        unsigned char head[5];
        if (auto ok = io.read(head, sizeof head); !ok) return failed(ok.error());
        std::uint16_t n = static_cast<std::uint16_t>(head[3] << 8 | head[4]);
        if (auto ok = io.skip(std::uint64_t{n} * 6); !ok) return failed(ok.error());
        break;
      }
      case 2:  // Bell
        break;
      case 3: {  // ServerCutText
        unsigned char pad[3];
        if (auto ok = io.read(pad, sizeof pad); !ok) return failed(ok.error());
        auto len = io.u32();
        if (!len) return failed(len.error());
        if (auto ok = io.skip(*len); !ok) return failed(ok.error());
        break;
      }
      default:
        return failed(std::string(kUnknownMessage));
    }
  }
}

std::string VncClient::take_spare() {
  std::lock_guard l(mutex_);
  if (spare_.empty()) return {};
  std::string s = std::move(spare_.back());
  spare_.pop_back();
  return s;
}

void VncClient::recycle(std::string pixels) {
  constexpr std::size_t kKept = 2;  // one being read, one being sent
  std::lock_guard l(mutex_);
  if (spare_.size() < kKept) spare_.push_back(std::move(pixels));
}

Result<std::optional<Event>> VncClient::next_event() {
  std::lock_guard l(mutex_);
  if (!events_.empty()) {
    Event e = std::move(events_.front());
    events_.pop_front();
    return std::optional<Event>(std::move(e));
  }
  if (stopped_) return fail(*stopped_);
  return std::optional<Event>();
}

Status VncClient::send(const std::string& bytes) {
  {
    std::lock_guard l(mutex_);
    if (stopped_ || closed_) return fail(std::string(kClientStopped));
  }
  std::lock_guard w(write_mutex_);
  Io io{fd_, Clock::now() + kWriteLimit, "the VNC server stopped taking input"};
  auto ok = io.write(bytes);
  if (!ok) {
    stop(ok.error());
    ::shutdown(fd_, SHUT_RDWR);  // the reader ends too
  }
  return ok;
}

Status VncClient::pointer(std::uint16_t x, std::uint16_t y, std::uint8_t buttons) {
  std::string m{'\x05', static_cast<char>(buttons)};
  put16(m, x);
  put16(m, y);
  return send(m);
}

Status VncClient::key(std::uint32_t keysym, bool down) {
  std::string m{'\x04', static_cast<char>(down ? 1 : 0), '\0', '\0'};
  put32(m, keysym);
  return send(m);
}

Status VncClient::refresh() { return request(true); }

Status VncClient::request(bool incremental) {
  std::string m{'\x03', static_cast<char>(incremental ? 1 : 0)};
  put16(m, 0);
  put16(m, 0);
  put16(m, width_);
  put16(m, height_);
  return send(m);
}

void VncClient::close() {
  {
    std::lock_guard l(mutex_);
    if (closed_) return;
    closed_ = true;
    if (!stopped_) stopped_ = std::string(kClientStopped);
  }
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

}  // namespace morvane::vnc
