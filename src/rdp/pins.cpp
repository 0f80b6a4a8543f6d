// RDP certificate pins: "rdp-known-hosts.json", the pending trust requests,
// and the trust and reset operations behind the commands. A pin comes only
// from a trust the user confirmed; a connection never writes one.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "platform/files.hpp"
#include "rdp/rdp.hpp"
#include "rdp/state.hpp"
#include "ssh/ssh.hpp"

namespace morvane::rdp {

namespace {

// Hosts compare exactly, including case. The result points into `list` and is invalid once the
// list grows or loses entries.
const model::RdpKnownHost* find_pin(const std::vector<model::RdpKnownHost>& list,
                                    const std::string& host, std::uint16_t port) {
  for (const auto& k : list)
    if (k.host == host && k.port == port) return &k;
  return nullptr;
}

}  // namespace

std::string RdpTrustRequired::text() const {
  return fmt::format("RDP certificate needs explicit trust for {}:{} ({})", host, port, fingerprint);
}

std::string RdpTrustMismatch::text() const {
  return fmt::format(
      "RDP certificate fingerprint changed for {}:{}; expected {}, received {}. Connection refused.",
      host, port, expected, presented);
}

// Labels come first, each followed by ": ", then the cause, which is either plain text or a trust
// record that words itself.
std::string ConnectFailure::text() const {
  std::string out;
  for (const auto& l : labels) out += l + ": ";
  std::visit(
      [&](const auto& c) {
        if constexpr (std::is_same_v<std::decay_t<decltype(c)>, std::string>)
          out += c;
        else
          out += c.text();
      },
      cause);
  return out;
}

// The hash covers the whole DER certificate, so a renewed certificate gets a new fingerprint even
// if it keeps its key. The 32 bytes make 44 base64 characters, 43 once the padding is gone.
std::string rdp_fingerprint(std::string_view der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64 = base64_encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

Result<std::string> rdp_certificate_public_key(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  // d2i_X509 moves `p` past what it parsed, so this also refuses input with extra bytes after the
  // certificate.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    if (cert) X509_free(cert);
    return fail("the server certificate does not parse as X.509");
  }
  // The bit string still belongs to `cert`, so its bytes are copied into `out` before the
  // certificate is freed.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  Result<std::string> out = fail("the server certificate has no subject public key");
  if (bits) {
    // With this flag set, the low three bits count the unused bits of the last byte; the key is
    // returned as whole bytes only when that count is zero.
    if (bits->flags & ASN1_STRING_FLAG_BITS_LEFT && (bits->flags & 0x07) != 0)
      out = fail("subject public key BIT STRING is not aligned");
    else
      out = std::string(reinterpret_cast<const char*>(bits->data), static_cast<std::size_t>(bits->length));
  }
  X509_free(cert);
  return out;
}

// Keeps a missing file apart from one that is unreadable or invalid: verifying and trusting take a
// missing file as an empty list, and resetting reports it as an error.
Expected<std::vector<model::RdpKnownHost>, PinsReadError> read_rdp_known_hosts(
    const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) {
    bool missing = text.error().err == ENOENT || text.error().err == ENOTDIR;
    return Unexpected<PinsReadError>(PinsReadError{missing, false, text.error().text});
  }
  auto list = json::from_text<std::vector<model::RdpKnownHost>>(*text);
  if (!list) return Unexpected<PinsReadError>(PinsReadError{false, true, list.error()});
  return std::move(*list);
}

std::string rdp_known_hosts_text(const std::vector<model::RdpKnownHost>& list) {
  return json::to_text(list, json::Layout::pretty);
}

// Replaces the whole file, so a caller must hold `ssh::known_hosts_lock()` from its read to this
// write, or a pin saved in between would be lost.
Status save_rdp_known_hosts(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path())
    if (auto made = platform::create_directories(path.parent_path()); !made) return made;
  // Flushed and renamed over the old file, so a failure leaves it whole.
  return platform::write_file_atomic(path, platform::with_extension(path, "json.tmp"),
                                     std::string(bytes));
}

// An explicitly set path wins, then the directory of the SSH pins, then a bare name relative to
// the working directory. Setting an empty path returns to the derived one.
std::filesystem::path rdp_known_hosts_path(const state::AppState& app) {
  // Making the slot on first use changes nothing a reader of the app sees.
  const auto& own = state_of(const_cast<state::AppState&>(app)).known_hosts_path;
  if (!own.empty()) return own;
  const auto ssh_pins = ssh::known_hosts_path(app);
  if (!ssh_pins.empty()) return ssh_pins.parent_path() / "rdp-known-hosts.json";
  return "rdp-known-hosts.json";
}

void set_rdp_known_hosts_path(state::AppState& app, std::filesystem::path path) {
  state_of(app).known_hosts_path = std::move(path);
}

PendingTrust& pending_rdp_trust(state::AppState& app) { return state_of(app).pending; }

