// The host's TLS identity: a P-256 key in the credential store and its
// self-signed certificate in the store, made once and kept.
#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "logs/logs.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"

namespace morvane::teamnet {

namespace {

Result<TeamTlsIdentity> make_identity() {
  auto failed = [] { return fail("certificate generation failed: " + openssl_error_text()); };
  auto made = make_self_signed("Morvane team host", kTeamCertName);
  if (!made) return failed();
  X509* cert = made->cert.get();
  EVP_PKEY* key = made->key.get();

  TeamTlsIdentity out;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return failed();
  out.certificate.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return failed();
  unsigned char* kder = nullptr;
  len = i2d_PKCS8_PRIV_KEY_INFO(p8, &kder);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return failed();
  out.private_key.assign(reinterpret_cast<char*>(kder), static_cast<std::size_t>(len));
  OPENSSL_clear_free(kder, static_cast<std::size_t>(len));
  out.fingerprint = sha256_hex(out.certificate);
  return out;
}

}  // namespace

Result<TeamTlsIdentity> load_team_tls_identity(state::AppState& app) {
  // Only one change of the identity at a time; the credential store is
  // reached with no store lock held.
  std::lock_guard changes(app.credential_changes);
  model::QuorvelConfig config = app.store.read()->quorvel;
  bool key_was_missing = false;
  if (!config.certPem.empty() && !config.certFingerprint.empty()) {
    auto key_text = store::get_secret(kTlsKeyEntry);
    if (key_text) {
      auto cert = base64_decode_strict(config.certPem);
      if (!cert) return fail("stored certificate is unreadable");
      auto key = base64_decode_strict(*key_text);
      if (!key) return fail("stored certificate key is unreadable");
      return TeamTlsIdentity{std::move(*cert), std::move(*key), config.certFingerprint};
    }
    if (!key_text.error().missing())
      return fail("the team server key could not be read from the keychain: " + key_text.error());
    key_was_missing = true;
  }
  auto made = MV_TRY(make_identity());
  MV_CHECK(store::set_secret(kTlsKeyEntry, base64_encode(made.private_key)));
  std::size_t dropped = 0;
  Status saved;
  {
    auto store = app.store.lock();
    store->quorvel.certPem = base64_encode(made.certificate);
    store->quorvel.certFingerprint = made.fingerprint;
    dropped = store->member_devices.size();
    store->member_devices.clear();
    saved = store::save_store(*store);
  }
  // A vanished key means every member must enrol again; the administrator
  // hears of it rather than finding the devices gone.
  if (key_was_missing)
    logs::log_event(app, "team", model::Severity::warn, "Team server identity made anew",
                    fmt::format("The team server key was missing from the credential store, so a new "
                                "certificate was made; {} enrolled device(s) were removed and must "
                                "enrol again with a new invitation.",
                                dropped));
  if (!saved) return fail(saved.error());
  return made;
}

}  // namespace morvane::teamnet
