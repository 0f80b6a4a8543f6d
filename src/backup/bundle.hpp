/*
 * Turns a payload text into one self-contained file and back, with two layers of keys: a random
 * data key encrypts the payload, and a key from a password or a key exchange encrypts that data
 * key. A BundlePayload written as JSON goes into seal_bundle with a BundleProtection; open_bundle
 * takes the file and the matching BundleSecret and gives the text back. On the way in,
 * read_bundle_header splits the file into a ParsedBundle, whose stored header bytes must reach
 * decryption unchanged. The record tables at the end fix the JSON names for both directions.
 */
#pragma once
// The backup bundle file: a readable header that says how the data key is
// protected, then the payload compressed with raw deflate and sealed with
// XChaCha20-Poly1305 under the header bytes (backup/crypto.hpp). Pure
// functions over bytes; no files, no locks, nothing kept between calls.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "backup/crypto.hpp"
#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"

namespace morvane::backup {

// Nine bytes long, and the reader's offsets 9 and 13 count on that; a magic of another length
// needs those changed too.
inline constexpr std::string_view kMagic = "MVBUNDLE1";
// 1 MiB. The length field is compared with this before the header is parsed, so a damaged length
// is turned down early.
inline constexpr std::uint32_t kMaxHeaderLength = 1'048'576;
// Opening asks for exactly this number; a lower one is refused just like a higher one.
inline constexpr std::uint32_t kFormat = 1;
// Written into each new header; opening does not compare it.
inline constexpr std::string_view kAppVersion = "1.1.34";
inline constexpr std::string_view kAead = "xchacha20poly1305";
// This name and the next also go into the context of the key wrap, so a new spelling would make
// existing bundles fail to open.
inline constexpr std::string_view kKdfAlgorithm = "argon2id";
inline constexpr std::string_view kWrapAlgorithm = "ecdh-p256-hkdf-sha256";

// Failed authentication looks the same for a wrong secret and for damaged data, so the sentence
// has to name both.
inline constexpr std::string_view kWrongPassword = "wrong password or corrupt bundle";
inline constexpr std::string_view kWrongKeyFile = "wrong key file or corrupt bundle";
inline constexpr std::string_view kNeedsPassword =
    "this bundle is protected by a PASSWORD — enter the export password to import it";
inline constexpr std::string_view kNeedsCertificate =
    "this bundle is protected by a CERTIFICATE — choose the matching .mvkey.pem key file to "
    "import it";

// What opening needs, besides the password, to derive the wrapping key again. A changed cost or
// salt gives a different key, and the unwrap fails.
struct KdfHeader {
  std::string algorithm;
  std::uint32_t version = 0;
  std::uint32_t memoryKib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::string salt;  // base64
};

// The certificate mode's section. Opening works from the ephemeral key, the nonce and the user's
// key file; the certificate is carried along and not used there.
struct WrapHeader {
  std::string algorithm;
  std::string ephemeralPublicKey;  // base64
  std::string certificate;         // base64
  std::string nonce;               // base64
};

// Binary values are held as base64 because the header is JSON. One of `kdf` and `wrap` is set by
// sealing, according to `mode`; the type itself does not enforce this, so opening tests for the
// one it needs.
struct BundleHeader {
  std::uint32_t format = 0;
  std::string app;
  std::string appVersion;
  std::string addedAt;
  BackupMode mode{};
  std::string aead;
  std::string compression;
  std::string nonce;  // base64
  std::optional<KdfHeader> kdf;
  std::optional<WrapHeader> wrap;
  // The layout depends on the mode: nonce followed by the encrypted data key for a password, the
  // encrypted data key alone for a certificate.
  std::string wrappedKey;  // base64
};

// The header is a copy of its own, but the two views point into the caller's buffer, which must
// outlive this object and stay unchanged.
struct ParsedBundle {
  BundleHeader header;
  std::string_view header_bytes;  // exactly as stored
  std::string_view ciphertext;
};

// The header, its bytes and the ciphertext of a whole bundle file; views
// into `file`.
Result<ParsedBundle> read_bundle_header(std::string_view file);

struct PasswordProtection {
  std::string password;
  // In KiB, so 65536 is 64 MiB, which has to be available again on the machine that opens the
  // bundle.
  std::uint32_t memoryKib = 65536;
  std::uint32_t iterations = 3;
  std::uint32_t parallelism = 1;
};
struct CertificateProtection {
  std::string certificate;         // DER, copied into the header; may be empty
  std::string recipientPublicKey;  // SEC1 point
};
using BundleProtection = std::variant<PasswordProtection, CertificateProtection>;

struct PasswordSecret {
  std::string password;
};
struct KeyFileSecret {
  std::string text;  // the key file's whole text
};
using BundleSecret = std::variant<PasswordSecret, KeyFileSecret>;

// `identity` is set in certificate mode and empty in password mode.
struct SealedBundle {
  std::string bundle;
  std::optional<BundleIdentity> identity;
};

// Does not wipe `payload`, which it only views. Keys and nonces are drawn anew on each call, so
// sealing the same text twice gives different files.
Result<std::string> seal_bundle(std::string_view payload, const BundleProtection& protection);
// The decrypted, inflated payload. The caller wipes it.
Result<std::string> open_bundle(std::string_view file, const BundleSecret& secret);
// Generates the identity in certificate mode; wipes `payload` (and, in
// password mode, `password`) whatever the outcome.
Result<SealedBundle> seal_bundle_task(std::string& password, std::string& payload,
                                      const std::optional<std::string>& label, bool certificate);

// What the payload carries.
struct FileTirrelBackupPayload {
  std::uint32_t version = 0;
  std::map<std::string, std::string> files;
  std::map<std::string, json::Value> preferences;
  std::map<std::string, std::string> secrets;
};
// The plain content of a bundle. The store stays a generic JSON value, so this type does not
// depend on the store's own fields. payload_text leaves `fileTirrel` empty.
struct BundlePayload {
  json::Value store;
  std::map<std::string, std::string> secrets;
  std::optional<std::string> knownHosts;
  std::optional<FileTirrelBackupPayload> fileTirrel;
};

}  // namespace morvane::backup

