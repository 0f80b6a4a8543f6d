// Liveness: the latency of a quick call (`auth_state`) alone and while 64
// wrong-password logins and 32 calls stuck on a stopped keyring run. Prints
// p50 and p99 of both and the ratio of the loaded p99 to the idle p99.
// Starts a keyring of its own; not a test.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/driver.hpp"
#include "app/setup.hpp"
#include "core/json/reader.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "measure.hpp"

using namespace morvane;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Password entries in memory, every other secret in the real keyring: the
// logins then keep hashing and pausing while the keyring is stopped.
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

json::Value args(std::string_view text) { return *json::parse(text); }

struct Latencies {
  double p50_us, p99_us;
  std::size_t samples;
};

// `auth_state` one after another for at least `span` and `min_samples` calls.
Latencies measure(state::AppState& app, std::chrono::milliseconds span, std::size_t min_samples) {
  std::vector<double> us;
  json::Value none = json::Value::object();
  auto until = Clock::now() + span;
  while (Clock::now() < until || us.size() < min_samples) {
    auto a = Clock::now();
    if (!app::invoke(app, "auth_state", none, 60s).ok) {
      std::puts("liveness: auth_state failed");
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size()};
}

// Keeps `n` calls of one command in flight until told to stop, then waits
// for the last answers.
class Load {
 public:
  Load(state::AppState& app, std::string name, json::Value a, int n)
      : app_(app), name_(std::move(name)), args_(std::move(a)) {
    for (int i = 0; i < n; ++i) send();
  }
  void stop_and_wait() {
    std::unique_lock l(m_);
    stopping_ = true;
    done_.wait_for(l, 300s, [&] { return in_flight_ == 0; });
  }
  std::size_t answered() const { return answered_.load(); }

 private:
  void send() {
    {
      std::lock_guard l(m_);
      ++in_flight_;
    }
    app::invoke_handler(app_, app::Invocation{name_, args_,
                                              [this](app::Answer) {
                                                ++answered_;
                                                bool again;
                                                {
                                                  std::lock_guard l(m_);
                                                  --in_flight_;
                                                  again = !stopping_;
                                                  done_.notify_all();
                                                }
                                                if (again) send();
                                              },
                                              std::string("main")});
  }
  state::AppState& app_;
  std::string name_;
  json::Value args_;
  std::mutex m_;
  std::condition_variable done_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::atomic<std::size_t> answered_{0};
};

}  // namespace

int main() {
  bench::PrivateKeyring keyring(MORVANE_KEYRING_SCRIPT, "runtime-bench");
  if (!keyring.ok) {
    std::puts("liveness: the keyring did not start");
    return 1;
  }
  const fs::path& keyring_dir = keyring.dir;
  pid_t pid = 0;
  std::ifstream(keyring_dir / "keyring.pid") >> pid;
  int rc = 0;
  {
    platform::set_credentials(
        std::make_shared<PasswordsInMemory>(platform::make_secret_service_credentials(600s)));
    auto made = app::setup_app({.background_tasks = false});
    if (!made) return 1;
    auto& app = **made;
    bool ok = app::invoke(app, "register", args(R"({"input":{"username":"admin","password":"right-password",
        "displayName":"A","email":"a@example.com","org":{"name":"Org"}}})")).ok;
    for (int i = 0; i < 2; ++i)
      ok &= app::invoke(app, "add_auth",
                        args(R"({"input":{"name":"k","kind":"password","hint":"","secret":"s3cret"}})"))
                .ok;
    if (!ok || pid <= 0) {
      std::puts("liveness: set-up failed");
      rc = 1;
    } else {
      measure(app, 200ms, 200);  // warm-up
      Latencies before = measure(app, 3s, 5000);

      ::kill(pid, SIGSTOP);
      Load logins(app, "login", args(R"({"username":"admin","password":"wrong-password"})"), 64);
      Load stalled(app, "unreadable_secrets", json::Value::object(), 32);
      Latencies loaded = measure(app, 5s, 5000);
      const std::size_t stalled_answers = stalled.answered(), login_answers = logins.answered();
      ::kill(pid, SIGCONT);
      logins.stop_and_wait();
      stalled.stop_and_wait();
      // The better of two idle runs, one on each side of the load: a busy
      // machine then weighs against the ratio rather than for it.
      Latencies after = measure(app, 3s, 5000);
      Latencies idle = before.p99_us <= after.p99_us ? before : after;

      fmt::print("liveness: auth_state idle   p50 {:8.1f} us  p99 {:8.1f} us  ({} calls)\n", idle.p50_us,
                 idle.p99_us, idle.samples);
      fmt::print("liveness: auth_state loaded p50 {:8.1f} us  p99 {:8.1f} us  ({} calls; {} logins "
                 "answered meanwhile, {} stalled calls answered)\n",
                 loaded.p50_us, loaded.p99_us, loaded.samples, login_answers, stalled_answers);
      fmt::print("liveness: loaded p99 / idle p99 = {:.2f}x (goal <= 2x); threads at peak {}\n",
                 loaded.p99_us / idle.p99_us, app.runtime.peak_threads());
    }
  }
  platform::reset_credentials();  // before the keyring stops
  return rc;
}
