// The bundle's cryptography: XChaCha20-Poly1305, the Argon2id and
// ECDH P-256 key derivations, the key file's keys and certificate, PEM and
// the raw deflate stream. Pure functions over bytes.
#include "backup/crypto.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sodium.h>
#include <zlib.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/argon2.hpp"
#include "core/base64.hpp"
#include "core/digest.hpp"

namespace morvane::backup {

namespace {

// aead_seal's output is this much longer than its plaintext, and aead_open refuses anything
// shorter.
constexpr std::size_t kTagBytes = 16;
// Uncompressed SEC1: one format byte, then X and Y of 32 bytes each.
constexpr std::size_t kPointBytes = 65;

// Binds a wrapped key to its format version, mode and algorithm, and the
// certificate-mode key derivation to this format.
constexpr std::string_view kWrapLabel = "morvane-bundle-1/";
constexpr std::string_view kHkdfLabel = "morvane-bundle-1/ecdh-p256-hkdf-kek";
static_assert(kHkdfLabel.size() == 35);
// Pins the text key_wrap_context builds: 17 for the label, 8 for "password", 1 for the slash and 8
// for the algorithm name make 34. The next line does the same for "certificate". Editing the label
// to another length stops the build.
static_assert(kWrapLabel.size() + 8 + 1 + 8 == 34);
static_assert(kWrapLabel.size() + 11 + 1 + 21 == 50);

const unsigned char* u8(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* u8(std::string& s) {
  return reinterpret_cast<unsigned char*>(s.data());
}

// ---- P-256 -----------------------------------------------------------------

struct Free {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  // Numbers here may be private scalars, so they are zeroed before release.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
  void operator()(ASN1_INTEGER* p) const { ASN1_INTEGER_free(p); }
};
// unique_ptr skips the deleter for null, so the result of a failed OpenSSL call can be wrapped at
// once and tested afterwards.
template <class T>
using Own = std::unique_ptr<T, Free>;

// Both allocations can fail, so ok() has to be checked before either member is used. The BN_CTX is
// scratch space that must not be used by two threads at once; each operation builds its own Curve.
struct Curve {
  Own<EC_GROUP> group{EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1)};
  Own<BN_CTX> ctx{BN_CTX_new()};
  bool ok() const { return group && ctx; }
};

// A point of the curve other than infinity, from any SEC1 encoding.
Own<EC_POINT> read_point(const Curve& c, std::string_view bytes) {
  if (bytes.empty()) return nullptr;
  Own<EC_POINT> p(EC_POINT_new(c.group.get()));
  if (!p) return nullptr;
  // Rejected input leaves entries in OpenSSL's error queue; they are dropped so that a later,
  // unrelated failure does not report them.
  if (EC_POINT_oct2point(c.group.get(), p.get(), u8(bytes), bytes.size(), c.ctx.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  // SEC1 has a valid encoding for infinity, a single zero byte, which decodes without error. It
  // has to be refused here, since every multiple of it is infinity again and no secret could come
  // from it.
  if (EC_POINT_is_at_infinity(c.group.get(), p.get()) ||
      EC_POINT_is_on_curve(c.group.get(), p.get(), c.ctx.get()) != 1)
    return nullptr;
  return p;
}

std::optional<std::string> encode_point(const Curve& c, const EC_POINT* p) {
  std::string out(kPointBytes, '\0');
  // The return value is the number of bytes written, so anything but 65 is a failure.
  if (EC_POINT_point2oct(c.group.get(), p, POINT_CONVERSION_UNCOMPRESSED, u8(out), out.size(),
                         c.ctx.get()) != kPointBytes)
    return std::nullopt;
  return out;
}

// scalar × point (or × the generator), its X coordinate as 32 bytes.
std::optional<std::string> shared_x(const Curve& c, const BIGNUM* scalar, const EC_POINT* peer) {
  Own<EC_POINT> r(EC_POINT_new(c.group.get()));
  // EC_POINT_mul adds generator × third argument to point × scalar. The null third argument drops
  // the generator term and leaves scalar × peer.
  if (!r || EC_POINT_mul(c.group.get(), r.get(), nullptr, peer, scalar, c.ctx.get()) != 1)
    return std::nullopt;
  if (EC_POINT_is_at_infinity(c.group.get(), r.get())) return std::nullopt;
  Own<BIGNUM> x(BN_new());
  if (!x ||
      EC_POINT_get_affine_coordinates(c.group.get(), r.get(), x.get(), nullptr, c.ctx.get()) != 1)
    return std::nullopt;
  std::string out(kKeyBytes, '\0');
  // Pads on the left with zeros. An X that needs only 31 bytes still comes out as 32 with a
  // leading 00, so both sides feed the same bytes to the key derivation.
  if (BN_bn2binpad(x.get(), u8(out), static_cast<int>(out.size())) != 32) return std::nullopt;
  return out;
}

std::optional<std::string> public_of(const Curve& c, const BIGNUM* scalar) {
  Own<EC_POINT> pub(EC_POINT_new(c.group.get()));
  // The scalar stands in the generator's place and the point is null, the reverse of shared_x,
  // which gives scalar × generator.
  if (!pub || EC_POINT_mul(c.group.get(), pub.get(), scalar, nullptr, nullptr, c.ctx.get()) != 1)
    return std::nullopt;
  return encode_point(c, pub.get());
}

// A random scalar in [1, n-1]: 32 bytes from the system's generator, drawn
// again until they fall in range.
Own<BIGNUM> random_scalar(const Curve& c) {
  const BIGNUM* order = EC_GROUP_get0_order(c.group.get());
  // Redrawing keeps every scalar equally likely, whereas reducing modulo n would favour small
  // ones. The order of P-256 lies so close below 2^256 that a draw is refused about once in 2^32.
  for (;;) {
    std::string raw = random_bytes(kKeyBytes);
    // Clears the raw bytes at the end of each round, whether the draw was used or refused.
    Wiper w{raw};
    Own<BIGNUM> k(BN_secure_new());
    if (!k || !BN_bin2bn(u8(raw), static_cast<int>(raw.size()), k.get())) return nullptr;
    if (!BN_is_zero(k.get()) && BN_cmp(k.get(), order) < 0) return k;
  }
}

Result<std::string> deflate_raw(std::string_view payload) {
  z_stream z{};
  // Negative window bits select raw deflate: a 32 KiB window with no zlib header and no checksum.
  // inflate_payload must pass the same -15, and damage to the data is not detected at this layer
  // by a checksum.
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return fail(fmt::format("compression failed: {}", z.msg ? z.msg : "could not start"));
  // One buffer of the worst-case size, so no partial copy of the plain
  // payload is left behind by a reallocation.
  std::string out(deflateBound(&z, payload.size()), '\0');
  z.next_in = const_cast<Bytef*>(u8(payload));
  z.avail_in = static_cast<uInt>(payload.size());
  z.next_out = u8(out);
  z.avail_out = static_cast<uInt>(out.size());
  // All input is present and the output has worst-case room, so one Z_FINISH call must end the
  // stream. Any other code than Z_STREAM_END is a failure.
  int rc = ::deflate(&z, Z_FINISH);
  std::string error = z.msg ? z.msg : "stream error";
  std::size_t produced = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    wipe(out);
    return fail(fmt::format("compression failed: {}", error));
  }
  out.resize(produced);
  return out;
}

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // randombytes_buf has no error result to check; n of 0 gives an empty string.
  randombytes_buf(out.data(), n);
  return out;
}

Result<std::string> deflate_payload(std::string_view payload) {
  return deflate_raw(payload);
}

void wipe(std::string& s) {
  // sodium_memzero is not optimised away, as a plain memset ahead of a release may be. Capacity is
  // used, not size, because shrinking a string leaves old bytes behind: after a resize from 100
  // bytes to 10, most of the other 90 are still in the buffer.
  if (s.capacity() > 0) sodium_memzero(s.data(), s.capacity());
  s.clear();
}

// Declaring this destructor also suppresses the implicit move constructor, so a BundleKey is
// copied even through std::move. Each copy clears its own scalar when it goes.
BundleKey::~BundleKey() {
  wipe(scalar);
}

// ---- primitives --------------------------------------------------------------

Result<std::string> aead_seal(std::string_view key, std::string_view nonce, std::string_view ad,
                              std::string_view plaintext) {
  // libsodium takes bare pointers and reads 32 key bytes and 24 nonce bytes whatever the strings
  // hold, so the lengths must be checked first.
  if (key.size() != kKeyBytes) return fail("internal key size error");
  if (nonce.size() != kNonceBytes) return fail("encryption failed");
  // Ciphertext and tag share one string: 100 bytes of plaintext give 116. The nonce is not part of
  // it, so the caller has to keep it for opening, and must not use it twice with one key.
  std::string out(plaintext.size() + kTagBytes, '\0');
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(u8(out), &len, u8(plaintext), plaintext.size(),
                                                 u8(ad), ad.size(), nullptr, u8(nonce),
                                                 u8(key)) != 0)
    return fail("encryption failed");
  out.resize(len);
  return out;
}

std::optional<std::string> aead_open(std::string_view key, std::string_view nonce,
                                     std::string_view ad, std::string_view ciphertext) {
  // The tag length check must come before the subtraction below, where a 10-byte input would wrap
  // around to a huge size.
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes || ciphertext.size() < kTagBytes)
    return std::nullopt;
  std::string k(key);
  Wiper wk{k};
  std::string out(ciphertext.size() - kTagBytes, '\0');
  unsigned long long len = 0;
  // The tag covers the ciphertext and `ad`, so opening needs exactly the `ad` used for sealing. A
  // wrong key, changed data and a different `ad` all end in the same nullopt.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(u8(out), &len, nullptr, u8(ciphertext),
                                                 ciphertext.size(), u8(ad), ad.size(), u8(nonce),
                                                 u8(k)) != 0) {
    wipe(out);
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

Result<std::string> derive_password_key(std::string_view password, std::string_view salt,
                                        std::uint32_t memory_kib, std::uint32_t iterations,
                                        std::uint32_t parallelism) {
  // Checked before anything is allocated: the header is the file's to say.
  const bool in_bounds = memory_kib >= 8 && memory_kib <= kMaxArgon2MemoryKiB &&
                         std::uint64_t(memory_kib) >= 8ull * parallelism && iterations >= 1 &&
                         iterations <= 16 && parallelism >= 1 && parallelism <= 8;
  if (!in_bounds) return fail("unsupported key-derivation parameters in bundle header");
  std::string out(kKeyBytes, '\0');
  if (!argon2id({memory_kib, iterations, parallelism}, password, salt,
                {reinterpret_cast<unsigned char*>(out.data()), out.size()})) {
    wipe(out);
    return fail("key derivation failed");
  }
  return out;
}

Result<std::string> derive_certificate_wrap_key(std::string_view shared_secret,
                                                std::string_view ephemeral_public,
                                                std::string_view recipient_public) {
  // Ties the wrap key to both public points, not just to the shared secret. Sealing and opening
  // must pass them in the same order. With 65-byte points the info is 35 + 65 + 65 = 165 bytes,
  // and as the lengths are fixed no separators are needed.
  std::string info;
  info.reserve(kHkdfLabel.size() + ephemeral_public.size() + recipient_public.size());
  info += kHkdfLabel;
  info += ephemeral_public;
  info += recipient_public;
  Own<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(kKeyBytes, '\0');
  // Passed in as the room available and overwritten with the length produced, hence the comparison
  // at the end of the chain.
  std::size_t len = out.size();
  // No salt: HKDF then keys its extract step with zeros of the hash's length.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u8(shared_secret),
                                 static_cast<int>(shared_secret.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u8(info), static_cast<int>(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), u8(out), &len) != 1 || len != kKeyBytes) {
    ERR_clear_error();
    wipe(out);
    return fail("key derivation failed");
  }
  return out;
}

