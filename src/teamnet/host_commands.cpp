// The administrator's commands of the team host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "logs/logs.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

// Runs the administrator's changes to the team host's settings, invitations and enrolled devices,
// and answers each with JSON text. The state they share is the store, which is changed under its
// lock and saved before the lock is released. Order matters: the host has to be enabled once
// before an invitation can be issued, because that start records the certificate fingerprint the
// invitation carries.
Result<std::string> cmd_set_quorvel_config(state::AppState& app, bool enabled, std::uint16_t port,
                                           std::string advertise_host) {
  // Checked only when enabling, so a stored low port never prevents switching the host off; 1023
  // is refused, 1024 passes.
  if (enabled && port < 1024)
    return fail(fmt::format(
        "Port {} needs privileges Morvane does not run with. Pick a port above 1024 and forward {} "
        "to it on your router.",
        port, port));
  {
    // This scope must end before start_team_server, which reads the store and may lock it again to
    // record a new identity.
    auto store = app.store.lock();
    store->quorvel.enabled = enabled;
    store->quorvel.port = port;
    store->quorvel.advertiseHost = std::string(trim_white_space(advertise_host));
    MV_CHECK(store::save_store(*store));
  }
  // Also called when disabling: it then stops the listener and yields no port, which leaves the
  // log detail empty.
  auto started = MV_TRY(start_team_server(app));
  logs::log_event(app, "team", model::Severity::info, enabled ? "Team server started" : "Team server stopped",
                  started ? std::to_string(*started) : std::string());
  return json::to_text(quorvel_server_status(app));
}

Result<std::string> cmd_issue_invite(state::AppState& app, std::string user_id) {
  IssuedInvite out;
  {
    auto store = app.store.lock();
    const model::QuorvelConfig& config = store->quorvel;
    // The fingerprint outlives a stop, so the host need not be running now.
    if (config.certFingerprint.empty())
      return fail("Start the team server first — the invite carries its certificate.");
    if (config.advertiseHost.empty()) return fail("Set the address teammates should connect to first.");
    out.host = config.advertiseHost;
    out.port = config.port;
    out.fingerprint = config.certFingerprint;
    // Needs the lock held here and does its own save. It replaces the user's unused invitations,
    // so the refusals above come first and leave an earlier code valid.
    auto invite = MV_TRY(generate_invite_code(*store, user_id));
    out.code = invite.code;
    out.expiresAt = invite.expiresAt;
  }
  return json::to_text(out);
}

// Works both ways: false reinstates a device, since its record is kept.
Result<std::string> cmd_revoke_device(state::AppState& app, std::string device_id, bool revoked) {
  auto store = app.store.lock();
  auto it = std::find_if(store->member_devices.begin(), store->member_devices.end(),
                         [&](const model::MemberDevice& d) { return d.id == device_id; });
  if (it == store->member_devices.end()) return fail("no such device");
  it->revoked = revoked;
  MV_CHECK(store::save_store(*store));
  return std::string("null");
}

// An unknown id removes nothing and still succeeds, unlike revoking.
Result<std::string> cmd_remove_device(state::AppState& app, std::string device_id) {
  auto store = app.store.lock();
  std::erase_if(store->member_devices, [&](const model::MemberDevice& d) { return d.id == device_id; });
  MV_CHECK(store::save_store(*store));
  return std::string("null");
}

// Finds at most one IPv4 address, the one the system would send from; any failed step gives an
// empty list.
Result<std::string> cmd_detect_local_ips(state::AppState&) {
  std::vector<std::string> found;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(80);
    // Connecting a datagram socket sends nothing; it only picks the route.
    inet_pton(AF_INET, "1.1.1.1", &remote.sin_addr);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // Binding to address and port zero leaves the choice to the kernel; after the connect,
    // getsockname reports the source address it picked.
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
      if ((ntohl(local.sin_addr.s_addr) >> 24) != 127 && local.sin_addr.s_addr != 0) found.push_back(text);
    }
    ::close(fd);
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return json::to_text(found);
}

}  // namespace morvane::teamnet
