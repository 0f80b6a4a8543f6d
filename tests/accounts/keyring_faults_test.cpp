// A keyring that cannot answer — stopped, prompting, slow — against the
// keyring calls a user makes (a read, a write, a sign-in), many at once: each
// answers at its own bound with the keyring's sentence, none waits behind
// another call still waiting, and the threads the calls ran on are gone once
// the keyring lets them go.
//
// "Stopped" is the real gnome-keyring of tests/peers/keyring.sh, on a bus of
// its own, sent SIGSTOP. "Prompting" and "slow" are tests/peers/secret_standin.py
// on a bus of its own: a keyring opens prompts only with a desktop to show
// them on, so the stand-in answers each unlock, new item and deletion with a
// prompt that never completes until dismissed, or answers every call an hour
// late.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "accounts_fixture.hpp"
#include "support/proc_files.hpp"

namespace morvane::accounts::testing {
namespace {

using namespace std::chrono_literals;

const std::string kNoAnswer =
    "Couldn't access platform secure storage: the secret service did not answer within 300 ms";

// The backend's call threads still running in this process.
std::size_t keyring_call_threads() {
  std::size_t n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = morvane::testing::read_proc(task.path().string() + "/comm");
    if (comm.starts_with("keyring call")) ++n;
  }
  return n;
}

// In the child, on the faulty keyring at `address`: every call answers with
// its sentence while a call of a far longer bound still waits; then the
// fault is lifted by sending `release` to `pid`, and every call thread ends.
// The exit code tells the parent.
[[noreturn]] void each_call_answers_at_its_bound(state::AppState& app, const char* address, pid_t pid,
                                                 int release,
                                                 const std::function<std::string(std::string_view, std::string_view)>& call,
                                                 bool threads_end = true) {
  setenv("DBUS_SESSION_BUS_ADDRESS", address, 1);
  platform::set_credentials(platform::make_secret_service_credentials(300ms));
  app.store.lock()->users.push_back(model::User{.id = "user-kim", .username = "kim", .role = "admin"});
  std::vector<std::string> wrong;

  // A call that waits an hour, asked first: nothing may queue behind it.
  auto patient = platform::make_secret_service_credentials(std::chrono::hours(1));
  std::atomic<bool> patient_answered = false;
  std::thread first([&] {
    (void)patient->read(store::kSecretService, "patient");
    patient_answered = true;
  });
  if (!morvane::testing::wait_until([] { return keyring_call_threads() >= 1; }))
    wrong.push_back("the first call never started");

  struct Case {
    const char* what;
    std::function<std::string()> run;
    std::string expect;
  };
  const std::string no_check = "err the password could not be checked: " + kNoAnswer;
  const std::vector<Case> cases = {
      {"read", [] { auto r = store::get_secret("probe"); return r ? *r : std::string(r.error()); }, kNoAnswer},
      {"write", [] { auto w = store::set_secret("probe", "v"); return w ? "written" : w.error().text; }, kNoAnswer},
      {"sign-in", [&] { return call("login", R"({"username":"kim","password":"password"})"); }, no_check},
      {"sign-in of an unknown name", [&] { return call("login", R"({"username":"lee","password":"password"})"); },
       no_check},
  };
  std::vector<std::future<std::string>> answers;
  for (int round = 0; round < 3; ++round)
    for (const auto& c : cases) answers.push_back(std::async(std::launch::async, c.run));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Case& c = cases[i % cases.size()];
    if (std::string got = answers[i].get(); got != c.expect)
      wrong.push_back(std::string(c.what) + ": " + got);
  }
  if (patient_answered) wrong.push_back("the hour-long call answered before the others");

  kill(pid, release);
  if (!threads_end) {
    first.detach();
    for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
    std::fflush(stderr);
    _exit(wrong.empty() ? 0 : 1);
  }
  first.join();
  if (!morvane::testing::wait_until([] { return keyring_call_threads() == 0; }))
    wrong.push_back(std::to_string(keyring_call_threads()) + " call threads left running");
  for (const auto& w : wrong) std::fprintf(stderr, "%s\n", w.c_str());
  std::fflush(stderr);
  _exit(wrong.empty() ? 0 : 1);
}

class KeyringFaults : public AccountsTest {
 protected:
  KeyringFaults() : AccountsTest(/*memory_credentials=*/false) {}
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AccountsTest::SetUp();
  }
  std::function<std::string(std::string_view, std::string_view)> caller() {
    return [this](std::string_view name, std::string_view args) { return call(std::string(name), args); };
  }
};

// A bus of this test's own, with the real keyring on it.
class OwnKeyring {
 public:
  ~OwnKeyring() { (void)run_script("stop"); }
  bool start() { return run_script("start"); }
  std::string address() const { return "unix:path=" + (tmp_ / "keyring/bus").string(); }
  pid_t pid() const {
    return std::atoi(morvane::testing::read_proc((tmp_ / "keyring/keyring.pid").string()).c_str());
  }

