#pragma once
// The backup bundle's cryptography: the AEAD that seals the payload and the
// data key, the two ways a data key is protected (Argon2id from a password,
// ECDH P-256 towards a key file's certificate), the key file itself, PEM and
// the raw deflate stream. Pure functions over bytes; nothing kept between
// calls.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "model/backup.hpp"

namespace morvane::backup {

using model::BackupMode;

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 24;
inline constexpr std::size_t kInflateLimit = 536'870'912;

inline constexpr std::string_view kUnusableKeyFile =
    "that file does not contain a usable Morvane bundle key";

// Overwrites the bytes (its whole capacity) with zeros.
void wipe(std::string& s);

// Wipes a string when the scope ends, on every path.
struct Wiper {
  std::string& s;
  ~Wiper() { wipe(s); }
};

// `n` bytes from the system's generator.
std::string random_bytes(std::size_t n);

struct BundleIdentity {
  std::string certificateDer;
  std::string certificatePem;
  std::string privateKeyPem;
  std::string publicKey;  // 65-byte uncompressed SEC1 point
};

Result<BundleIdentity> generate_bundle_identity(std::string_view label);
// The 32-byte private scalar of the key file's key and its own public point.
struct BundleKey {
  std::string scalar;
  std::string publicKey;
  ~BundleKey();
};
Result<BundleKey> load_bundle_key(std::string_view key_file_text);

Result<std::string> derive_password_key(std::string_view password, std::string_view salt,
                                        std::uint32_t memory_kib, std::uint32_t iterations,
                                        std::uint32_t parallelism);
Result<std::string> derive_certificate_wrap_key(std::string_view shared_secret,
                                                std::string_view ephemeral_public,
                                                std::string_view recipient_public);
std::string key_wrap_context(BackupMode mode, std::string_view algorithm);
// One raw deflate stream at level 6, and back.
Result<std::string> deflate_payload(std::string_view payload);
std::optional<std::string> inflate_payload(std::string_view raw);
std::optional<std::string> extract_pem_block(std::string_view text, std::string_view label);
Result<std::string> aead_seal(std::string_view key, std::string_view nonce, std::string_view ad,
                              std::string_view plaintext);
std::optional<std::string> aead_open(std::string_view key, std::string_view nonce,
                                     std::string_view ad, std::string_view ciphertext);

// PEM with 64-character lines, every line ended by CR LF.
std::string pem_block(std::string_view label, std::string_view der);
// The ".mvkey.pem" text for a bundle of this file name.
std::string key_file_text(std::string_view bundle_file_name, const BundleIdentity& identity);

// Certificate mode, sealing: a fresh ephemeral key's public point and its
// shared secret with the recipient's point.
struct EphemeralShare {
  std::string ephemeralPublicKey;  // 65-byte uncompressed SEC1 point
  std::string sharedSecret;        // the X coordinate, 32 bytes
  ~EphemeralShare();
};
Result<EphemeralShare> ephemeral_share(std::string_view recipient_public);
// Certificate mode, opening: the shared secret of the key file's key with the
// bundle's ephemeral point; none for a point that is not on the curve.
std::optional<std::string> shared_secret_with(const BundleKey& key,
                                              std::string_view ephemeral_public);

}  // namespace morvane::backup
