// Long use against an OpenSSH server of this test's own: every caller of the
// remote command runner leaves no connection, descriptor or thread behind, a
// command cut off by its bound ends on the server, every reader holds a
// bounded amount of what a hostile server prints, and a terminal keeps
// streaming while a file dropped on it uploads.
#include <gtest/gtest.h>
#include <sched.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "../accounts/accounts_fixture.hpp"
#include "model/inventory.hpp"
#include "pve/state.hpp"
#include "scheduler/scheduler.hpp"
#include "sftp/sftp.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"
#include "support/ssh_peer.hpp"
#include "support/proc_files.hpp"
#include "support/resident.hpp"
#include "support/terminal_events.hpp"
#include "support/wait.hpp"

namespace morvane::ssh {
namespace {

namespace fs = std::filesystem;
using Clock = MonotonicClock;

constexpr int kServers = 20;
constexpr int kCommandsPerKind = 200;

using morvane::testing::entries_in;
using morvane::testing::read_proc;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The processes whose parent is `parent`: each is one connection sshd holds.
std::size_t children_of(pid_t parent) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_proc(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == parent) ++n;
  }
  return n;
}

// Whether a process runs with exactly these arguments.
bool running(const std::vector<std::string>& argv) {
  std::string want;
  for (const auto& a : argv) want += a + '\0';
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (read_proc(e.path() / "cmdline") == want) return true;
  }
  return false;
}

// The pids of the processes whose first argument is `name`.
std::vector<pid_t> named(const std::string& name) {
  std::vector<pid_t> pids;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto id = e.path().filename().string();
    if (id.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = read_proc(e.path() / "cmdline");
    if (cmdline.size() > name.size() && cmdline.starts_with(name) && cmdline[name.size()] == '\0')
      pids.push_back(static_cast<pid_t>(std::stol(id)));
  }
  return pids;
}


class Endurance : public testing::SshPeerTest {
 protected:
  Endurance() : SshPeerTest(fs::path()) {}
  void SetUp() override {
    // The test login reads its keys below this folder, so it lives in a
    // folder of its own that others may traverse.
    std::string tmpl = "/tmp/morvane-endurance-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    peer_root = tmpl;
    fs::permissions(peer_root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    peer = peer_root / "peer";
    ASSERT_EQ(std::system(fmt::format("bash {} start {} >/dev/null", MORVANE_SSHD_SCRIPT, peer.string()).c_str()), 0);
    started = true;
    peer_dir = peer;
    SshPeerTest::SetUp();
    if (HasFatalFailure()) return;
    port = port_a;
    sshd = static_cast<pid_t>(std::stol(slurp((peer / "sshd_a.pid").string())));
    ASSERT_GT(sshd, 0);
    // A package manager that answers at once, instead of the host's own.
    write_program("apt-get", "exit 0");
    write_program("apt", "echo 'Listing...'; echo 'mv-demo/stable 2.0 amd64 [upgradable from: 1.0]'");

    add_user("u-admin", "admin", "admin");
    sign_in("u-admin");
    // By key: the server's password check would cost more than the run.
    ASSERT_TRUE(store::set_secret("auth-key", slurp((peer / "client").string())));
    auto store = app->store.lock();
    store->auths.push_back(
        model::Authentication{.id = "auth-key", .name = "key", .kind = "ssh-key", .hint = env.at("USER")});
    for (int i = 0; i < kServers; ++i)
      store->servers.push_back(model::Server{
          .id = fmt::format("srv-{}", i),
          .name = fmt::format("Server {}", i),
          .host = "127.0.0.1",
          .os = "linux",
          .access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = "auth-key"}}});
  }
  void TearDown() override {
    SshPeerTest::TearDown();
    if (started)
      (void)std::system(fmt::format("bash {} stop {} >/dev/null", MORVANE_SSHD_SCRIPT, peer.string()).c_str());
    std::error_code ec;
    if (!peer_root.empty()) fs::remove_all(peer_root, ec);
  }

  void write_program(const std::string& name, const std::string& body) {
    auto path = peer / "bin" / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }

  SshTarget target() const {
    SshTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.user = env.at("USER");
    t.kind = "ssh-key";
    t.secret = slurp((peer / "client").string());
    return t;
  }

  struct Counts {
    std::size_t descriptors, threads, sessions;
    bool operator==(const Counts&) const = default;
  };
  // The threads outside the pool: the pool grows and shrinks with the work
  // on its own schedule, and is not what a command may leave behind.
  Counts counts() {
    return {entries_in("/proc/self/fd"), entries_in("/proc/self/task") - app->runtime.threads(),
            children_of(sshd)};
  }

  // Runs `one(i)` for i in [0, n), `parallel` at a time.
  static void run_many(int n, int parallel, const std::function<void(int)>& one) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < parallel; ++w)
      workers.emplace_back([&] {
        for (int i; (i = next++) < n;) one(i);
      });
    for (auto& w : workers) w.join();
  }

  fs::path peer_root, peer;
  bool started = false;
  std::uint16_t port = 0;
  pid_t sshd = 0;
};

