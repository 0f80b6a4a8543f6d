// Passwords and the remembered sign-in in the real Secret Service. One case
// only: the remembered sign-in is a single entry per installation, so cases
// run as parallel processes would share it.
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "accounts_fixture.hpp"
#include "core/json/record.hpp"

namespace morvane::accounts::testing {
namespace {

class Keyring : public AccountsTest {
 protected:
  Keyring() : AccountsTest(/*memory_credentials=*/false) {}
  void TearDown() override {
    for (const auto& id : made) (void)store::delete_secret("user:" + id);
    (void)forget_remembered_session();
    AccountsTest::TearDown();
  }
  std::vector<std::string> made;
};

TEST_F(Keyring, PasswordsAndRememberedSignIn) {
  // Registration hashes into the keyring; the hash signs in again.
  std::string answer = call(
      "register", R"({"input":{"username":"kim","password":"first-pass","org":{"name":"Acme"}}})");
  ASSERT_TRUE(answer.starts_with("ok ")) << answer;
  std::string id = json::from_text<model::User>(answer.substr(3))->id;
  made.push_back(id);
  auto stored = store::get_secret("user:" + id);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->starts_with("mvpw1$65536$3$1$"));

  // Remembered, resumed, then ended by a password change.
  ASSERT_EQ(call("remember_session"), "ok null");
  auto remembered = read_remembered_session();
  ASSERT_TRUE(remembered && *remembered);
  EXPECT_TRUE(json::from_text<model::SessionRecord>(**remembered));
  *app->signed_in_user.lock() = std::nullopt;
  EXPECT_EQ(call("resume_session"), answer);
  EXPECT_EQ(signed_in(), id);
  EXPECT_EQ(
      call("change_user_password",
           fmt::format(R"({{"id":"{}","oldPassword":"first-pass","newPassword":"second-pass"}})",
                       id)),
      "ok null");
  auto none = read_remembered_session();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(call("resume_session"), "ok null");
  EXPECT_EQ(call("login", R"({"username":"KIM","password":"first-pass"})"),
            "err invalid username or password");
  EXPECT_EQ(call("login", R"({"username":"KIM","password":"second-pass"})"), answer);

  // An entry that is not a record is deleted on reading.
  ASSERT_TRUE(write_remembered_session("not a record"));
  auto loaded = load_valid_remembered_session(1);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_FALSE(*loaded);
  auto gone = read_remembered_session();
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
  EXPECT_TRUE(forget_remembered_session());

  // Old data's plain password is replaced by a hash once it matched.
  made.push_back("user-k");
  ASSERT_TRUE(store::set_secret("user:user-k", "plain-old-pw"));
  EXPECT_FALSE(verify_user_password("user-k", "plain-old-p"));
  EXPECT_EQ(store::get_secret("user:user-k").value_or(""), "plain-old-pw");
  EXPECT_TRUE(verify_user_password("user-k", "plain-old-pw"));
  auto upgraded = store::get_secret("user:user-k");
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_TRUE(upgraded->starts_with("mvpw1$"));
  EXPECT_TRUE(verify_password(*upgraded, "plain-old-pw"));
}

}  // namespace
}  // namespace morvane::accounts::testing
