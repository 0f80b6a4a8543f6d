#pragma once
#include <gtest/gtest.h>

#include "app/driver.hpp"
#include "app/setup.hpp"
#include "core/json/reader.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace morvane::app::testing {

// A fresh application on the test's own data folder, without background tasks.
class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cases that run in one process must not see each other's store.
    setenv("XDG_DATA_HOME", data_home_.path().c_str(), 1);
    auto made = setup_app({.pool_threads = 4, .background_tasks = false});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
  }
  void add_user(const std::string& id, const std::string& role) {
    app->store.lock()->users.push_back(model::User{.id = id, .username = id, .role = role});
  }
  void sign_in(const std::string& id) { *app->signed_in_user.lock() = id; }
  void sign_in_admin() {
    add_user("user-admin", "admin");
    sign_in("user-admin");
  }
  // "ok <json>" or "err <sentence>", the sentence unquoted.
  std::string call(const std::string& name, std::string_view args = "{}") {
    Answer a = invoke_text(*app, name, args);
    if (a.ok) return "ok " + a.json;
    auto s = json::parse(a.json);
    return "err " + (s && s->is_string() ? s->as_string() : a.json);
  }
  morvane::testing::TempDir data_home_;
  std::unique_ptr<state::AppState> app;
};

}  // namespace morvane::app::testing
