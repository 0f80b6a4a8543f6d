#pragma once
// An application on a data folder of its own, with an in-memory credential
// store unless the test asks for the real one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/driver.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "model/logs.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "state/app_state.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "support/child_peer.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace morvane::accounts::testing {

// The desktop keyring gone, for its lifetime: the Secret Service backend on a
// session bus where nothing answers; the store in use before comes back after.
class KeyringGone {
 public:
  KeyringGone() { platform::set_credentials(platform::make_secret_service_credentials()); }
  ~KeyringGone() { platform::set_credentials(before_); }
  KeyringGone(const KeyringGone&) = delete;
  KeyringGone& operator=(const KeyringGone&) = delete;

  static constexpr std::string_view kSentence =
      "Couldn't access platform secure storage: no secret service is running — start a keyring "
      "such as gnome-keyring";

 private:
  std::shared_ptr<platform::CredentialBackend> before_ = platform::current_credentials();
  morvane::testing::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS",
                                   std::optional<std::string>("unix:path=/nonexistent/keyring-gone")};
};

// A live session that only counts how often it was told to close.
struct CountingSession : state::LiveSession {
  std::atomic<int> closed{0};
  void close() override { ++closed; }
};

// "mvpw1$…" of "password" with the salt "saltsaltsaltsalt", from the argon2 tool.
inline constexpr std::string_view kPasswordHash =
    "mvpw1$65536$3$1$c2FsdHNhbHRzYWx0c2FsdA$DaOKFLQsCpfbGHFNABHFxjzsli4ZICt83+jq0UVDXlQ";

class AccountsTest : public ::testing::Test {
 protected:
  explicit AccountsTest(bool memory_credentials = true) : memory_(memory_credentials) {}

  void SetUp() override {
    if (memory_) {
      creds = std::make_shared<platform::MemoryCredentials>();
      platform::set_credentials(creds);
    }
    app = std::make_unique<state::AppState>(dir.path(), store::load_store(dir.path()), 4);
  }
  void TearDown() override {
    app.reset();
    if (memory_) platform::reset_credentials();
    set_clock_for_testing(nullptr);
  }

  // A stored user whose password is "password".
  model::User& add_user(const std::string& id, const std::string& username,
                        const std::string& role) {
    EXPECT_TRUE(store::set_secret("user:" + id, kPasswordHash));
    auto store = app->store.lock();
    store->users.push_back(model::User{.id = id, .username = username, .role = role});
    return store->users.back();
  }
  // Made only where a test adds one (and includes model/inventory.hpp), so
  // the fixture's other users do not see a server.
  template <class Server = model::Server>
  void add_server(const std::string& id) {
    app->store.lock()->servers.push_back(Server{.id = id});
  }
  void sign_in(const std::string& id) { *app->signed_in_user.lock() = id; }
  std::optional<std::string> signed_in() { return *app->signed_in_user.lock(); }

  // "ok <json>" or "err <sentence>". With `as_text`, every member of the
  // arguments reaches the command as text, as large members of a large body do.
  std::string call(const std::string& name, std::string_view args = "{}", bool as_text = false) {
    app::Answer a = as_text ? app::invoke_body(*app, name, state::Bytes(args.begin(), args.end()), 0)
                            : app::invoke_text(*app, name, args);
    if (a.ok) return "ok " + a.json;
    auto s = json::parse(a.json);
    return "err " + (s && s->is_string() ? s->as_string() : a.json);
  }

  // The stored secret, or none.
  std::optional<std::string> secret(const std::string& name) {
    auto s = store::get_secret(name);
    if (!s) return std::nullopt;
    return *s;
  }

  // Makes every later save fail: the store file's folder is a regular file.
  void break_saves() {
    morvane::testing::write_file(dir / "file", "x");
    app->store.lock()->path = dir / "file" / "quorvel-store.json";
  }

  // Puts something in the remembered-session entry.
  void remember_raw_entry(std::string_view text = "remembered") {
    creds->put(store::kSecretService, "mv:remembered-session:v1", text);
  }

  // The event-log records with this title. The log is written by a task of
  // its own: this waits until at least `count` are there; with a count of 0,
  // until every event logged before the call is written.
  std::vector<model::AppEvent> events_titled(std::string_view title, std::size_t count = 1) {
    auto read = [&] {
      std::vector<model::AppEvent> found;
      std::error_code ec;
      for (const auto& f : std::filesystem::directory_iterator(dir / "logs", ec)) {
        std::ifstream in(f.path());
        for (std::string line; std::getline(in, line);) {
          auto e = json::from_text<model::AppEvent>(line);
          if (e && e->title == title) found.push_back(*e);
        }
      }
      return found;
    };
    if (count == 0) {
      EXPECT_TRUE(events_written());
      return read();
    }
    std::vector<model::AppEvent> found;
    morvane::testing::wait_until([&] { return (found = read()).size() >= count; });
    return found;
  }
  // How many records have this title once `expected` are there and every
  // event logged before now is written, so an extra one would be counted.
  std::size_t count_titled(std::string_view title, std::size_t expected) {
    events_titled(title, expected);
    return events_titled(title, 0).size();
  }
  // The first record with this title, once it is there.
  std::optional<model::AppEvent> event_titled(std::string_view title) {
    auto all = events_titled(title);
    if (all.empty()) return std::nullopt;
    return all.front();
  }
  // Whether no record of the events logged so far has this title.
  bool no_event_titled(std::string_view title) { return events_titled(title, 0).empty(); }
  // Waits until the log's writer has handled every event logged before now.
  bool events_written() {
    auto done = std::make_shared<std::promise<void>>();
    auto written = done->get_future();
    app->event_log.post([done] { done->set_value(); });
    return written.wait_for(morvane::testing::kBackstop) == std::future_status::ready;
  }

  morvane::testing::TempDir dir;
  std::shared_ptr<platform::MemoryCredentials> creds;
  std::unique_ptr<state::AppState> app;

 private:
  bool memory_;
};

}  // namespace morvane::accounts::testing