// Returns a copy, so the caller can walk it without holding the mutex.
std::map<PendingKey, std::string> snapshot_pending_rdp_trust(PendingTrust& pending) {
  std::lock_guard g(pending.mutex);
  return pending.requests;
}

// nullopt means the certificate is accepted. A changed fingerprint is refused without a pending
// request, so `trust_rdp_pin` can't replace a pin; it has to be reset first. A pin file that
// exists but can't be read fails the connection instead of counting as no pins.
std::optional<ConnectFailure> verify_rdp_certificate_pin(PendingTrust& pending,
                                                         const std::filesystem::path& pins,
                                                         const std::string& host,
                                                         std::uint16_t port, std::string_view der) {
  const std::string fingerprint = rdp_fingerprint(der);
  std::optional<std::string> pinned;
  {
    // This lock ends with the block, before `pending.mutex` is taken. `trust_rdp_pin` takes the
    // two in the opposite order, so holding both here could deadlock.
    std::lock_guard g(ssh::known_hosts_lock());
    auto list = read_rdp_known_hosts(pins);
    if (!list && !list.error().missing)
      return ConnectFailure{{"reading RDP certificate pins"}, list.error().cause};
    if (list)
      if (const auto* k = find_pin(*list, host, port)) pinned = k->fingerprint;
  }
  if (pinned && *pinned == fingerprint) {
    // A matching pin isn't enough: the connection is also refused if the public key can't be
    // extracted.
    auto key = rdp_certificate_public_key(der);
    if (!key) return ConnectFailure{{}, key.error()};
    return std::nullopt;
  }
  if (pinned) return ConnectFailure{{}, RdpTrustMismatch{host, port, *pinned, fingerprint}};
  {
    std::lock_guard g(pending.mutex);
    // A newer certificate for the same host and port replaces the waiting one, so a trust given
    // for the earlier fingerprint is then rejected.
    pending.requests[{host, port}] = fingerprint;
  }
  return ConnectFailure{{}, RdpTrustRequired{host, port, fingerprint}};
}

Status trust_rdp_pin(PendingTrust& pending, const std::filesystem::path& pins, const std::string& host,
                     std::uint16_t port, const std::string& fingerprint) {
  // Held to the end, so `it` stays valid for the erase and the request can't change while the pin
  // is being saved.
  std::lock_guard p(pending.mutex);
  auto it = pending.requests.find({host, port});
  if (it == pending.requests.end() || it->second != fingerprint)
    return fail("RDP trust request is no longer pending or its fingerprint changed");
  std::optional<std::string> cause;
  {
    std::lock_guard g(ssh::known_hosts_lock());
    auto list = read_rdp_known_hosts(pins);
    if (!list && !list.error().missing) {
      cause = list.error().cause;
    } else {
      std::vector<model::RdpKnownHost> pinsv = list ? std::move(*list) : std::vector<model::RdpKnownHost>{};
      // A pin that already has this fingerprint counts as success without a write; a different one
      // is never overwritten.
      if (const auto* k = find_pin(pinsv, host, port)) {
        if (k->fingerprint != fingerprint) cause = "RDP certificate fingerprint changed";
      } else {
        pinsv.push_back({host, port, fingerprint, now_rfc3339()});
        if (auto saved = save_rdp_known_hosts(pins, rdp_known_hosts_text(pinsv)); !saved)
          cause = saved.error();
      }
    }
  }
  // Returning before the erase keeps the request pending, so the user can try again after a failed
  // save.
  if (cause) return fail(fmt::format("could not save RDP trust pin: {}", *cause));
  pending.requests.erase(it);
  return {};
}

// `expected` is the fingerprint the user was shown; if the stored one differs by now, nothing is
// removed.
Status reset_rdp_pin(PendingTrust& pending, const std::filesystem::path& pins, const std::string& host,
                     std::uint16_t port, const std::string& expected) {
  {
    std::lock_guard g(ssh::known_hosts_lock());
    auto list = read_rdp_known_hosts(pins);
    if (!list) {
      if (list.error().invalid) return fail(fmt::format("RDP pin file is invalid: {}", list.error().cause));
      return fail(fmt::format("could not read RDP pins: {}", list.error().cause));
    }
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const auto& k) { return k.host == host && k.port == port; });
    if (it == list->end()) return fail(fmt::format("no RDP certificate pin for {}:{}", host, port));
    if (it->fingerprint != expected)
      return fail("RDP pin changed since the confirmation was shown; reload before resetting");
    list->erase(it);
    if (auto saved = save_rdp_known_hosts(pins, rdp_known_hosts_text(*list)); !saved)
      return fail(fmt::format("could not remove RDP pin: {}", saved.error()));
  }
  // Taken only after the pin file lock is released, again to avoid a deadlock with
  // `trust_rdp_pin`. With the request gone, a new trust needs another connection to present its
  // certificate first.
  std::lock_guard p(pending.mutex);
  pending.requests.erase({host, port});
  return {};
}

}  // namespace morvane::rdp