TEST_F(Endurance, EveryCallerClosesWhatItOpened) {
  std::string ids = "[";
  for (int i = 0; i < kServers; ++i) ids += fmt::format("{}\"srv-{}\"", i ? "," : "", i);
  ids += "]";
  app->store.lock()->schedules.push_back(model::Schedule{.id = "sch-all", .name = "all", .kind = "server-command",
                                                         .serverIds = {}, .script = "echo ran",
                                                         .cadence = {.kind = "interval"}});
  for (int i = 0; i < kServers; ++i)
    app->store.lock()->schedules.back().serverIds.push_back(fmt::format("srv-{}", i));

  // Each kind: one call's worth of remote commands, and the calls that make 200.
  struct Kind {
    std::string name;
    int commands_per_call;
    std::function<std::string(int)> call;
    std::string expect;
  };
  const std::vector<Kind> kinds = {
      {"schedule run now", kServers, [&](int) { return call("run_schedule_now", R"({"id":"sch-all"})"); },
       R"("message":"20/20 servers succeeded")"},
      // Detection, the list and the reboot check.
      {"patch scan", 3,
       [&](int i) { return call("scan_patches", fmt::format(R"({{"serverId":"srv-{}"}})", i % kServers)); },
       R"("pm":"apt")"},
      {"metrics poll", 1,
       [&](int i) { return call("poll_metrics", fmt::format(R"({{"serverId":"srv-{}"}})", i % kServers)); },
       R"("serverId":"srv-)"},
      {"bulk run", kServers,
       [&](int) { return call("bulk_run", fmt::format(R"({{"serverIds":{},"script":"echo ran"}})", ids)); },
       R"("output":"ran")"},
  };
  // Whatever a first use sets up for good (the pin file, the log) is made
  // before the counts are taken.
  for (const auto& k : kinds) ASSERT_NE(k.call(0).find(k.expect), std::string::npos) << k.name;
  ASSERT_TRUE(morvane::testing::wait_until([&] { return children_of(sshd) == 0; }));
  const Counts start = counts();

  // The kinds run side by side, each several calls at a time (those that
  // fan out over every server two at a time), as the core would see them.
  // On a machine of few cores they run one after another, two calls at a
  // time: a hundred logins at once would keep the sshd past the core's
  // connect bound there, one at a time leaves a core idle while a login
  // waits, and what is counted is the same.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const bool few_cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) < 6;
  std::vector<std::thread> kinds_running;
  std::vector<std::string> failures(kinds.size());
  auto run_kind = [&](std::size_t n) {
    const auto& k = kinds[n];
    const int calls = (kCommandsPerKind + k.commands_per_call - 1) / k.commands_per_call;
    std::mutex m;
    const int parallel = few_cores ? (k.commands_per_call == kServers ? 1 : 2) : k.commands_per_call == 1 ? 8 : k.commands_per_call == 3 ? 6 : 2;
    run_many(calls, parallel, [&](int i) {
      auto answer = k.call(i);
      std::lock_guard lock(m);
      if (answer.find(k.expect) == std::string::npos && failures[n].empty()) failures[n] = answer.substr(0, 300);
    });
  };
  for (std::size_t n = 0; n < kinds.size(); ++n)
    if (few_cores)
      run_kind(n);
    else
      kinds_running.emplace_back(run_kind, n);
  for (auto& t : kinds_running) t.join();
  for (std::size_t n = 0; n < kinds.size(); ++n) EXPECT_EQ(failures[n], "") << kinds[n].name;
  Counts now{};
  EXPECT_TRUE(morvane::testing::wait_until([&] { return (now = counts()) == start; }))
      << "descriptors " << start.descriptors << " -> " << now.descriptors << ", threads " << start.threads
      << " -> " << now.threads << ", sshd sessions " << start.sessions << " -> " << now.sessions;
}

