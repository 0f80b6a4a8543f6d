// Export, change, import and rollback against the real Secret Service: the
// secrets travel through gnome-keyring, chunked values included, and come
// back as they were. One case: the remembered sign-in and the fixed entry
// names are shared by the whole keyring.
#include <gtest/gtest.h>

#include "accounts/accounts.hpp"
#include "backup_fixture.hpp"
#include "core/ids.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"

namespace morvane::backup::testing {
namespace {

using morvane::testing::read_file;
using morvane::testing::write_file;

class KeyringBackup : public BackupTest {
 protected:
  KeyringBackup() : BackupTest(/*memory_credentials=*/false) {}
  void SetUp() override {
    BackupTest::SetUp();
    // Built-in integrations have fixed entry names other tests use.
    app->store.lock()->integrations.clear();
  }
  void TearDown() override {
    for (const auto& name : made) (void)store::delete_secret(name);
    (void)accounts::forget_remembered_session();
    AccountsTest::TearDown();
  }
  std::vector<std::string> made{"user:user-admin"};
};

TEST_F(KeyringBackup, ExportChangeImportRollback) {
  const std::string key_id = new_prefixed_id("auth"), pw_id = new_prefixed_id("auth");
  made.insert(made.end(), {key_id, pw_id});
  std::string long_key = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (int i = 0; i < 60; ++i)
    long_key += "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n";
  long_key += "-----END OPENSSH PRIVATE KEY-----\n";
  {
    auto s = app->store.lock();
    s->auths.push_back({.id = key_id, .name = "deploy", .kind = "ssh-key"});
    s->auths.push_back({.id = pw_id, .name = "db", .kind = "password"});
    s->servers.push_back({.id = "srv-a", .name = "alpha"});
  }
  ASSERT_TRUE(store::set_secret(key_id, long_key));
  ASSERT_TRUE(store::set_secret(pw_id, "first password"));
  write_file(dir / "known-hosts.json", R"([{"host":"alpha","port":22}])");

  json::Value exported = export_password("export-pass");
  ASSERT_TRUE(exported.is_object());
  EXPECT_EQ(exported.find("items")->find("secrets")->as_uint(), 3u);
  const std::string bundle = exported.find("bundlePath")->as_string();

  // The change: a server added, a secret changed, a credential and its entry
  // removed, new pins, a remembered sign-in.
  const std::string later_id = new_prefixed_id("auth");
  made.push_back(later_id);
  {
    auto s = app->store.lock();
    s->servers.push_back({.id = "srv-b", .name = "beta"});
    s->auths.erase(s->auths.begin());
    s->auths.push_back({.id = later_id, .name = "later"});
  }
  ASSERT_TRUE(store::delete_secret(key_id));
  ASSERT_TRUE(store::set_secret(pw_id, "second password"));
  ASSERT_TRUE(store::set_secret(later_id, "later secret"));
  write_file(dir / "known-hosts.json", R"([{"host":"beta","port":22}])");
  ASSERT_EQ(call("remember_session"), "ok null");

  json::Value imported =
      ok("import_backup", R"({"opts":{"path":")" + bundle + R"(","password":"export-pass"}})");
  ASSERT_TRUE(imported.is_object());
  EXPECT_EQ(imported.find("secretsExpected")->as_uint(), 3u);
  EXPECT_EQ(imported.find("secretsFailed")->as_uint(), 0u);
  EXPECT_EQ(*secret(key_id), long_key);
  EXPECT_EQ(*secret(pw_id), "first password");
  EXPECT_EQ(read_file(dir / "known-hosts.json"), R"([{"host":"alpha","port":22}])");
  {
    auto s = app->store.lock();
    ASSERT_EQ(s->servers.size(), 1u);
    EXPECT_EQ(s->servers[0].id, "srv-a");
    EXPECT_EQ(s->auths.size(), 2u);
  }
  EXPECT_EQ(signed_in(), std::nullopt);
  EXPECT_FALSE(accounts::read_remembered_session().value());
  // Entries the bundle does not name are left as they were.
  EXPECT_EQ(*secret(later_id), "later secret");

  // The rollback bundle puts back the state of just before the import.
  const std::string rollback = imported.find("secretsRollbackPath")->as_string();
  json::Value back = import_password(rollback, "export-pass").starts_with("ok ")
                         ? json::Value(true)
                         : json::Value(false);
  EXPECT_TRUE(back.as_bool());
  EXPECT_EQ(*secret(pw_id), "second password");
  EXPECT_EQ(*secret(later_id), "later secret");
  EXPECT_EQ(read_file(dir / "known-hosts.json"), R"([{"host":"beta","port":22}])");
  {
    auto s = app->store.lock();
    ASSERT_EQ(s->servers.size(), 2u);
    EXPECT_EQ(s->servers[1].id, "srv-b");
    ASSERT_EQ(s->auths.size(), 2u);
    EXPECT_EQ(s->auths[1].id, later_id);
  }
  // The key's entry was absent before the import; the rollback cannot hold
  // what did not exist, so the imported value stays.
  EXPECT_EQ(*secret(key_id), long_key);
  // Nothing secret reached a file in the clear.
  for (const auto& [path, bytes] : files()) {
    EXPECT_EQ(bytes.find("first password"), std::string::npos) << path;
    EXPECT_EQ(bytes.find("second password"), std::string::npos) << path;
  }
}

}  // namespace
}  // namespace morvane::backup::testing
