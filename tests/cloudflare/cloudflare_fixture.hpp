#pragma once
// An application with a signed-in administrator and a Cloudflare token in the
// vault, pointed at the Cloudflare stand-in (tests/fakes/cloudflare_fake.py).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "accounts/accounts_fixture.hpp"
#include "cloudflare/cloudflare.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "model/credentials.hpp"
#include "store/store.hpp"
#include "support/https_fake.hpp"

namespace morvane::cloudflare::testing {

inline constexpr const char* kToken = "cf-test-token";

class CloudflareTest : public accounts::testing::AccountsTest {
 protected:
  void SetUp() override {
    AccountsTest::SetUp();
    add_user("user-admin", "admin", "admin");
    sign_in("user-admin");
  }

  // Stores the vault's Cloudflare credential.
  void add_token(const std::string& id = "auth-cf", const std::string& token = kToken) {
    ASSERT_TRUE(store::set_secret(id, token));
    app->store.lock()->auths.push_back(model::Authentication{.id = id, .name = id, .kind = "cf-token"});
  }

  json::Value control(const std::string& path, const std::string& body = "{}") {
    return fake.control(path, body);
  }
  void setup(const std::string& body) { control("setup", body); }
  void route(const std::string& method, const std::string& path, const std::string& responses) {
    fake.route(method, path, responses);
  }
  // The API requests the stand-in received, in arrival order.
  std::vector<json::Value> requests() { return fake.requests(); }
  std::vector<std::string> request_lines() {
    std::vector<std::string> out;
    for (const auto& r : requests())
      out.push_back(r.find("method")->as_string() + " " + r.find("path")->as_string());
    return out;
  }
  void forget_requests() {
    // Only the log: the state set up stays.
    seen_before_ = requests().size();
  }
  std::vector<std::string> new_request_lines() {
    auto all = request_lines();
    return std::vector<std::string>(all.begin() + static_cast<long>(std::min(seen_before_, all.size())),
                                    all.end());
  }

  json::Value ok(const std::string& answer) {
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    auto v = json::parse(answer.size() > 3 ? answer.substr(3) : "null");
    return v ? *v : json::Value();
  }

  CloudflareClient client(const std::string& token = kToken, const std::string& id = "auth-cf") {
    return cloudflare_client(token, id);
  }

  static std::string api(const std::string& path) { return "/client/v4" + path; }

  morvane::testing::FakeTrust trust;
  morvane::testing::HttpsFake fake{false, MORVANE_CLOUDFLARE_FAKE};
  morvane::testing::ScopedEnv base{"MORVANE_CLOUDFLARE_URL", fake.base() + "/client/v4"};

 private:
  std::size_t seen_before_ = 0;
};

// "{"id":"<id>","name":"<name>","status":"active","plan":{"name":"Free"}}"
inline std::string zone_object(const std::string& id, const std::string& name) {
  return fmt::format(R"({{"id":"{}","name":"{}","status":"active","plan":{{"name":"Free"}}}})", id, name);
}

}  // namespace morvane::cloudflare::testing