TEST_F(Endurance, ABoundEndsTheCommandOnTheServer) {
  ssh::state_of(*app).remote_stop_grace = std::chrono::milliseconds(500);
  // Lengths of this process's own, so that no other run's sleep is counted.
  const std::string first = std::to_string(100000 + getpid() * 2), second = std::to_string(100001 + getpid() * 2);
  app->store.lock()->schedules.push_back(model::Schedule{.id = "sch-sleep", .name = "sleep", .kind = "server-command",
                                                         .serverIds = {"srv-0"}, .script = "sleep " + first,
                                                         .cadence = {.kind = "interval"}});
  const std::vector<std::string> sleeping = {"sleep", first}, deaf = {"sleep", second};
  // A scheduled run, and a command that ignores TERM and is sent KILL.
  const model::Schedule schedule = app->store.lock()->schedules.back();
  // The bound must leave both commands the time to start, or the case would
  // test nothing: on a loaded machine one login takes seconds, so the bound
  // is sized from one made now.
  const auto login_began = Clock::now();
  ASSERT_TRUE(exec_command(*app, target(), "true"));
  const auto bound = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(4),
      3 * std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - login_began));
  std::thread scheduled([&] {
    auto run = scheduler::run_schedule(*app, schedule, bound);
    EXPECT_FALSE(run.ok);
  });
  std::thread direct([&] {
    auto out = exec_command(*app, target(), "trap '' TERM; sleep " + second, Clock::now() + bound,
                            "stopped at its bound");
    ASSERT_FALSE(out);
    // A loaded server may close the channel after the runner's wait for the
    // KILL, which the runner then adds to the sentence; whether the command
    // ended is checked below.
    EXPECT_TRUE(out.error() == "stopped at its bound" ||
                out.error() == "stopped at its bound" + std::string(kNotEndedText))
        << out.error();
  });
  // Both commands did start.
  const auto patience = std::chrono::duration_cast<std::chrono::seconds>(bound) + std::chrono::seconds(1);
  EXPECT_TRUE(morvane::testing::wait_until([&] { return running(sleeping); }, patience));
  EXPECT_TRUE(morvane::testing::wait_until([&] { return running(deaf); }, patience));
  direct.join();
  scheduled.join();
  // The runner waited for the server to close the channel; the grace is the
  // most a scheduled run's answer may leave it.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return !running(sleeping) && !running(deaf); }, std::chrono::seconds(1)));
  EXPECT_TRUE(morvane::testing::wait_until([&] { return children_of(sshd) == 0; }));
}

