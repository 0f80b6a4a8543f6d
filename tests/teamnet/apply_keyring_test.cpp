// A snapshot merge against the real Secret Service: granted secrets (one long
// enough to be chunked) land in the keyring, a repeated merge writes nothing,
// and an undo puts the keyring back. Every call goes through a counter.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "core/ids.hpp"
#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "store/secrets.hpp"
#include "teamnet/member.hpp"

namespace morvane::teamnet {
namespace {

class Counting final : public platform::CredentialBackend {
 public:
  explicit Counting(std::shared_ptr<platform::CredentialBackend> inner) : inner_(std::move(inner)) {}
  platform::CredentialResult<std::string> read(std::string_view s, std::string_view e) override {
    return inner_->read(s, e);
  }
  platform::CredentialResult<void> write(std::string_view s, std::string_view e, std::string_view v) override {
    ++changes;
    return inner_->write(s, e, v);
  }
  platform::CredentialResult<void> remove(std::string_view s, std::string_view e) override {
    ++changes;
    return inner_->remove(s, e);
  }
  platform::CredentialResult<std::vector<platform::ListedEntry>> list(std::string_view s) override {
    return inner_->list(s);
  }
  std::atomic<int> changes{0};

 private:
  std::shared_ptr<platform::CredentialBackend> inner_;
};

TEST(ApplyKeyring, GrantedSecretsRepeatedMergeAndUndo) {
  auto counting = std::make_shared<Counting>(platform::make_secret_service_credentials());
  platform::set_credentials(counting);
  const std::string a = new_prefixed_id("auth"), b = new_prefixed_id("auth");
  const std::string long_secret(4000, 'k');  // more than one entry holds

  json::Value snapshot = json::Value::object();
  model::Server s{.id = "srv-1", .name = "one", .host = "10.0.0.1"};
  s.access.push_back(model::AccessMethod{.protocol = "ssh", .port = 22, .authId = a});
  snapshot.set("servers", json::to_value(std::vector<model::Server>{s}));
  snapshot.set("auths", json::to_value(std::vector<model::Authentication>{
                            {.id = a, .name = "a", .kind = "password"}, {.id = b, .name = "b", .kind = "ssh-key"}}));
  json::Value secrets = json::Value::object();
  secrets.set(a, "short secret");
  secrets.set(b, long_secret);
  snapshot.set("secrets", secrets);

  store::Store store;
  auto first = apply_team_snapshot(store, snapshot);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*store::get_secret(a), "short secret");
  EXPECT_EQ(*store::get_secret(b), long_secret);
  const store::Store merged = store;
  remove_withdrawn_team_secrets(store, std::move(*first));

  counting->changes = 0;
  auto again = apply_team_snapshot(store, snapshot);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(store::same_document(store, merged));
  EXPECT_EQ(counting->changes, 0);

  // The undo of a merge that replaced a secret puts the old text back.
  remove_withdrawn_team_secrets(store, std::move(*again));
  secrets.set(a, "rotated");
  snapshot.set("secrets", secrets);
  auto rotated = apply_team_snapshot(store, snapshot);
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(*store::get_secret(a), "rotated");
  rollback_team_snapshot(store, std::move(*rotated));
  EXPECT_EQ(*store::get_secret(a), "short secret");
  EXPECT_EQ(*store::get_secret(b), long_secret);

  // Leaving: the caller deletes what remove_quorvel_servers hands back.
  for (const auto& id : remove_quorvel_servers(store)) EXPECT_TRUE(store::delete_secret(id));
  EXPECT_TRUE(store.auths.empty());
  EXPECT_TRUE(store::get_secret(a).error().missing());
  EXPECT_TRUE(store::get_secret(b).error().missing());
  platform::reset_credentials();
}

}  // namespace
}  // namespace morvane::teamnet
