// One lookup of the mail integration, read two ways: strictly for the test
// mails, quietly for the alert mails.
#include <gtest/gtest.h>

#include <memory>

#include "mail/account.hpp"
#include "model/integrations.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "state/app_state.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace morvane::mail {
namespace {

class MailAccountLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    creds = std::make_shared<platform::MemoryCredentials>();
    platform::set_credentials(creds);
    app = std::make_unique<state::AppState>(dir.path(), store::load_store(dir.path()), 1);
    app->store.lock()->integrations.clear();
  }
  void TearDown() override {
    app.reset();
    platform::reset_credentials();
  }
  void add(const std::string& id, const std::string& status, const std::string& user, const std::string& host) {
    app->store.lock()->integrations.push_back(model::Integration{
        .id = id, .kind = "mail", .name = "Mail", .status = status, .config = {{"user", user}, {"host", host}}});
  }
  void erase_second() {
    auto store = app->store.lock();
    store->integrations.erase(store->integrations.begin() + 1);
  }
  morvane::testing::TempDir dir;
  std::shared_ptr<platform::MemoryCredentials> creds;
  std::unique_ptr<state::AppState> app;
};

TEST_F(MailAccountLookup, TheTwoReadingsOfOneLookup) {
  EXPECT_EQ(find_mail_integration(*app).error(), "mail integration not found");
  EXPECT_FALSE(connected_mail_account(*app));

  app->store.lock()->integrations.push_back(model::Integration{.id = "int-ai", .kind = "ai", .status = "connected"});
  add("int-mail", "disconnected", "", "first.example");
  add("int-mail-2", "connected", "bob", "second.example");
  // The test path decides on the first mail record alone; the alert path takes
  // the first connected one.
  EXPECT_EQ(find_mail_integration(*app).error(), "Mail integration is not connected — connect it under Integrations");
  auto alert = connected_mail_account(*app);
  ASSERT_TRUE(alert);
  EXPECT_EQ(alert->settings.host, "second.example");
  EXPECT_FALSE(alert->password);  // unreadable: left absent, the send reports it

  erase_second();
  auto missing = store::get_secret("int-mail-2");
  ASSERT_FALSE(missing);
  EXPECT_EQ(find_mail_integration(*app).error(), missing.error());

  creds->put(store::kSecretService, "int-mail-2", "hunter2");
  for (auto found : {find_mail_integration(*app), Result<MailAccount>(*connected_mail_account(*app))}) {
    ASSERT_TRUE(found);
    EXPECT_EQ(found->settings.user, "bob");
    EXPECT_EQ(found->password, "hunter2");
  }

  // A blank user name needs no password, and none is read.
  add("int-mail-3", "connected", "  ", "third.example");
  erase_second();
  creds->clear_calls();
  auto blank = find_mail_integration(*app);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->password);
  EXPECT_TRUE(creds->calls().empty());
}

}  // namespace
}  // namespace morvane::mail