// Each reader of a command's output meets servers that print 1 GiB, print
// without end, or run a forced command that refuses signals. A reader of the
// whole output stops at its bound with the bound's sentence; a tail keeper
// lets the command run to its end, or to its time bound. Either way memory
// stays bounded, and the server's process and the connection are gone.
TEST_F(Endurance, HostileOutputIsBounded) {
  ssh::state_of(*app).remote_stop_grace = std::chrono::milliseconds(500);
  const std::string user = env.at("HOSTILE_USER");
  const fs::path hostile = fs::canonical(peer) / "hostile";
  {
    auto store = app->store.lock();
    for (const char* name : {"flood", "endless", "forced-flood", "forced-silent"}) {
      const std::string id = name;
      store->auths.push_back(
          model::Authentication{.id = "auth-" + id, .name = id, .kind = "ssh-key", .hint = user});
      store->servers.push_back(model::Server{
          .id = "srv-" + id,
          .name = id,
          .host = "127.0.0.1",
          .os = "linux",
          .access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = "auth-" + id}}});
      store->integrations.push_back(model::Integration{
          .id = "int-" + id, .kind = "pve", .name = id, .status = "connected",
          .config = {{"host", "127.0.0.1"}, {"port", std::to_string(port)}, {"user", user},
                     {"authMethod", "key"}, {"keyPath", (hostile / name).string()}}});
    }
  }
  for (const char* name : {"flood", "endless", "forced-flood", "forced-silent"})
    ASSERT_TRUE(store::set_secret(std::string("auth-") + name, slurp((hostile / name).string())));
  auto hostile_target = [&](const std::string& name) {
    SshTarget t = target();
    t.user = user;
    t.secret = slurp((hostile / name).string());
    return t;
  };
  // The time-bound cases must leave the command the time to start: the
  // bound is sized from a login made now.
  const auto login_began = Clock::now();
  ASSERT_TRUE(exec_command(*app, target(), "true"));
  const auto bound = std::max<std::chrono::milliseconds>(
      std::chrono::seconds(3),
      3 * std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - login_began));
  pve::state_of(*app).limits.remote = std::chrono::seconds(120);
  const std::string seconds = std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count());

  const std::string limit(kOutputLimitText), not_ended(kNotEndedText);
  struct Case {
    std::string reader, peer;
    std::function<std::string(const std::string& peer)> call;
    std::string expect;
    bool still_running = false;  // the command sshd would not end
  };
  auto bulk_until = [&](const std::string& peer) {
    return bulk_run_target(*app, "srv-" + peer, peer, hostile_target(peer), "echo hi", Clock::now() + bound)
        .output;
  };
  const std::vector<Case> cases = {
      {"poll_metrics", "flood", [&](auto& p) { return call("poll_metrics", R"({"serverId":"srv-)" + p + R"("})"); },
       "err " + limit},
      {"poll_metrics", "endless", [&](auto& p) { return call("poll_metrics", R"({"serverId":"srv-)" + p + R"("})"); },
       "err " + limit},
      {"scan_patches", "flood", [&](auto& p) { return call("scan_patches", R"({"serverId":"srv-)" + p + R"("})"); },
       R"("error":")" + limit + R"("})"},
      {"scan_patches", "endless", [&](auto& p) { return call("scan_patches", R"({"serverId":"srv-)" + p + R"("})"); },
       R"("error":")" + limit + R"("})"},
      {"list_discovered_vms", "flood",
       [&](auto& p) { return call("list_discovered_vms", R"({"integrationId":"int-)" + p + R"("})"); }, "err " + limit},
      {"list_discovered_vms", "endless",
       [&](auto& p) { return call("list_discovered_vms", R"({"integrationId":"int-)" + p + R"("})"); }, "err " + limit},
      {"get_pve_overview", "flood",
       [&](auto& p) { return call("get_pve_overview", R"({"integrationId":"int-)" + p + R"("})"); }, "err " + limit},
      {"get_pve_overview", "endless",
       [&](auto& p) { return call("get_pve_overview", R"({"integrationId":"int-)" + p + R"("})"); }, "err " + limit},
      // The whole 1 GiB is read and its tail kept.
      {"bulk_run", "flood",
       [&](auto& p) { return call("bulk_run", R"({"serverIds":["srv-)" + p + R"("],"script":"echo hi"})"); },
       R"("exitCode":0,"ok":true,"output":"…\u0000\u0000)"},
      {"bulk_run", "endless", bulk_until, "the script was still running after " + seconds + "s and was cut off"},
      // sshd refuses the signals: the channel and the connection are closed,
      // and the answer says the command may still run. A command that
      // writes then ends on its next write; a silent one runs on.
      {"poll_metrics", "forced-flood",
       [&](auto& p) { return call("poll_metrics", R"({"serverId":"srv-)" + p + R"("})"); }, "err " + limit + not_ended},
      {"bulk_run", "forced-silent", bulk_until,
       "the script was still running after " + seconds + "s and was cut off" + not_ended, true},
  };
  ASSERT_TRUE(morvane::testing::wait_until([&] { return children_of(sshd) == 0; }));
  for (const auto& c : cases) {
    const std::string label = c.reader + " against " + c.peer;
    const auto before = static_cast<std::size_t>(testing::reset_peak_resident());
    const std::string answer = c.call(c.peer);
    const std::size_t peak = static_cast<std::size_t>(testing::peak_resident_kib());
    EXPECT_LT(peak - std::min(before, peak), 100u * 1000 * 1000 / 1024) << label;
    EXPECT_NE(answer.find(c.expect), std::string::npos) << label << ": " << answer.substr(0, 300);
    EXPECT_LT(answer.size(), 64u * 1024) << label;
    const std::string process = (hostile / c.peer).string();
    EXPECT_TRUE(morvane::testing::wait_until([&] { return children_of(sshd) == 0; })) << label;
    if (c.still_running) {
      // What OpenSSH does to a forced command's session once the connection
      // is gone: nothing; it was never this test's to keep.
      auto left = named(process);
      EXPECT_FALSE(left.empty()) << label;
      for (pid_t pid : left) kill(pid, SIGKILL);
    }
    EXPECT_TRUE(morvane::testing::wait_until([&] { return named(process).empty(); })) << label;
  }
}

