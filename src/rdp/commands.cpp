// The RDP commands: sessions, input and the certificate trust commands.
#include "accounts/accounts.hpp"
#include "core/json/record.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "rdp/rdp.hpp"
#include "state/command.hpp"
#include "store/store.hpp"

namespace morvane::rdp {

namespace {

struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};

// The host and port a server's RDP sessions are pinned under. Only the copy is
// made under the store lock; the pin file is read and written after it.
Result<HostPort> rdp_host_port(state::AppState& app, const std::string& server_id) {
  // The lock is held until the function returns, and the result owns its host text, so nothing in
  // it points into the store afterwards.
  auto store = app.store.lock();
  const auto* s = model::find_by_id(store->servers, server_id);
  // An unknown server carries the not_found kind; a known server without RDP access fails with a
  // plain sentence. With several rdp entries the first one's port counts.
  if (!s) return fail(ErrorKind::not_found, "server not found");
  for (const auto& m : s->access)
    if (m.protocol == "rdp") return HostPort{s->host, m.port};
  return fail("no RDP access");
}

}  // namespace

Result<std::string> cmd_pending_rdp_certificates(state::AppState& app, std::string server_id) {
  auto hp = MV_TRY(rdp_host_port(app, server_id));
  // The pending list covers all servers, so it is narrowed to this host and port. No match gives
  // an empty list, not a failure.
  std::vector<model::PendingRdpCertificate> out;
  for (const auto& [key, fingerprint] : snapshot_pending_rdp_trust(pending_rdp_trust(app)))
    if (key.first == hp.host && key.second == hp.port)
      out.push_back({key.first, key.second, fingerprint});
  return json::to_text(out);
}

Result<std::string> cmd_trust_rdp_certificate(state::AppState& app, std::string server_id,
                                              std::string fingerprint) {
  auto hp = MV_TRY(rdp_host_port(app, server_id));
  // The fingerprint comes from the caller and is passed on with the host and port, so the approval
  // names one certificate and not whichever was seen last.
  MV_CHECK(trust_rdp_pin(pending_rdp_trust(app), rdp_known_hosts_path(app), hp.host, hp.port, fingerprint));
  // The command has no value to give back, and its result must still be JSON text.
  return std::string("null");
}

Result<std::string> cmd_reset_rdp_certificate(state::AppState& app, std::string server_id,
                                              std::string expected_fingerprint) {
  auto hp = MV_TRY(rdp_host_port(app, server_id));
  // The caller states the fingerprint it expects to remove, and a failure of the reset becomes the
  // command's failure.
  MV_CHECK(reset_rdp_pin(pending_rdp_trust(app), rdp_known_hosts_path(app), hp.host, hp.port, expected_fingerprint));
  return std::string("null");
}

namespace {
using namespace state::rights;
using state::returns;
using state::run;
using model::TeamFeature;

// The argument names stand in the order of the handler's parameters. Rights differ by effect:
// seeing pending certificates needs read access to the terminal feature, opening a session or
// trusting a certificate needs write access, and resetting a pin needs an admin. Input and closing
// are tied to the caller's own live session.
const state::Command kCommands[] = {
    {"close_rdp", run<&cmd_close_rdp>, own_live_session, {"sessionId"}},
    {"open_rdp", run<&cmd_open_rdp>, write(TeamFeature::terminal), {"serverId", "width", "height"}, {},
     returns<std::string>},
    {"pending_rdp_certificates", run<&cmd_pending_rdp_certificates>, read(TeamFeature::terminal),
     {"serverId"}, {}, returns<std::vector<model::PendingRdpCertificate>>},
    {"rdp_key", run<&cmd_rdp_key>, own_live_session, {"sessionId", "scancode", "down"}},
    {"rdp_pointer", run<&cmd_rdp_pointer>, own_live_session, {"sessionId", "x", "y", "buttons"}},
    {"reset_rdp_certificate", run<&cmd_reset_rdp_certificate>, admin,
     {"serverId", "expectedFingerprint"}},
    {"trust_rdp_certificate", run<&cmd_trust_rdp_certificate>, write(TeamFeature::terminal),
     {"serverId", "fingerprint"}},
};
}  // namespace

std::span<const state::Command> commands() { return kCommands; }

}  // namespace morvane::rdp
