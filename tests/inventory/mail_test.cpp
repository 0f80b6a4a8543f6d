// The mail integration's connection check against a real SMTP server
// (aiosmtpd) that each test starts on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/accounts_fixture.hpp"
#include "inventory/inventory.hpp"
#include "store/store.hpp"
#include "support/smtp_peer.hpp"

namespace morvane::inventory {
namespace {

using accounts::testing::AccountsTest;
using morvane::testing::PeerOptions;
using morvane::testing::ScopedEnv;
using morvane::testing::SilentServer;
using morvane::testing::SmtpPeer;

const std::string kUser = "alerts";
const std::string kPassword = "pa ss: word";

class MailConnect : public AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("user-admin", "admin", "admin");
    sign_in("user-admin");
  }
  // The answer of a mail connect with these settings; the port is a peer's.
  std::string connect(const std::string& host, std::uint16_t port, const std::string& security,
                      const std::string& extra = "") {
    return call("connect_integration",
                fmt::format(R"({{"kind":"mail","config":{{"host":"{}","port":"{}","security":"{}",)"
                            R"("from":"morvane@test.local","to":"ops@test.local"{}}}}})",
                            host, port, security, extra));
  }
  std::string login(const std::string& password = kPassword) {
    return fmt::format(R"(,"user":"{}","password":"{}")", kUser, password);
  }
  model::Integration mail_record() { return store::load_store(dir.path()).integrations[4]; }
};

TEST_F(MailConnect, ChecksTheServerBeforeStoring) {
  SmtpPeer open_peer;
  SmtpPeer auth_peer(PeerOptions{.user = kUser, .password = kPassword});
  SmtpPeer refusing(PeerOptions{.refuse_noop = true});
  ScopedEnv ca("MORVANE_CA_FILE", morvane::testing::pki().ca);
  SmtpPeer starttls(PeerOptions{.security = "starttls", .user = kUser, .password = kPassword});
  SmtpPeer tls(PeerOptions{.security = "tls"});
  const std::string at_auth = fmt::format("127.0.0.1:{}", auth_peer.port());
  const std::string gmail_hint =
      " — for Gmail this must be an App Password from https://myaccount.google.com/apppasswords "
      "(2-Step Verification required), not the normal account password";

  struct Case {
    std::string answer;  // "ok" or the start of the error
    std::string got;
  } cases[] = {
      {"ok", connect("127.0.0.1", open_peer.port(), "none")},
      // A password may cross plain text only to this machine.
      {"ok", connect("127.0.0.1", auth_peer.port(), "none", login())},
      {"err mail: refusing to send the password over an unencrypted connection — use TLS or "
       "STARTTLS",
       connect("mail.example.test", 25, "none", login())},
      {"err mail: could not verify " + at_auth + " — ",
       connect("127.0.0.1", auth_peer.port(), "none", login("wrong"))},
      {"ok", connect("localhost", starttls.port(), "starttls", login())},
      {"ok", connect("localhost", tls.port(), "tls")},
      {fmt::format("err mail: connected to 127.0.0.1:{} but the server rejected the check",
                   refusing.port()),
       connect("127.0.0.1", refusing.port(), "none")},
      {"err mail: unknown security mode \"ssl\"", connect("127.0.0.1", open_peer.port(), "ssl")},
      {"err mail: host not configured", connect("  ", open_peer.port(), "none")},
  };
  for (const auto& c : cases) {
    if (c.answer == "ok")
      EXPECT_TRUE(c.got.starts_with("ok {")) << c.got;
    else
      EXPECT_TRUE(c.got.starts_with(c.answer)) << c.got << "\n  expected " << c.answer;
  }
  // The last success is what is stored: the plain TLS peer, without a login.
  model::Integration rec = mail_record();
  EXPECT_EQ(rec.status, "connected");
  EXPECT_EQ(rec.detail, "localhost");
  EXPECT_EQ(rec.config.at("port"), std::to_string(tls.port()));
  EXPECT_FALSE(rec.config.contains("password"));

  // Gmail mode extends a failed check with the App Password hint; the same
  // failure in plain mode has none.
  std::string gmail = call(
      "connect_integration",
      fmt::format(R"({{"kind":"mail","config":{{"mode":"gmail","host":"127.0.0.1","port":"{}"}}}})",
                  open_peer.port()));
  EXPECT_TRUE(gmail.starts_with(
      fmt::format("err mail: could not verify 127.0.0.1:{} — ", open_peer.port())))
      << gmail;
  EXPECT_TRUE(gmail.ends_with(gmail_hint)) << gmail;
  std::string plain = connect("127.0.0.1", open_peer.port(), "starttls");
  EXPECT_TRUE(plain.starts_with("err mail: could not verify")) << plain;
  EXPECT_FALSE(plain.ends_with(gmail_hint));
  EXPECT_EQ(mail_record().detail, "localhost");  // the failures stored nothing
}