 private:
  bool run_script(const char* action) {
    return std::system(fmt::format("{}/keyring.sh {} {}", MORVANE_PEERS_DIR, action,
                                   (tmp_ / "keyring").string())
                           .c_str()) == 0;
  }
  morvane::testing::TempDir tmp_;
};

// The stand-in on a bus of its own; gone, with its bus, when this is.
class StandIn {
 public:
  explicit StandIn(const char* mode) {
    address_ = "unix:path=" + (dir_ / "bus").string();
    // A bus that starts no service of its own: the session bus's would start
    // the machine's keyring for the name whenever the stand-in does not hold it.
    const auto config = dir_ / "bus.conf";
    {
      std::ofstream conf(config);
      conf << "<busconfig><type>session</type><listen>" << address_
           << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    bus_ = std::atoi(run("dbus-daemon --config-file=" + config.string() + " --fork --print-pid").c_str());
    if (bus_ <= 0 || !morvane::testing::wait_until([&] { return std::filesystem::exists(dir_ / "bus"); }))
      return;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
      const std::string script = std::string(MORVANE_PEERS_DIR) + "/secret_standin.py";
      execl(MORVANE_PYTHON, MORVANE_PYTHON, script.c_str(), mode, nullptr);
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    char line[16] = {};
    ssize_t got;
    do got = read(out[0], line, sizeof line - 1);
    while (got < 0 && errno == EINTR);
    ready_ = got > 0 && std::string(line).starts_with("ready");
    close(out[0]);
  }
  ~StandIn() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (bus_ > 0) kill(bus_, SIGTERM);
  }
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  static std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[256];
      for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
      pclose(p);
    }
    return out;
  }
  morvane::testing::TempDir dir_;
  std::string address_;
  pid_t bus_ = -1, pid_ = -1;
  int stdin_ = -1;
  bool ready_ = false;
};

// The death tests re-run this binary for their child; the fault made here
// reaches it through the environment instead of being made twice.
struct Inherited {
  const char* address = std::getenv("MORVANE_TEST_FAULT_BUS");
  const char* pid = std::getenv("MORVANE_TEST_FAULT_PID");
  bool in_child() const { return address && pid; }
};
void hand_down(const std::string& address, pid_t pid) {
  setenv("MORVANE_TEST_FAULT_BUS", address.c_str(), 1);
  setenv("MORVANE_TEST_FAULT_PID", std::to_string(pid).c_str(), 1);
}
void forget_handed_down() {
  unsetenv("MORVANE_TEST_FAULT_BUS");
  unsetenv("MORVANE_TEST_FAULT_PID");
}

TEST_F(KeyringFaults, AStoppedKeyring) {
  Inherited fault;
  std::optional<OwnKeyring> keyring;
  if (!fault.in_child()) {
    keyring.emplace();
    ASSERT_TRUE(keyring->start());
    ASSERT_GT(keyring->pid(), 0);
    ASSERT_EQ(kill(keyring->pid(), SIGSTOP), 0);
    hand_down(keyring->address(), keyring->pid());
    fault = Inherited();
  }
  EXPECT_EXIT(each_call_answers_at_its_bound(*app, fault.address, std::atoi(fault.pid), SIGCONT, caller()),
              ::testing::ExitedWithCode(0), "");
  if (keyring) kill(keyring->pid(), SIGCONT);  // whatever the child did, so that it may stop
  forget_handed_down();
}

TEST_F(KeyringFaults, APromptNobodyAnswers) {
  Inherited fault;
  std::optional<StandIn> standin;
  if (!fault.in_child()) {
    standin.emplace("prompt");
    ASSERT_TRUE(standin->ready()) << "the stand-in did not start";
    hand_down(standin->address(), standin->pid());
    fault = Inherited();
  }
  // libsecret never hands back a prompt it dismissed (its task is left
  // without an answer): the callers have their answers, the threads stay.
  EXPECT_EXIT(each_call_answers_at_its_bound(*app, fault.address, std::atoi(fault.pid), SIGTERM, caller(),
                                             /*threads_end=*/false),
              ::testing::ExitedWithCode(0), "");
  forget_handed_down();
}

TEST_F(KeyringFaults, AKeyringThatAnswersLate) {
  Inherited fault;
  std::optional<StandIn> standin;
  if (!fault.in_child()) {
    standin.emplace("slow");
    ASSERT_TRUE(standin->ready()) << "the stand-in did not start";
    hand_down(standin->address(), standin->pid());
    fault = Inherited();
  }
  EXPECT_EXIT(each_call_answers_at_its_bound(*app, fault.address, std::atoi(fault.pid), SIGTERM, caller()),
              ::testing::ExitedWithCode(0), "");
  forget_handed_down();
}

}  // namespace
}  // namespace morvane::accounts::testing
