// Vault and integration secrets in the real Secret Service, and never in the
// store file. One case: the built-in integrations' entries have fixed names,
// which cases run as parallel processes would share.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "accounts/accounts_fixture.hpp"
#include "inventory/inventory.hpp"
#include "support/smtp_peer.hpp"

namespace morvane::inventory {
namespace {

class KeyringSecrets : public accounts::testing::AccountsTest {
 protected:
  KeyringSecrets() : AccountsTest(/*memory_credentials=*/false) {}
  void TearDown() override {
    for (const auto& name : made) (void)store::delete_secret(name);
    AccountsTest::TearDown();
  }
  std::vector<std::string> made = {"user:user-admin", "int-mail", "int-sandbox", "int-ai"};
};

TEST_F(KeyringSecrets, SecretsLiveOnlyInTheKeyring) {
  add_user("user-admin", "admin", "admin");
  sign_in("user-admin");
  const std::string key =
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjE\n"
      "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string vault_pw = "vault-pw-7f3a", new_pw = "  rotated-pw-91c2  ";
  const std::string mail_pw = "mail-pw-55e1", token = "sandbox-token-0d9b", api = "sk-ant-3c7e";

  auto added = json::parse(
      call("add_auth", json::write(json::Value(json::Object{
                           {"input", json::Value(json::Array{"deploy", "ssh-key", "root", key})}})))
          .substr(3));
  ASSERT_TRUE(added && added->is_object());
  std::string key_id = added->find("id")->as_string();
  made.push_back(key_id);
  auto second = json::parse(
      call("add_auth", R"({"input":["db","password","postgres",")" + vault_pw + "\"]}").substr(3));
  ASSERT_TRUE(second && second->is_object());
  std::string pw_id = second->find("id")->as_string();
  made.push_back(pw_id);
  ASSERT_TRUE(
      call("update_auth",
           R"({"id":")" + pw_id + R"(","patch":["db","password","postgres",")" + new_pw + "\"]}")
          .starts_with("ok "));

  morvane::testing::SmtpPeer peer(
      morvane::testing::PeerOptions{.user = "alerts", .password = mail_pw});
  ASSERT_TRUE(
      call("connect_integration",
           fmt::format(
               R"({{"kind":"mail","config":{{"host":"127.0.0.1","port":"{}","security":"none",)"
               R"("user":"alerts","password":"{}","from":"m@test.local","to":"o@test.local"}}}})",
               peer.port(), mail_pw))
          .starts_with("ok "));
  ASSERT_TRUE(call("connect_integration",
                   R"({"kind":"sandbox","config":{"endpoint":"https://box.test","secret":")" +
                       token + "\"}}")
                  .starts_with("ok "));
  ASSERT_TRUE(call("connect_integration",
                   R"({"kind":"ai","config":{"provider":"claude","apiKey":")" + api + "\"}}")
                  .starts_with("ok "));

  // Each secret reads back from the keyring, exactly as given.
  EXPECT_EQ(secret(key_id), key);
  EXPECT_EQ(secret(pw_id), new_pw);
  EXPECT_EQ(secret("int-mail"), mail_pw);
  EXPECT_EQ(secret("int-sandbox"), token);
  EXPECT_EQ(secret("int-ai"), api);
  EXPECT_EQ(call("unreadable_secrets"), "ok []");
  EXPECT_EQ(call("send_test_mail"), "ok \"sent to o@test.local\"");

  // Nothing of them is in the store file, or in any reply that lists records.
  const std::string file = morvane::testing::read_file(dir / "quorvel-store.json");
  const std::string listed = call("list_auths") + call("list_integrations") + call("list_servers");
  ASSERT_NE(file.find(pw_id), std::string::npos);
  for (const std::string& s : {std::string("b3BlbnNzaC1rZXktdjE"), vault_pw,
                               std::string("rotated-pw-91c2"), mail_pw, token, api}) {
    EXPECT_EQ(file.find(s), std::string::npos) << s;
    EXPECT_EQ(listed.find(s), std::string::npos) << s;
  }

  // Removing a credential removes its entry.
  EXPECT_EQ(call("remove_auth", R"({"id":")" + key_id + "\"}"), "ok null");
  EXPECT_EQ(store::get_secret(key_id).error(), store::kNoSecretStored);
}

}  // namespace
}  // namespace morvane::inventory
