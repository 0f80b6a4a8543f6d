// Quick calls stay quick while slow ones pile up: wrong-password logins (each
// a hash and a second's pause) and calls stuck on a keyring stopped with
// SIGSTOP. The keyring is this module's own, started by its CTest fixture.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/driver.hpp"
#include "app/setup.hpp"
#include "core/json/reader.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "support/temp_dir.hpp"

namespace morvane::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kLimit = 300s;  // a bound for the test, never a figure it checks

// The keyring daemon of the fixture, found from the bus address it serves.
pid_t keyring_pid() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string address = bus ? bus : "";
  const std::string prefix = "unix:path=";
  if (!address.starts_with(prefix) || !address.ends_with("/bus")) return 0;
  std::string dir = address.substr(prefix.size(), address.size() - prefix.size() - 4);
  std::ifstream in(dir + "/keyring.pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Stops the keyring for its lifetime; it always resumes, whatever the test did.
class StoppedKeyring {
 public:
  explicit StoppedKeyring(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }
  ~StoppedKeyring() { resume(); }
  bool stopped() const { return stopped_; }
  void resume() {
    if (stopped_) ::kill(pid_, SIGCONT);
    stopped_ = false;
  }

 private:
  pid_t pid_;
  bool stopped_ = false;
};

// Password entries in memory and every other secret in the real keyring, so
// that the logins run their hash and their pause while the keyring is stopped.
class PasswordsInMemory final : public platform::CredentialBackend {
 public:
  explicit PasswordsInMemory(std::shared_ptr<platform::CredentialBackend> keyring)
      : keyring_(std::move(keyring)) {}
  platform::CredentialResult<std::string> read(std::string_view s, std::string_view e) override {
    return pick(e).read(s, e);
  }
  platform::CredentialResult<void> write(std::string_view s, std::string_view e,
                                         std::string_view v) override {
    return pick(e).write(s, e, v);
  }
  platform::CredentialResult<void> remove(std::string_view s, std::string_view e) override {
    return pick(e).remove(s, e);
  }
  platform::CredentialResult<std::vector<platform::ListedEntry>> list(std::string_view s) override {
    auto entries = keyring_->list(s);
    auto passwords = memory_.list(s);
    if (!entries) return entries;
    for (auto& e : *passwords) entries->push_back(std::move(e));
    return entries;
  }

 private:
  platform::CredentialBackend& pick(std::string_view entry) {
    return entry.starts_with("user:") ? static_cast<platform::CredentialBackend&>(memory_) : *keyring_;
  }
  std::shared_ptr<platform::CredentialBackend> keyring_;
  platform::MemoryCredentials memory_;
};

// Calls sent without waiting, and their answers as they come. The answers
// are kept apart from the object, so a call answered after a test gave up on
// it lands in memory that still lives.
class Pending {
 public:
  void send(state::AppState& app, const std::string& name, std::string_view args) {
    {
      std::lock_guard l(s_->m);
      ++s_->sent;
    }
    invoke_handler(app, Invocation{name, *json::parse(args),
                                   [s = s_, name](Answer a) {
                                     std::lock_guard l(s->m);
                                     s->answers.push_back(name + (a.ok ? " ok " : " err ") + a.json);
                                     s->changed.notify_all();
                                   },
                                   std::string("main")});
  }
  std::size_t answered() {
    std::lock_guard l(s_->m);
    return s_->answers.size();
  }
  // Every answer, once all have come (or the bound has passed).
  std::vector<std::string> all() {
    std::unique_lock l(s_->m);
    s_->changed.wait_for(l, kLimit, [&] { return s_->answers.size() == s_->sent; });
    return s_->answers;
  }

 private:
  struct Shared {
    std::mutex m;
    std::condition_variable changed;
    std::size_t sent = 0;
    std::vector<std::string> answers;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

std::string server_input(const std::string& name) {
  return R"({"input":{"name":")" + name +
         R"(","host":"10.0.0.5","os":"linux","source":"manual","metricSource":"ssh-poll",)"
         R"("pollIntervalSec":15,"access":[]}})";
}

class Liveness : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("XDG_DATA_HOME", home_.path().c_str(), 1);
    // Longer than any test waits: a stalled call ends only when the keyring resumes.
    keyring_ = platform::make_secret_service_credentials(600s);
    auto made = setup_app({.pool_threads = 2, .background_tasks = false});
    ASSERT_TRUE(made) << made.error();
    app = std::move(*made);
  }
  void TearDown() override {
    app.reset();
    platform::reset_credentials();
  }
  void use(std::shared_ptr<platform::CredentialBackend> backend) {
    platform::set_credentials(std::move(backend));
  }
  std::string call(const std::string& name, std::string_view args = "{}") {
    Answer a = invoke(*app, name, *json::parse(args), kLimit);
    return (a.ok ? "ok " : "err ") + a.json;
  }
  // The administrator, signed in, and two credentials whose secrets the keyring holds.
  void set_up_admin_and_vault() {
    ASSERT_TRUE(call("register", R"({"input":{"username":"admin","password":"right-password",
        "displayName":"A","email":"a@example.com","org":{"name":"Org","contactEmail":"",
        "website":"","phone":"","address":""}}})").starts_with("ok "));
    for (const char* name : {"one", "two"})
      ASSERT_TRUE(call("add_auth", std::string(R"({"input":{"name":")") + name +
                                       R"(","kind":"password","hint":"","secret":"s3cret"}})")
                      .starts_with("ok "));
    ASSERT_TRUE(call("add_server", server_input("web")).starts_with("ok "));
  }

  morvane::testing::TempDir home_;
  std::shared_ptr<platform::CredentialBackend> keyring_;
  std::unique_ptr<state::AppState> app;
};