std::string key_wrap_context(BackupMode mode, std::string_view algorithm) {
  // Password mode with an algorithm named "x" gives "morvane-bundle-1/password/x". The words are
  // part of what a wrapped key is bound to, so changing one makes keys wrapped under the old text
  // fail to open.
  std::string out(kWrapLabel);
  out += mode == BackupMode::password ? "password" : "certificate";
  out += '/';
  out += algorithm;
  return out;
}

std::optional<std::string> inflate_payload(std::string_view raw) {
  z_stream z{};
  // Matches the raw format deflate_raw writes; a stream with a zlib or gzip header fails in
  // inflate.
  if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
  constexpr std::size_t kChunk = 32 * 1024;
  std::string out;
  // Covers the early exits; the success path moves the text out of `out` first.
  Wiper w{out};
  char buf[kChunk];
  std::size_t offset = 0;
  bool ok = false;
  for (;;) {
    // Refills only once zlib has used up the previous piece. avail_in starts at 0, so the first
    // round loads input too, and an empty `raw` falls through to the check at the loop's end.
    if (z.avail_in == 0 && offset < raw.size()) {
      std::size_t take = std::min(kChunk, raw.size() - offset);
      z.next_in = const_cast<Bytef*>(u8(raw.substr(offset)));
      z.avail_in = static_cast<uInt>(take);
      offset += take;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = kChunk;
    int rc = ::inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only says that this call could make no progress. The last check in the loop
    // decides whether that is final: with input used up and output room left over, nothing more
    // can come. A full output buffer may hide pending data, so it goes round again.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) break;
    // Never takes more than the limit leaves: with 536,870,000 bytes collected, only 912 of a full
    // chunk are kept.
    std::size_t got = std::min(kChunk - z.avail_out, kInflateLimit - out.size());
    if (out.size() + got > out.capacity()) {
      // Grown by hand so that the old buffer is wiped, not just released.
      std::string bigger;
      // Doubling keeps the total copying proportional to the output. Capping at the limit still
      // leaves enough room, because `got` was clamped to it, so the append below does not
      // reallocate and strand an unwiped buffer.
      bigger.reserve(std::min(kInflateLimit, std::max(out.capacity() * 2, out.size() + got)));
      bigger.append(out);
      wipe(out);
      out.swap(bigger);
    }
    out.append(buf, got);
    // At the limit the output is cut short without an error.
    if (rc == Z_STREAM_END || out.size() >= kInflateLimit) {
      ok = true;
      break;
    }
    // No input left and no progress: the stream never ended.
    if (z.avail_in == 0 && offset >= raw.size() && z.avail_out != 0) break;
  }
  // The loop leaves by break, not return, so that this buffer of plain data is cleared and the
  // zlib state freed on every outcome.
  sodium_memzero(buf, sizeof buf);
  inflateEnd(&z);
  if (!ok) return std::nullopt;
  // Returning `out` directly could make it the caller's object itself, which the Wiper would then
  // erase on the way out. After the swap the Wiper finds only an empty string.
  std::string result;
  result.swap(out);
  return result;
}

std::optional<std::string> extract_pem_block(std::string_view text, std::string_view label) {
  const std::string begin = "-----BEGIN " + std::string(label) + "-----";
  const std::string end = "-----END " + std::string(label) + "-----";
  std::size_t at = 0;
  // The label must match in full: a search for "PRIVATE KEY" passes over "EC PRIVATE KEY", as the
  // dashes and BEGIN have to stand directly before it.
  while ((at = text.find(begin, at)) != std::string_view::npos) {
    // A marker counts at the start of the text, at the start of a line, or straight after five
    // dashes, which allows an END line run together with the next BEGIN. One in the middle of
    // other text, such as "x-----BEGIN", is skipped.
    bool accepted =
        at == 0 || text[at - 1] == '\n' || (at >= 5 && text.substr(at - 5, 5) == "-----");
    if (accepted) {
      std::size_t stop = text.find(end, at + begin.size());
      // Giving up is enough here: with no END after this marker, there is none after a later one
      // either.
      if (stop == std::string_view::npos) return std::nullopt;
      return std::string(text.substr(at, stop + end.size() - at));
    }
    at += 1;
  }
  return std::nullopt;
}

std::string pem_block(std::string_view label, std::string_view der) {
  std::string b64 = base64_encode(der);
  std::string out = "-----BEGIN " + std::string(label) + "-----\r\n";
  // 100 bytes of DER make 136 characters, written as lines of 64, 64 and 8.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += "\r\n";
  }
  out += "-----END " + std::string(label) + "-----\r\n";
  // The input may be a private key, whose base64 form is just as secret.
  wipe(b64);
  return out;
}

