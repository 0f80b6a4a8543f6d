// The bundle file: its header, and sealing and opening a payload under a
// password or a key file.
#include "backup/bundle.hpp"

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"

namespace morvane::backup {

namespace {

// Length of the salt for new bundles. Opening takes the salt from the header at whatever length it
// has there.
constexpr std::size_t kSaltBytes = 16;

// open_bundle uses this one sentence for most failures after the mode check, from a missing
// section to a payload that does not inflate.
std::string_view mode_failure(BackupMode mode) {
  return mode == BackupMode::password ? kWrongPassword : kWrongKeyFile;
}

std::string quoted(std::string_view s) {
  return "\"" + std::string(s) + "\"";
}

// ---- headers ----------------------------------------------------------------

// The record reader accepts a record's array form too; a bundle header and
// its two sections are objects only.
bool header_shapes_are_objects(std::string_view bytes) {
  auto tree = json::parse(bytes);
  if (!tree || !tree->is_object()) return false;
  // An absent or null section passes, since a bundle fills in only the one its mode needs;
  // open_bundle reports the one it misses.
  for (const char* key : {"kdf", "wrap"}) {
    const json::Value* v = tree->find(key);
    if (v && !v->is_null() && !v->is_object()) return false;
  }
  return true;
}

// Needs at least four bytes in `b`. The cast to unsigned char matters where char is signed: a byte
// of 0x80 or more would otherwise spread ones over the higher bits. Bytes 00 00 01 2C give 300.
std::uint32_t read_be32(std::string_view b) {
  return (std::uint32_t(static_cast<unsigned char>(b[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(b[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(b[2])) << 8) |
         std::uint32_t(static_cast<unsigned char>(b[3]));
}

}  // namespace

// ---- the file ----------------------------------------------------------------

Result<ParsedBundle> read_bundle_header(std::string_view file) {
  // 13 is the nine bytes of the magic plus four for the header length. The size test comes first,
  // so the reads below stay inside the file.
  if (file.size() < 13 || file.substr(0, kMagic.size()) != kMagic)
    return fail("not a Morvane bundle file");
  const std::uint32_t h = read_be32(file.substr(9, 4));
  if (h > kMaxHeaderLength) return fail("bundle file is damaged (implausible header)");
  // With `<=` at least one byte must follow the header: a header of 300 bytes needs a file of 314
  // or more. The sum is done in 64 bits so it can't wrap.
  if (file.size() <= 13 + std::uint64_t(h)) return fail("bundle file is truncated");
  std::string_view bytes = file.substr(13, h);
  if (!header_shapes_are_objects(bytes)) return fail("bundle file is damaged (unreadable header)");
  auto header = json::from_text<BundleHeader>(bytes);
  if (!header) return fail("bundle file is damaged (unreadable header)");
  if (header->format != kFormat)
    return fail(fmt::format("unsupported bundle format version {} — this build reads version {}",
                            header->format, kFormat));
  if (header->aead != kAead) return fail("unsupported bundle encryption " + quoted(header->aead));
  // The header bytes are passed on as stored, because they are authenticated with the payload;
  // writing the parsed header out again could give different bytes and fail to open.
  return ParsedBundle{std::move(*header), bytes, file.substr(13 + h)};
}

// ---- sealing and opening ------------------------------------------------------

Result<std::string> seal_bundle(std::string_view payload, const BundleProtection& protection) {
  // Each bundle gets a fresh data key, which encrypts the payload; the password or certificate
  // only protects this key. The order below is fixed: the wrapped key goes into the header, and
  // the finished header goes into the payload's seal.
  std::string data_key = random_bytes(kKeyBytes);
  Wiper wd{data_key};
  const std::string nonce = random_bytes(kNonceBytes);

  BundleHeader h;
  h.format = kFormat;
  h.app = "morvane";
  h.appVersion = std::string(kAppVersion);
  h.aead = std::string(kAead);
  h.compression = "deflate";
  h.nonce = base64_encode(nonce);

  if (const auto* pw = std::get_if<PasswordProtection>(&protection)) {
    const std::string salt = random_bytes(kSaltBytes);
    auto kek =
        derive_password_key(pw->password, salt, pw->memoryKib, pw->iterations, pw->parallelism);
    if (!kek) return fail(kek.error());
    Wiper wk{*kek};
    const std::string wrap_nonce = random_bytes(kNonceBytes);
    // The context ties the wrapped key to its mode and algorithm. open_bundle builds the same
    // context, so the two must change together.
    auto wrapped = MV_TRY(aead_seal(*kek, wrap_nonce,
                             key_wrap_context(BackupMode::password, kKdfAlgorithm), data_key));
    h.mode = BackupMode::password;
    // Costs and salt are stored because opening has to repeat the derivation with the same values.
    // New defaults therefore leave existing bundles readable.
    h.kdf =
        KdfHeader{std::string(kKdfAlgorithm), 19, pw->memoryKib, pw->iterations, pw->parallelism,
                  base64_encode(salt)};
    // Here the nonce stands in front of the wrapped key in one field; certificate mode keeps it in
    // the wrap section instead.
    h.wrappedKey = base64_encode(wrap_nonce + wrapped);
  } else {
    const auto& cert = std::get<CertificateProtection>(protection);
    // The ephemeral public key goes into the header, so the holder of the recipient's private key
    // can reach the same shared secret.
    auto share = MV_TRY(ephemeral_share(cert.recipientPublicKey));
    auto kek = MV_TRY(derive_certificate_wrap_key(share.sharedSecret, share.ephemeralPublicKey,
                                                  cert.recipientPublicKey));
    Wiper wk{kek};
    const std::string wrap_nonce = random_bytes(kNonceBytes);
    auto wrapped = MV_TRY(aead_seal(kek, wrap_nonce,
                             key_wrap_context(BackupMode::certificate, kWrapAlgorithm), data_key));
    h.mode = BackupMode::certificate;
    h.wrap = WrapHeader{std::string(kWrapAlgorithm), base64_encode(share.ephemeralPublicKey),
                        base64_encode(cert.certificate), base64_encode(wrap_nonce)};
    h.wrappedKey = base64_encode(wrapped);
  }

  // Compression comes before encryption, since encrypted bytes look random and would not shrink.
  auto compressed = MV_TRY(deflate_payload(payload));
  Wiper wc{compressed};

  h.addedAt = now_rfc3339();
  // Nothing in the header may change after this line: the same text is authenticated by the seal
  // and written to the file.
  const std::string header = json::to_text(h);
  auto sealed = MV_TRY(aead_seal(data_key, nonce, header, compressed));

  std::string file;
  file.reserve(13 + header.size() + sealed.size());
  file += kMagic;
  // Highest byte first, as read_be32 expects; each cast keeps the low eight bits, so 300 is
  // written as 00 00 01 2C.
  const auto hl = static_cast<std::uint32_t>(header.size());
  file += static_cast<char>(hl >> 24);
  file += static_cast<char>(hl >> 16);
  file += static_cast<char>(hl >> 8);
  file += static_cast<char>(hl);
  file += header;
  file += sealed;
  return file;
}

Result<std::string> open_bundle(std::string_view file, const BundleSecret& secret) {
  auto parsed = MV_TRY(read_bundle_header(file));
  const BundleHeader& h = parsed.header;
  const bool has_password = std::holds_alternative<PasswordSecret>(secret);
  // The mode is compared with the kind of secret before any key is derived, so the wrong kind gets
  // a sentence naming what is needed instead of a failed decryption.
  if (h.mode == BackupMode::password && !has_password) return fail(std::string(kNeedsPassword));
  if (h.mode == BackupMode::certificate && has_password)
    return fail(std::string(kNeedsCertificate));
  const std::string failure(mode_failure(h.mode));

  std::string kek;
  // Set up while the key is still empty, so every return below, early ones included, is covered.
  Wiper wk{kek};
  std::string wrap_nonce, encrypted_key;
  if (h.mode == BackupMode::password) {
    if (!h.kdf) return fail(failure);
    if (h.kdf->algorithm != kKdfAlgorithm)
      return fail("unsupported bundle key derivation " + quoted(h.kdf->algorithm));
    auto salt = base64_decode_strict(h.kdf->salt);
    if (!salt) return fail(failure);
    auto derived = MV_TRY(derive_password_key(std::get<PasswordSecret>(secret).password, *salt,
                                       h.kdf->memoryKib, h.kdf->iterations, h.kdf->parallelism));
    kek = std::move(derived);
    auto wrapped = base64_decode_strict(h.wrappedKey);
    // Something must follow the nonce. The test also keeps substr from throwing on a field that is
    // too short.
    if (!wrapped || wrapped->size() <= kNonceBytes) return fail(failure);
    wrap_nonce = wrapped->substr(0, kNonceBytes);
    encrypted_key = wrapped->substr(kNonceBytes);
  } else {
    if (!h.wrap) return fail(failure);
    if (h.wrap->algorithm != kWrapAlgorithm)
      return fail("unsupported bundle key wrap " + quoted(h.wrap->algorithm));
    auto key = MV_TRY(load_bundle_key(std::get<KeyFileSecret>(secret).text));
    auto ephemeral = base64_decode_strict(h.wrap->ephemeralPublicKey);
    if (!ephemeral) return fail(failure);
    auto shared = shared_secret_with(key, *ephemeral);
    if (!shared) return fail(failure);
    Wiper ws{*shared};
    // The public key comes from the key file, not from the certificate in the header. Another key
    // file gives another wrapping key, and the unwrap below fails.
    auto derived = MV_TRY(derive_certificate_wrap_key(*shared, *ephemeral, key.publicKey));
    kek = std::move(derived);
    auto n = base64_decode_strict(h.wrap->nonce);
    auto wrapped = base64_decode_strict(h.wrappedKey);
    if (!n || !wrapped) return fail(failure);
    wrap_nonce = std::move(*n);
    encrypted_key = std::move(*wrapped);
  }

  // A wrong password shows up here: its derivation succeeds, but the key it gives does not
  // authenticate the wrapped data key.
  auto data_key = aead_open(
      kek, wrap_nonce,
      key_wrap_context(h.mode, h.mode == BackupMode::password ? kKdfAlgorithm : kWrapAlgorithm),
      encrypted_key);
  if (!data_key) return fail(failure);
  Wiper wd{*data_key};
  if (data_key->size() != kKeyBytes) return fail(failure);

  auto nonce = base64_decode_strict(h.nonce);
  if (!nonce) return fail(failure);
  // The stored header bytes take part, so one changed byte in the header makes this fail even with
  // the right data key.
  auto plain = aead_open(*data_key, *nonce, parsed.header_bytes, parsed.ciphertext);
  if (!plain) return fail(failure);
  // seal_bundle writes "deflate", but an uncompressed payload is accepted when reading.
  if (h.compression == "none") return std::move(*plain);
  if (h.compression != "deflate") {
    wipe(*plain);
    return fail("unsupported bundle compression " + quoted(h.compression));
  }
  auto inflated = inflate_payload(*plain);
  // The compressed text is wiped before the result is looked at, so a failed inflate does not
  // leave it behind.
  wipe(*plain);
  if (!inflated) return fail(failure);
  return std::move(*inflated);
}

Result<SealedBundle> seal_bundle_task(std::string& password, std::string& payload,
                                      const std::optional<std::string>& label, bool certificate) {
  // Both strings come by reference so the wipe reaches the caller's own; the caller can't use the
  // payload afterwards. In certificate mode the password is left untouched.
  Wiper wp{payload};
  if (certificate) {
    // The key pair is new for this bundle, so the identity is returned along with it: without the
    // private half the bundle can't be opened.
    auto identity = MV_TRY(generate_bundle_identity(label.value_or("")));
    auto bundle =
        seal_bundle(payload, CertificateProtection{identity.certificateDer, identity.publicKey});
    if (!bundle) return fail(bundle.error());
    return SealedBundle{std::move(*bundle), std::move(identity)};
  }
  Wiper wpw{password};
  PasswordProtection protection{password, 65536, 3, 1};
  // The protection holds its own copy of the password, which the wiper above does not reach.
  Wiper wcopy{protection.password};
  auto bundle = MV_TRY(seal_bundle(payload, protection));
  return SealedBundle{std::move(bundle), std::nullopt};
}

}  // namespace morvane::backup
