// The administrator's team host commands through the command road, with the
// host's identity in an in-memory credential store.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../accounts/accounts_fixture.hpp"
#include "store/store.hpp"
#include "teamnet/host.hpp"
#include "teamnet/teamnet.hpp"
#include "../support/ports.hpp"
#include "support/ports.hpp"

namespace morvane::teamnet {
namespace {

// Fixture for the administrator's commands. Tests send them through call(), whose answer is one
// string beginning with "ok " or "err ". SetUp signs in as the administrator, since a member is
// refused these commands.
class TeamCommands : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("u-admin", "admin", "admin");
    add_user("u-m", "mira", "member");
    sign_in("u-admin");
  }
  // The host is stopped first because it belongs to app, which the base fixture looks after.
  void TearDown() override {
    stop_team_server(*app);
    AccountsTest::TearDown();
  }
  // The JSON is pieced together as text and host is not escaped, so a caller must pass text that
  // is valid inside a JSON string.
  std::string configure(bool enabled, std::uint16_t port, const std::string& host = "team.lan") {
    return call("set_quorvel_config", R"({"enabled":)" + std::string(enabled ? "true" : "false") +
                                          R"(,"port":)" + std::to_string(port) + R"(,"advertiseHost":")" +
                                          host + "\"}");
  }
  // Cuts off the three characters of "ok " and parses the rest, so it suits only answers that
  // succeed.
  json::Value status() { return *json::parse(call("quorvel_status").substr(3)); }
};

TEST_F(TeamCommands, ConfigStartsAndStopsTheHost) {
  EXPECT_EQ(configure(true, 1023),
            "err Port 1023 needs privileges Morvane does not run with. Pick a port above 1024 and "
            "forward 1023 to it on your router.");
  // The refusal comes before anything is saved: the stored configuration still equals the default.
  EXPECT_EQ(app->store.read()->quorvel, model::QuorvelConfig{});

  std::uint16_t port = 0;
  // The second callback picks out answers that mean the port was taken, and the port that worked
  // is left in port for the restart below. The host name carries a space, a no-break space and,
  // once the JSON escape is read, a tab; status must give it back trimmed.
  auto started = morvane::testing::with_free_port(
      port, [&](std::uint16_t p) { return configure(true, p, " \u00a0team.lan\\t"); },
      [](const std::string& answer) { return answer.find("in use") != std::string::npos; });
  ASSERT_TRUE(started.starts_with("ok ")) << started;
  json::Value s = status();
  EXPECT_TRUE(s.find("enabled")->as_bool());
  EXPECT_TRUE(s.find("running")->as_bool());
  EXPECT_EQ(s.find("advertiseHost")->as_string(), "team.lan");
  std::string fingerprint = s.find("certFingerprint")->as_string();
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal digits.
  EXPECT_EQ(fingerprint.size(), 64u);
  EXPECT_TRUE(store::get_secret(kTlsKeyEntry).has_value());

  // Restarting on the same port reuses the identity and binds again.
  ASSERT_TRUE(configure(true, port).starts_with("ok "));
  EXPECT_EQ(status().find("certFingerprint")->as_string(), fingerprint);

  // Stopping refuses no port.
  ASSERT_TRUE(configure(false, 80).starts_with("ok "));
  // Port 80 is stored although 1023 was refused above, because the port check applies only when
  // the host is being enabled.
  s = status();
  EXPECT_FALSE(s.find("running")->as_bool());
  EXPECT_EQ(s.find("port")->as_uint(), 80u);
  EXPECT_FALSE(team_host_running(*app));
  // Two starts succeeded, the first one and the restart; the refused port 1023 must not add a
  // third.
  auto started_events = events_titled("Team server started", 2);
  ASSERT_EQ(started_events.size(), 2u);
  EXPECT_EQ(started_events[0].body, std::to_string(port));
  auto stopped = event_titled("Team server stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->body, "");
}

TEST_F(TeamCommands, APortInUseLeavesTheHostEnabledButNotRunning) {
  morvane::testing::ListeningPort taken(/*any=*/true, 1);
  std::uint16_t port = taken.port();
  // The port stays held for the whole case, so the host's bind fails and the system's own reason
  // ends the message.
  EXPECT_EQ(configure(true, port), "err could not listen on port " + std::to_string(port) + ": Address already in use");
  json::Value s = status();
  // enabled is the saved wish and running is the actual state; a failed bind leaves the first true
  // and the second false.
  EXPECT_TRUE(s.find("enabled")->as_bool());
  EXPECT_FALSE(s.find("running")->as_bool());
}

TEST_F(TeamCommands, ALowPortThatCannotBeBoundNamesItTwice) {
  // Held here when this process may bind it; refused by the system otherwise.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // A failed bind is not an error here: whatever kept this process from port 80 also keeps the
  // host from it, so the listener is refused either way.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) listen(fd, 1);
  // The listener is started directly because configure would turn port 80 away before any bind was
  // tried.
  auto started = start_team_listener(std::make_shared<TeamHostContext>(make_team_host_context(*app)), 80);
  ::close(fd);
  ASSERT_FALSE(started);
  // Only the two ends of the message are compared; the system's reason between them depends on
  // which way the bind failed.
  EXPECT_TRUE(started.error().text.starts_with("could not listen on port 80: ")) << started.error();
  EXPECT_TRUE(started.error().text.ends_with(". Ports below 1024 need privileges Morvane does not run with — pick a "
                                        "port above 1024 and forward 80 to it on your router."))
      << started.error();
  EXPECT_FALSE(team_host_running(*app));
}

TEST_F(TeamCommands, TheIdentityIsKeptAndMadeAnewOnlyWhenItsKeyIsGone) {
  auto first = load_team_tls_identity(*app);
  ASSERT_TRUE(first) << first.error();
  // An enrolled device shows whether a later load kept the identity, since making a new one drops
  // every device.
  app->store.lock()->member_devices.push_back({"dev-1", "u-m", "laptop", "2026-01-01T00:00:00+00:00",
                                              std::nullopt, std::string(64, 'a'), false});
  auto again = load_team_tls_identity(*app);
  EXPECT_EQ(again->fingerprint, first->fingerprint);
  EXPECT_EQ(again->certificate, first->certificate);
  EXPECT_EQ(app->store.read()->member_devices.size(), 1u);

  // A hand-edited fingerprint is what the identity reports.
  app->store.lock()->quorvel.certFingerprint = "edited";
  // The stored text is returned as it is, not computed again from the certificate.
  EXPECT_EQ(load_team_tls_identity(*app)->fingerprint, "edited");

  app->store.lock()->quorvel.certPem = "%%%";
  // With the key still present, a damaged certificate is an error and does not lead to a new
  // identity, which would cost every member their enrolment.
  EXPECT_EQ(load_team_tls_identity(*app).error(), "stored certificate is unreadable");

  // The key entry gone: a new identity, and every device dropped.
  ASSERT_TRUE(store::delete_secret(kTlsKeyEntry));
  // The damaged certificate is still stored at this point, so the missing key is looked at before
  // the certificate is decoded.
  auto fresh = load_team_tls_identity(*app);
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_NE(fresh->fingerprint, first->fingerprint);
  // From here on this name hides the store namespace.
  auto store = app->store.read();
  EXPECT_TRUE(store->member_devices.empty());
  EXPECT_EQ(store->quorvel.certFingerprint, fresh->fingerprint);
  EXPECT_EQ(fresh->fingerprint, sha256_hex(fresh->certificate));
  // The administrator hears why every device is gone.
  auto told = event_titled("Team server identity made anew");
  ASSERT_TRUE(told);
  EXPECT_EQ(told->category, "team");
  EXPECT_EQ(told->severity, "warn");
  EXPECT_NE(told->body.find("1 enrolled device(s) were removed"), std::string::npos) << told->body;
}

TEST_F(TeamCommands, InvitesNeedACertificateAndAnAddress) {
  // Each step removes one obstacle, which fixes the order of the checks: certificate first, then
  // address, then user.
  EXPECT_EQ(call("issue_invite", R"({"userId":"u-m"})"),
            "err Start the team server first — the invite carries its certificate.");
  // A stored fingerprint is enough for an invite; no host runs in this case.
  app->store.lock()->quorvel.certFingerprint = std::string(64, 'f');
  EXPECT_EQ(call("issue_invite", R"({"userId":"u-m"})"), "err Set the address teammates should connect to first.");
  app->store.lock()->quorvel.advertiseHost = "team.lan";
  EXPECT_EQ(call("issue_invite", R"({"userId":"u-x"})"), "err no such user");

  ASSERT_TRUE(call("issue_invite", R"({"userId":"u-m"})").starts_with("ok "));
  auto second = call("issue_invite", R"({"userId":"u-m"})");
  // 8443 is the configuration's default port, as nothing here sets one.
  EXPECT_TRUE(second.find(R"("host":"team.lan","port":8443,"fingerprint":")" + std::string(64, 'f')) !=
              std::string::npos)
      << second;
  auto invites = app->store.read()->invites;
  // A second invite for the same user replaces the first, so the one left must carry the second
  // answer's code.
  ASSERT_EQ(invites.size(), 1u);
  EXPECT_TRUE(second.starts_with(R"(ok {"code":")" + invites[0].code + "\"")) << second;
}