std::string key_file_text(std::string_view bundle_file_name, const BundleIdentity& identity) {
  // The notes end in a newline, so the first BEGIN marker starts a line and extract_pem_block
  // accepts it. load_bundle_key looks for private key labels only and passes over notes and
  // certificate.
  std::string out = "# Morvane bundle identity — KEEP THIS FILE SAFE.\n";
  out += "# It is the ONLY way to import " + std::string(bundle_file_name) + ".\n";
  out += "# Anyone holding it can read every secret in that bundle.\n";
  out += identity.certificatePem;
  out += identity.privateKeyPem;
  return out;
}

// ---- keys --------------------------------------------------------------------

namespace {

// The DER of a PEM block whose label is exactly `label`, decoded strictly.
std::optional<std::string> pem_der(std::string_view block, std::string_view label) {
  Own<BIO> bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  // On success OpenSSL allocates all three buffers, and they are released below whether or not the
  // block is accepted.
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> out;
  // A non-empty header is how traditional PEM marks an encrypted block, whose data would not be
  // plain DER; such a block is refused.
  if (name && label == name && header && header[0] == '\0')
    out = std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  // Zeroed before release, as these bytes are a private key's DER.
  OPENSSL_clear_free(data, static_cast<std::size_t>(len));
  return out;
}

bool is_p256(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1)
    return false;
  // Both names denote the same curve; either spelling is accepted.
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

// Keeps only the scalar and computes the public point from it, so the two always belong together
// whatever public part the file carries.
std::optional<BundleKey> key_from_pkey(EVP_PKEY* key) {
  if (!is_p256(key)) return std::nullopt;
  // Must start as null: OpenSSL then allocates the number, and `d` takes over ownership.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
  Own<BIGNUM> d(raw);
  Curve c;
  // A private scalar has to lie in 1 to n-1, the same range random_scalar draws from.
  if (!c.ok() || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(c.group.get())) >= 0)
    return std::nullopt;
  BundleKey out;
  out.scalar.assign(kKeyBytes, '\0');
  if (BN_bn2binpad(d.get(), u8(out.scalar), static_cast<int>(kKeyBytes)) != 32) return std::nullopt;
  auto pub = public_of(c, d.get());
  if (!pub) return std::nullopt;
  out.publicKey = std::move(*pub);
  return out;
}