TEST_F(Endurance, TheTerminalStreamsWhileAFileUploads) {
  testing::TerminalEvents events;
  events.start(app->events);
  auto opened = call("open_terminal", R"({"serverId":"srv-0","size":{"cols":80,"rows":24}})");
  ASSERT_TRUE(opened.starts_with("ok \"term-")) << opened;
  const std::string id = opened.substr(4, opened.size() - 5);
  ASSERT_EQ(call("write_terminal", R"({"sessionId":")" + id +
                                       R"(","data":"while :; do echo tick; sleep 0.01; done\r"})"),
            "ok null");
  ASSERT_NE(events.output_until(id, "tick\r\ntick", std::chrono::seconds(20)).find("tick"), std::string::npos);

  std::atomic<bool> uploading{true};
  std::atomic<int> during{0};
  int listener = app->events.subscribe([&](const std::string& name, std::string_view payload) {
    if (uploading && name == "term://data" && payload.find(id) != std::string::npos) ++during;
  });
  std::vector<std::uint8_t> bytes(16u << 20);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  // Straight to the body: 16 MiB as a JSON array of numbers would cost more
  // than the upload.
  // A name of this process's own: another checkout's run may drop on the same home.
  const std::string drop = fmt::format("mv-drop-{}.bin", getpid());
  auto answer = sftp::cmd_upload_to_cwd(*app, id, "C:\\drops\\" + drop, bytes);
  uploading = false;
  app->events.unsubscribe(listener);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "\"~/" + drop + "\"");
  EXPECT_GE(during.load(), 2) << "the terminal was silent while the file uploaded";
  auto home = std::filesystem::path(env.at("HOME")) / drop;
  EXPECT_EQ(fs::file_size(home), bytes.size());
  std::string back = slurp(home.string());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), reinterpret_cast<const char*>(bytes.data())));
  fs::remove(home);

  EXPECT_EQ(call("close_terminal", R"({"sessionId":")" + id + R"("})"), "ok null");
  EXPECT_TRUE(morvane::testing::wait_until([&] { return children_of(sshd) == 0; }));
  events.stop();
}

}  // namespace
}  // namespace morvane::ssh