// With a user set, the check signs in, or fails saying why it cannot: a
// server that offers AUTH only once TLS is on (as an MTA's default has it)
// signs in over STARTTLS and offers no way to sign in without it.
TEST_F(MailConnect, AUserSignsInOrTheCheckSaysWhyNot) {
  ScopedEnv ca("MORVANE_CA_FILE", morvane::testing::pki().ca);
  SmtpPeer after_tls(PeerOptions{
      .security = "starttls", .user = kUser, .password = kPassword, .auth_after_tls = true});
  SmtpPeer no_auth;
  auto could_not = [](std::uint16_t port, const std::string& why) {
    return fmt::format("err mail: could not verify 127.0.0.1:{} — {}", port, why);
  };
  struct Case {
    const char* what;
    std::string got, answer;  // "ok", or the error's start
  } cases[] = {
      {"over STARTTLS", connect("localhost", after_tls.port(), "starttls", login()), "ok"},
      {"a wrong password over STARTTLS", connect("localhost", after_tls.port(), "starttls", login("wrong")),
       fmt::format("err mail: could not verify localhost:{} — ", after_tls.port())},
      {"without TLS", connect("127.0.0.1", after_tls.port(), "none", login()),
       could_not(after_tls.port(),
                 "the server offers no way to sign in without TLS (its EHLO reply lists no AUTH) — "
                 "choose STARTTLS, which it offers")},
      {"a server without AUTH", connect("127.0.0.1", no_auth.port(), "none", login()),
       could_not(no_auth.port(), "the server offers no way to sign in (its EHLO reply lists no AUTH)")},
  };
  for (const auto& c : cases) {
    if (c.answer == "ok")
      EXPECT_TRUE(c.got.starts_with("ok {")) << c.what << ": " << c.got;
    else
      EXPECT_TRUE(c.got.starts_with(c.answer)) << c.what << ": " << c.got << "\n  expected " << c.answer;
  }
}

TEST_F(MailConnect, StoredPasswordServesOnlyItsOwnLogin) {
  SmtpPeer peer(PeerOptions{.user = kUser, .password = kPassword});
  SmtpPeer other(PeerOptions{.user = kUser, .password = kPassword});
  const std::string user_only = fmt::format(R"(,"user":"{}")", kUser);
  EXPECT_EQ(connect("127.0.0.1", peer.port(), "none", user_only),
            "err mail: no password stored for this account — reconnect the integration");
  ASSERT_TRUE(connect("127.0.0.1", peer.port(), "none", login()).starts_with("ok "));
  EXPECT_EQ(secret("int-mail"), kPassword);

  // Disconnected and connected again without a password: the stored one serves.
  EXPECT_EQ(call("disconnect_integration", R"({"id":"int-mail"})"), "ok null");
  EXPECT_EQ(secret("int-mail"), kPassword);
  EXPECT_TRUE(connect("127.0.0.1", peer.port(), "none", user_only).starts_with("ok "));
  // Another server, or another user, must be given the password again.
  EXPECT_EQ(connect("127.0.0.1", other.port(), "none", user_only),
            "err mail: the host, port or user changed — enter the password again");
  EXPECT_EQ(connect("127.0.0.1", peer.port(), "none", R"(,"user":"someone")"),
            "err mail: the host, port or user changed — enter the password again");
  EXPECT_EQ(mail_record().config.at("port"), std::to_string(peer.port()));

  // The connected account is what the test mail uses.
  EXPECT_EQ(call("send_test_mail"), "ok \"sent to ops@test.local\"");
  EXPECT_EQ(event_titled("mail integration connected")->body, "Mail (SMTP)");
}

TEST(MailCheck, GivesUpAtTheLimit) {
  SilentServer silent;
  TestInput in{
      "mail",
      {{"host", "127.0.0.1"}, {"port", std::to_string(silent.port())}, {"security", "none"}}};
  auto r = verify_mail(in, std::chrono::seconds(1));
  EXPECT_EQ(r.error(),
            fmt::format("mail: verifying 127.0.0.1:{} timed out after 1s", silent.port()));
}

}  // namespace
}  // namespace morvane::inventory