TEST_F(Liveness, AQuickCallIsAnsweredWhileLoginsAndStalledKeyringCallsRun) {
  use(std::make_shared<PasswordsInMemory>(keyring_));
  set_up_admin_and_vault();
  StoppedKeyring stopped(keyring_pid());
  ASSERT_TRUE(stopped.stopped()) << "no keyring daemon to stop";

  Pending logins, stalled;
  for (int i = 0; i < 64; ++i)
    logins.send(*app, "login", R"({"username":"admin","password":"wrong-password"})");
  for (int i = 0; i < 32; ++i) stalled.send(*app, "unreadable_secrets", "{}");
  std::string quick = call("auth_state");
  const std::size_t stalled_then = stalled.answered(), logins_then = logins.answered();

  EXPECT_TRUE(quick.starts_with("ok {") && quick.find("\"currentUser\":{") != std::string::npos) << quick;
  // The stalled calls cannot end while the keyring is stopped, and the quick
  // call came before the last login.
  EXPECT_EQ(stalled_then, 0u);
  EXPECT_LT(logins_then, 64u);

  stopped.resume();
  auto refused = logins.all();
  EXPECT_EQ(refused.size(), 64u);
  for (const auto& a : refused) EXPECT_EQ(a, "login err \"invalid username or password\"");
  auto answers = stalled.all();
  EXPECT_EQ(answers.size(), 32u);
  for (const auto& a : answers) EXPECT_EQ(a, "unreadable_secrets ok []");
}

TEST_F(Liveness, GatedReadsGoOnWhileTheKeyringIsStopped) {
  use(keyring_);
  set_up_admin_and_vault();
  StoppedKeyring stopped(keyring_pid());
  ASSERT_TRUE(stopped.stopped()) << "no keyring daemon to stop";

  Pending stalled;
  for (int i = 0; i < 8; ++i) stalled.send(*app, "unreadable_secrets", "{}");
  for (int i = 0; i < 20; ++i) {
    std::string servers = call("list_servers");
    ASSERT_TRUE(servers.starts_with("ok [{")) << servers;
    EXPECT_NE(servers.find("\"name\":\"web\""), std::string::npos);
  }
  EXPECT_TRUE(call("list_auths").starts_with("ok [{"));
  EXPECT_TRUE(call("add_server", server_input("db")).starts_with("ok "));
  EXPECT_EQ(stalled.answered(), 0u);

  stopped.resume();
  for (const auto& a : stalled.all()) EXPECT_EQ(a, "unreadable_secrets ok []");
}

}  // namespace
}  // namespace morvane::app
