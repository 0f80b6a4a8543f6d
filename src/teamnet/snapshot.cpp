// The member snapshot: what a member may use, its version and its seal.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>

#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"

namespace morvane::teamnet {

namespace {

// Salt and info both enter the HKDF in derive_snapshot_key, so a change to either yields another
// key and snapshots sealed earlier no longer open.
constexpr std::string_view kSnapshotSalt = "fjord-lantern/quill-basket/z7";
constexpr std::string_view kSnapshotInfo = "snapshot";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

bool has_feature(const model::UserAccess& a, model::TeamFeature f) {
  return std::find(a.features.begin(), a.features.end(), f) != a.features.end();
}

// Holds a reference, so it must be declared after the key it guards: destruction runs in reverse
// order and the bytes are zeroed while the string still owns them, on early returns too.
struct WipeKey {
  std::string& key;
  ~WipeKey() { sodium_memzero(key.data(), key.size()); }
};

}  // namespace

// Walks the granted servers first and notes which credentials they name, then picks those out of
// the store. Credentials need level "write" and one of four features: a member with level "read"
// and the terminal feature gets the servers, but empty "auths" and "secrets".
json::Value build_member_snapshot(const store::Store& store, const std::string& user_id,
                                  const SecretReader& secret_reader) {
  model::UserAccess access = check_member_access(store, user_id);
  const auto granted = [&](const std::string& id) {
    return std::find(access.serverIds.begin(), access.serverIds.end(), id) != access.serverIds.end();
  };
  json::Array servers;
  std::vector<std::string> wanted;
  const bool patch = has_feature(access, model::TeamFeature::patch);
  for (const auto& s : store.servers) {
    if (!granted(s.id)) continue;
    // Edited as a copy, so that withholding the patch interval leaves the caller's store as it
    // was.
    model::Server copy = s;
    if (!patch) copy.patchIntervalHours.reset();
    // Two servers sharing a credential list its id twice; that is harmless, since the loop over
    // the store's auths below only asks whether an id is present.
    for (const auto& m : copy.access)
      if (m.authId) wanted.push_back(*m.authId);
    servers.push_back(json::to_value(copy));
  }
  using model::TeamFeature;
  const bool credentials =
      access.level == "write" &&
      (has_feature(access, TeamFeature::terminal) || has_feature(access, TeamFeature::files) ||
       has_feature(access, TeamFeature::commands) || has_feature(access, TeamFeature::patch));
  json::Array auths;
  json::Value secrets = json::Value::object();
  if (credentials)
    for (const auto& a : store.auths) {
      if (std::find(wanted.begin(), wanted.end(), a.id) == wanted.end()) continue;
      // A credential travels only with its secret.
      auto secret = secret_reader(a.id);
      if (!secret) continue;
      auths.push_back(json::to_value(a));
      secrets.set(a.id, std::move(*secret));
    }
  json::Value snapshot = json::Value::object();
  snapshot.set("org", store.org.name);
  snapshot.set("level", access.level);
  snapshot.set("features", json::to_value(access.features));
  snapshot.set("servers", std::move(servers));
  snapshot.set("auths", std::move(auths));
  snapshot.set("secrets", std::move(secrets));
  return snapshot;
}

// The first 16 hex digits (64 bits) of a SHA-256 over the JSON text. Secrets are part of that
// text, so a changed password alone gives a new version, and so does a new order of the servers.
std::string snapshot_version(const json::Value& snapshot) {
  return sha256_hex(team_body(snapshot)).substr(0, 16);
}

// HKDF is fast and does no stretching, so a human passphrase must be hardened before it comes
// here, as the team file does with Argon2id.
std::string derive_snapshot_key(std::string_view key_text) {
  std::string key(32, '\0');
  // Goes in as the room available and comes back as the bytes written, hence the comparison at the
  // end of the chain.
  std::size_t len = key.size();
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u8(kSnapshotSalt), static_cast<int>(kSnapshotSalt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u8(key_text), static_cast<int>(key_text.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u8(kSnapshotInfo), static_cast<int>(kSnapshotInfo.size())) == 1 &&
            EVP_PKEY_derive(ctx.get(), u8(key), &len) == 1 && len == key.size();
  if (!ok) {
    // Never a usable key: sealing and opening then fail on their own terms.
    ERR_clear_error();
    key.clear();
  }
  return key;
}

// Output is nonce, ciphertext, tag: 100 bytes of plaintext become 24 + 100 + 16 = 140.
Result<std::string> seal_team_snapshot(std::string_view key_text, std::string_view plaintext) {
  if (sodium_init() < 0) return fail("could not seal the snapshot");
  std::string key = derive_snapshot_key(key_text);
  WipeKey wipe{key};
  // The cipher reads 32 bytes from the pointer whatever the string's length, so the empty key of a
  // failed derivation must stop here.
  if (key.size() != 32) return fail("could not seal the snapshot");
  std::string out(kNonceBytes + plaintext.size() + kTagBytes, '\0');
  // A new random nonce for each seal: one key may seal many snapshots, and a repeated nonce under
  // the same key would break the cipher's secrecy.
  os_random_bytes(out.data(), kNonceBytes);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(u8(out) + kNonceBytes, &written, u8(plaintext),
                                                 plaintext.size(), nullptr, 0, nullptr, u8(out),
                                                 u8(key)) != 0)
    return fail("could not seal the snapshot");
  return out;
}

Result<std::string> open_team_snapshot(std::string_view key_text, std::string_view sealed) {
  // Keeps the subtraction that sizes the output from wrapping below zero. Exactly 40 bytes passes
  // and stands for an empty plaintext.
  if (sealed.size() < kNonceBytes + kTagBytes) return fail("snapshot is truncated");
  if (sodium_init() < 0) return fail("could not open the snapshot");
  std::string key = derive_snapshot_key(key_text);
  WipeKey wipe{key};
  if (key.size() != 32) return fail("could not open the snapshot");
  std::string out(sealed.size() - kNonceBytes - kTagBytes, '\0');
  unsigned long long written = 0;
  // The tag is checked before any plaintext is accepted; a wrong key and an altered byte fail
  // alike and get the same sentence.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(u8(out), &written, nullptr, u8(sealed) + kNonceBytes,
                                                 sealed.size() - kNonceBytes, nullptr, 0, u8(sealed),
                                                 u8(key)) != 0)
    return fail("could not open the snapshot");
  return out;
}

}  // namespace morvane::teamnet