TEST_F(TeamCommands, DevicesAreRevokedRestoredAndRemoved) {
  app->store.lock()->member_devices.push_back({"dev-1", "u-m", "laptop", "2026-01-01T00:00:00+00:00",
                                              std::nullopt, std::string(64, 'a'), false});
  EXPECT_EQ(call("revoke_device", R"({"deviceId":"dev-9","revoked":true})"), "err no such device");
  EXPECT_EQ(call("revoke_device", R"({"deviceId":"dev-1","revoked":true})"), "ok null");
  EXPECT_TRUE(app->store.read()->member_devices[0].revoked);
  EXPECT_EQ(call("revoke_device", R"({"deviceId":"dev-1","revoked":false})"), "ok null");
  EXPECT_FALSE(app->store.read()->member_devices[0].revoked);
  // Removing an unknown device succeeds, unlike revoking one, so a repeated removal does no harm.
  EXPECT_EQ(call("remove_device", R"({"deviceId":"dev-9"})"), "ok null");
  EXPECT_EQ(call("remove_device", R"({"deviceId":"dev-1"})"), "ok null");
  EXPECT_TRUE(app->store.read()->member_devices.empty());
  // Only an administrator reaches the host's commands.
  sign_in("u-m");
  // The device is already gone, and an administrator would get "ok null" for that, so the refusal
  // can only come from the member's role.
  EXPECT_NE(call("remove_device", R"({"deviceId":"dev-1"})"), "ok null");
}

TEST_F(TeamCommands, LocalAddressesAreAListWithoutLoopback) {
  auto answer = call("detect_local_ips");
  // An empty list passes too, as on a machine that has only loopback.
  ASSERT_TRUE(answer.starts_with("ok [")) << answer;
  EXPECT_EQ(answer.find("127."), std::string::npos);
}

}  // namespace
}  // namespace morvane::teamnet