std::optional<BundleKey> read_pkcs8(std::string_view der) {
  const unsigned char* p = u8(der);
  Own<PKCS8_PRIV_KEY_INFO> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  // The parser moves `p` past what it read, so this demands that the structure fill the input
  // exactly; even one trailing byte is refused.
  if (!info || p != u8(der) + der.size()) return std::nullopt;
  // May be null for a key type OpenSSL cannot convert; is_p256 turns that into a refusal.
  Own<EVP_PKEY> key(EVP_PKCS82PKEY(info.get()));
  return key_from_pkey(key.get());
}

std::optional<BundleKey> read_sec1(std::string_view der) {
  const unsigned char* p = u8(der);
  Own<EVP_PKEY> key(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, static_cast<long>(der.size())));
  if (!key || p != u8(der) + der.size()) return std::nullopt;
  return key_from_pkey(key.get());
}

}  // namespace

Result<BundleKey> load_bundle_key(std::string_view text) {
  // PKCS#8 is tried first. The "EC PRIVATE KEY" form is tried when no such block exists and also
  // when one exists but is unusable. Every intermediate copy of the key is wiped, and all causes
  // end in one message.
  std::optional<BundleKey> key;
  if (auto block = extract_pem_block(text, "PRIVATE KEY")) {
    if (auto der = pem_der(*block, "PRIVATE KEY")) {
      key = read_pkcs8(*der);
      wipe(*der);
    }
    wipe(*block);
  }
  if (!key) {
    if (auto block = extract_pem_block(text, "EC PRIVATE KEY")) {
      if (auto der = pem_der(*block, "EC PRIVATE KEY")) {
        key = read_sec1(*der);
        wipe(*der);
      }
      wipe(*block);
    }
  }
  ERR_clear_error();
  if (!key) return fail(std::string(kUnusableKeyFile));
  return std::move(*key);
}