namespace morvane::json {
// The quoted names in these tables are part of the file format: renaming a member is harmless, but
// renaming its string makes existing bundles unreadable.
template <>
struct Record<backup::KdfHeader> {
  using T = backup::KdfHeader;
  static constexpr std::string_view name = "KdfHeader";
  static constexpr auto fields =
      FieldTable{req("algorithm", &T::algorithm),     req("version", &T::version),
                 req("memoryKib", &T::memoryKib),     req("iterations", &T::iterations),
                 req("parallelism", &T::parallelism), req("salt", &T::salt)};
};
template <>
struct Record<backup::WrapHeader> {
  using T = backup::WrapHeader;
  static constexpr std::string_view name = "WrapHeader";
  static constexpr auto fields =
      FieldTable{req("algorithm", &T::algorithm), req("ephemeralPublicKey", &T::ephemeralPublicKey),
                 req("certificate", &T::certificate), req("nonce", &T::nonce)};
};
// `kdf` and `wrap` are optional and left out when empty, so a header shows only its own mode's
// section.
template <>
struct Record<backup::BundleHeader> {
  using T = backup::BundleHeader;
  static constexpr std::string_view name = "BundleHeader";
  static constexpr auto fields = FieldTable{req("format", &T::format),
                                            req("app", &T::app),
                                            req("appVersion", &T::appVersion),
                                            req("addedAt", &T::addedAt),
                                            req("mode", &T::mode),
                                            req("aead", &T::aead),
                                            req("compression", &T::compression),
                                            req("nonce", &T::nonce),
                                            opt("kdf", &T::kdf, Emit::skip_none),
                                            opt("wrap", &T::wrap, Emit::skip_none),
                                            req("wrappedKey", &T::wrappedKey)};
};
template <>
struct Record<backup::FileTirrelBackupPayload> {
  using T = backup::FileTirrelBackupPayload;
  static constexpr std::string_view name = "FileTirrelBackupPayload";
  static constexpr auto fields =
      FieldTable{req("version", &T::version), req("files", &T::files),
                 req("preferences", &T::preferences), req("secrets", &T::secrets)};
};
// The two optional parts leave no key in the JSON when empty, so a payload without pins has no
// "knownHosts" at all.
template <>
struct Record<backup::BundlePayload> {
  using T = backup::BundlePayload;
  static constexpr std::string_view name = "BundlePayload";
  static constexpr auto fields = FieldTable{req("store", &T::store), req("secrets", &T::secrets),
                                            opt("knownHosts", &T::knownHosts, Emit::skip_none),
                                            opt("fileTirrel", &T::fileTirrel, Emit::skip_none)};
};
}  // namespace morvane::json