Result<BundleIdentity> generate_bundle_identity(std::string_view label) {
  Own<EVP_PKEY> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(fmt::format("key generation failed: {}", openssl_error_text()));

  std::string_view trimmed = label;
  // The cast matters: isspace is undefined for negative values, which UTF-8 bytes become where
  // char is signed.
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front())))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back())))
    trimmed.remove_suffix(1);
  std::string cn =
      trimmed.empty() ? std::string("Morvane bundle") : "Morvane bundle — " + std::string(trimmed);

  BundleIdentity id;
  {
    std::size_t len = 0;
    // Sized for the uncompressed form, the one encode_point produces; a key reported in another
    // length is refused.
    std::string pub(kPointBytes, '\0');
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, u8(pub), pub.size(),
                                        &len) != 1 ||
        len != kPointBytes)
      return fail("generated certificate key is unusable");
    id.publicKey = std::move(pub);
  }

  Own<X509> cert(X509_new());
  if (!cert) return fail(fmt::format("certificate setup failed: {}", openssl_error_text()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(u8(id.publicKey), id.publicKey.size(), digest);
  // Clears the sign bit, so the serial is positive and fits in the 20 bytes X.509 allows. A first
  // byte of F3 becomes 73; left as it was, DER would put a zero byte in front and make it 21.
  // Being a hash of the public key, the serial needs no counter.
  digest[0] &= 0x7F;
  Own<BIGNUM> serial_bn(BN_bin2bn(digest, 20, nullptr));
  Own<ASN1_INTEGER> serial(serial_bn ? BN_to_ASN1_INTEGER(serial_bn.get(), nullptr) : nullptr);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // Versions count from zero, so 2 means X.509 v3. The order within the chain matters: the issuer
  // is copied from the subject name, so the common name must have been added by then. Equal names
  // suit a certificate signed with its own key.
  if (!serial || X509_set_version(cert.get(), 2) != 1 ||
      X509_set_serialNumber(cert.get(), serial.get()) != 1 ||
      X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(cn.data()),
                                 static_cast<int>(cn.size()), -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z") != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return fail(fmt::format("certificate setup failed: {}", openssl_error_text()));
  // Signing comes last because the signature covers every field set above. X509_sign returns the
  // signature's length, so zero or less is failure.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0)
    return fail(fmt::format("certificate generation failed: {}", openssl_error_text()));

  // Puts the new point through the same read_point that ephemeral_share applies to a recipient, so
  // an unusable identity fails now and not at sealing.
  Curve c;
  if (!c.ok() || !read_point(c, id.publicKey)) return fail("generated certificate key is unusable");

  // The first call only measures. The second writes and advances the pointer it is given, which is
  // why a separate `p` is passed.
  int der_len = i2d_X509(cert.get(), nullptr);
  if (der_len <= 0) return fail(fmt::format("certificate generation failed: {}", openssl_error_text()));
  id.certificateDer.assign(static_cast<std::size_t>(der_len), '\0');
  unsigned char* p = u8(id.certificateDer);
  i2d_X509(cert.get(), &p);
  id.certificatePem = pem_block("CERTIFICATE", id.certificateDer);

  PKCS8_PRIV_KEY_INFO* raw_info = EVP_PKEY2PKCS8(key.get());
  Own<PKCS8_PRIV_KEY_INFO> info(raw_info);
  int key_len = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : -1;
  if (key_len <= 0) return fail(fmt::format("key generation failed: {}", openssl_error_text()));
  std::string key_der(static_cast<std::size_t>(key_len), '\0');
  // Clears the DER form on every return. The PEM text made from it lives on in `id`, which has no
  // wiping destructor, so its holder has to clear privateKeyPem.
  Wiper wk{key_der};
  unsigned char* q = u8(key_der);
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &q);
  id.privateKeyPem = pem_block("PRIVATE KEY", key_der);
  return id;
}

// ---- ECDH ----------------------------------------------------------------------

Result<EphemeralShare> ephemeral_share(std::string_view recipient_public) {
  Curve c;
  if (!c.ok()) return fail("certificate public key is unusable");
  Own<EC_POINT> recipient = read_point(c, recipient_public);
  if (!recipient) return fail("certificate public key is unusable");
  // A new scalar for each call, freed and zeroed on return. Afterwards the secret can be
  // recomputed only with the recipient's private key.
  Own<BIGNUM> scalar = random_scalar(c);
  if (!scalar) return fail("key derivation failed");
  auto ephemeral = public_of(c, scalar.get());
  auto shared = shared_x(c, scalar.get(), recipient.get());
  if (!ephemeral || !shared) {
    // The secret may exist although the public point failed; it is still a plain string here, with
    // no destructor to wipe it.
    if (shared) wipe(*shared);
    return fail("key derivation failed");
  }
  EphemeralShare out;
  out.ephemeralPublicKey = std::move(*ephemeral);
  out.sharedSecret = std::move(*shared);
  return out;
}

std::optional<std::string> shared_secret_with(const BundleKey& key,
                                              std::string_view ephemeral_public) {
  Curve c;
  if (!c.ok()) return std::nullopt;
  Own<EC_POINT> point = read_point(c, ephemeral_public);
  if (!point) return std::nullopt;
  Own<BIGNUM> d(BN_secure_new());
  if (!d || !BN_bin2bn(u8(key.scalar), static_cast<int>(key.scalar.size()), d.get()))
    return std::nullopt;
  // Yields the same X as ephemeral_share did, because d × (e × G) equals e × (d × G), with d this
  // key's scalar and e the ephemeral one.
  return shared_x(c, d.get(), point.get());
}

EphemeralShare::~EphemeralShare() {
  wipe(sharedSecret);
}

}  // namespace morvane::backup
