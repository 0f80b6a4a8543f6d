// Fleet polling against a real sshd on loopback (tests/peers/sshd.sh): 100
// servers polled at their interval for a minute, with the core's CPU time and
// memory per server polled, and the time of one poll beside OpenSSH's own
// `ssh host sh -c script` in the same run; the processor time of one poll
// beside that client's; and 5,000 servers at closed loopback ports polled
// through the command road as the Servers page does (at most 32 on their way),
// against a private Secret Service (tests/peers/keyring.sh); and an unchanged
// fleet of 10,000 (50 on the sshd, the rest at closed ports) polled round
// after round, each round what 15 s of the open Servers page asks (every
// server's poll and the page's other reads), for 80 rounds (20 minutes
// compressed into as long as the machine takes for them), with the resident
// memory after each round, the allocator's arenas and what one give-back of
// their free pages costs.
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/commands.hpp"
#include "app/driver.hpp"
#include "core/json/reader.hpp"
#include "diag/diag.hpp"
#include "platform/net.hpp"
#include "ssh/connection.hpp"
#include "sshd_peer.hpp"
#include "measure.hpp"
#include "ssh/state.hpp"
#include "store/store.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;

using namespace morvane::bench;

namespace {

// User and system time of one run of `argv` as a child, from wait4; negative
// when it could not run or failed.
double child_cpu_seconds(const std::vector<std::string>& argv) {
  const pid_t pid = spawn_quiet(argv);
  if (pid < 0) return -1;
  int status = 0;
  rusage u{};
  if (wait4(pid, &status, 0, &u) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

// OpenSSH's client running the metrics script on the peer, as argv.
std::vector<std::string> reference_argv(const SshdPeer& sshd) {
  return {"ssh", "-o", "LogLevel=ERROR", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
          "-o", "BatchMode=yes", "-i", sshd.peer + "/client", "-p", std::to_string(sshd.port),
          sshd.env.at("USER") + "@127.0.0.1", "sh -c " + shell_quote(diag::metrics_script)};
}

// Row (b): the processor time of one successful poll, the whole core's over a
// run of polls one after another, beside the client's own in the same run.
void cpu_per_poll(state::AppState& app, const SshdPeer& sshd) {
  constexpr int kPolls = 20;
  if (auto m = diag::poll_metrics(app, "srv-0"); !m) {  // pins the host key
    std::printf("cpu per poll: the first poll failed: %s\n", m.error().text.c_str());
    return;
  }
  double ours = 0, theirs = 0;
  int ok = 0, ref_ok = 0;
  const auto argv = reference_argv(sshd);
  // Interleaved, so a busy spell of the machine weighs on both.
  for (int i = 0; i < kPolls; ++i) {
    double before = cpu_seconds_self();
    if (diag::poll_metrics(app, "srv-0")) {
      ours += cpu_seconds_self() - before;
      ++ok;
    }
    if (double c = child_cpu_seconds(argv); c >= 0) {
      theirs += c;
      ++ref_ok;
    }
  }
  if (!ok || !ref_ok) {
    std::printf("cpu per poll: %d of our polls and %d of the client's runs succeeded\n", ok, ref_ok);
    return;
  }
  ours /= ok;
  theirs /= ref_ok;
  std::printf("cpu per successful poll: %.1f ms; ssh host sh -c script (wait4 user+sys): %.1f ms; ratio %.2f "
              "(goal <= 1.5)\n",
              ours * 1000, theirs * 1000, ours / theirs);
}

bool keyring(const char* action, const std::filesystem::path& dir) {
  return bench::keyring(MORVANE_KEYRING_SCRIPT, action, dir);
}

// Ports on loopback that nothing listens on: bound by the system, then let go.
std::vector<std::uint16_t> closed_ports(int n) {
  std::vector<int> fds;
  std::vector<std::uint16_t> ports;
  for (int i = 0; i < n; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      continue;
    }
    fds.push_back(fd);
    ports.push_back(ntohs(a.sin_port));
  }
  for (int fd : fds) close(fd);
  return ports;
}

// Row (a): 5,000 servers at closed loopback ports, 300 credentials in a real
// Secret Service, polled through the gate every 15 s; the page's one ticker
// starts every due poll at once, and a refused connection settles at once, so
// the whole fleet goes out together each interval.
int closed_fleet(const std::filesystem::path& root) {
  constexpr int kServers = 5000, kAuths = 300, kRounds = 2;
  constexpr auto kInterval = std::chrono::seconds(15);
  namespace fs = std::filesystem;
  const fs::path keyring_dir = root / "keyring";
  fs::create_directories(root / "fleet");
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (keyring_dir / "bus").string()).c_str(), 1);
  if (!keyring("start", keyring_dir)) {
    std::printf("closed fleet: the keyring did not start\n");
    return 1;
  }
  pid_t keyring_pid = 0;
  std::ifstream(keyring_dir / "keyring.pid") >> keyring_pid;
  platform::set_credentials(platform::make_secret_service_credentials(std::chrono::seconds(60)));
  auto ports = closed_ports(64);
  int rc = 0;
  {
    state::AppState app(root / "fleet", store::Store{}, 4);
    ssh::state_of(app).known_hosts_path = root / "fleet" / "known-hosts.json";
    ssh::state_of(app).runner = ssh::make_libssh_runner(app);
    {
      auto s = app.store.lock();
      s->path = root / "fleet" / "quorvel-store.json";
      s->users.push_back(model::User{.id = "u-admin", .username = "admin", .role = "admin"});
      for (int i = 0; i < kAuths; ++i)
        s->auths.push_back(model::Authentication{.id = fmt::format("auth-{}", i), .name = fmt::format("cred {}", i),
                                                 .kind = "password", .hint = "ops"});
      for (int i = 0; i < kServers; ++i)
        s->servers.push_back(model::Server{
            .id = fmt::format("srv-{:04}", i),
            .name = fmt::format("fleet server {}", i),
            .host = "127.0.0.1",
            .tags = {"fleet", fmt::format("rack-{}", i % 40)},
            .group = fmt::format("group {}", i % 25),
            .os = "linux",
            .access = {model::AccessMethod{.protocol = "ssh", .port = ports[static_cast<std::size_t>(i) % ports.size()],
                                           .authId = fmt::format("auth-{}", i % kAuths)}},
            .metricSource = "ssh-poll",
            .pollIntervalSec = 15,
            .status = "unknown"});
    }
    *app.signed_in_user.lock() = "u-admin";
    for (int i = 0; i < kAuths; ++i)
      if (!store::set_secret(fmt::format("auth-{}", i), fmt::format("secret-{}", i))) {
        std::printf("closed fleet: the keyring refused a secret\n");
        rc = 1;
      }
    std::vector<json::Value> args;
    for (int i = 0; i < kServers; ++i) {
      json::Value a = json::Value::object();
      a.set("serverId", fmt::format("srv-{:04}", i));
      args.push_back(std::move(a));
    }
    std::mutex m;
    std::condition_variable cv;
    int answered = 0;
    std::map<std::string, int> answers;  // what the polls said, so a wrong answer shows
    // The page keeps at most this many polls on their way (useFleetMetrics.ts's
    // MAX_IN_FLIGHT): the next due server is sent as an answer comes back.
    constexpr int kInFlight = 32;
    std::atomic<int> next{0};
    std::function<void()> send_next = [&] {
      const int i = next.fetch_add(1);
      if (i >= kServers) return;
      app::invoke_handler(app, app::Invocation{"poll_metrics", args[static_cast<std::size_t>(i)],
                                               [&](app::Answer a) {
                                                 std::string key = a.ok ? std::string("ok") : a.json;
                                                 // One line per kind of refusal, not per port.
                                                 if (auto at = key.find("127.0.0.1:"); at != std::string::npos)
                                                   key.replace(at + 10, key.find(' ', at) - at - 10, "PORT");
                                                 {
                                                   std::lock_guard l(m);
                                                   ++answers[key];
                                                   if (++answered == kServers) cv.notify_all();
                                                 }
                                                 send_next();
                                               },
                                               std::string("main")});
    };
    auto round = [&] {
      {
        std::lock_guard l(m);
        answered = 0;
      }
      next = 0;
      for (int i = 0; i < kInFlight; ++i) send_next();
      std::unique_lock l(m);
      return cv.wait_for(l, std::chrono::minutes(2), [&] { return answered == kServers; });
    };
    if (!round()) rc = 1;  // warm-up: the pool's threads, the keyring's session
    // The parts of one poll on their own, one after another on this thread:
    // what a poll costs without the hand-over to the pool and the crowd of a
    // burst, the gate's check and the refused TCP connection apart.
    {
      const double c0 = cpu_seconds_self();
      for (int i = 0; i < kServers; ++i)
        (void)app::authorize_invoke(app, "poll_metrics", args[static_cast<std::size_t>(i)]);
      const double c1 = cpu_seconds_self();
      for (int i = 0; i < kServers; ++i) (void)diag::poll_metrics(app, fmt::format("srv-{:04}", i));
      const double c2 = cpu_seconds_self();
      for (int i = 0; i < kServers; ++i) {
        auto tcp = platform::connect_tcp("127.0.0.1", ports[static_cast<std::size_t>(i) % ports.size()],
                                         morvane::MonotonicClock::now() + std::chrono::seconds(5), {.no_delay = true});
        if (tcp) close(*tcp);
      }
      const double c3 = cpu_seconds_self();
      const double gate = (c1 - c0) / kServers, body = (c2 - c1) / kServers, tcp = (c3 - c2) / kServers;
      std::printf("closed fleet, one poll at a time on one thread: gate %.1f us + poll %.1f us (of which the refused "
                  "TCP connection %.1f us) = %.2f%% of one core at %d polls per %llds\n",
                  gate * 1e6, body * 1e6, tcp * 1e6, (gate + body) * kServers / kInterval.count() * 100, kServers,
                  static_cast<long long>(kInterval.count()));
    }
    answers.clear();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu_before = cpu_seconds_self(), keyring_before = cpu_seconds_of(keyring_pid);
    const auto start = Clock::now();
    double slowest_round = 0;
    for (int r = 0; r < kRounds; ++r) {
      std::this_thread::sleep_until(start + kInterval * r);
      auto t = Clock::now();
      if (!round()) rc = 1;
      slowest_round = std::max(slowest_round, seconds_since(t));
    }
    std::this_thread::sleep_until(start + kInterval * kRounds);
    const double cpu = cpu_seconds_self() - cpu_before, keyring_cpu = cpu_seconds_of(keyring_pid) - keyring_before;
    const double window = seconds_since(start);
    std::printf("closed fleet: %d servers at %zu closed loopback ports, all polled every %llds, %d rounds over %.0fs "
                "(slowest round answered in %.2fs)\n",
                kServers, ports.size(), static_cast<long long>(kInterval.count()), kRounds, window, slowest_round);
    for (const auto& [answer, n] : answers) std::printf("  %d answered: %s\n", n, answer.c_str());
    std::printf("closed fleet: the pool's threads at most %zu\n", app.runtime.peak_threads());
    std::printf("closed fleet: core CPU %.2f%% of one core (%.3f s over %.0f s, %.0f us a poll); keyring daemon %.2f%%; "
                "reference one core 100%%; ratio %.3f (goal <= 0.05)\n",
                cpu / window * 100, cpu, window, cpu / (kRounds * kServers) * 1e6, keyring_cpu / window * 100,
                cpu / window);
  }
  platform::reset_credentials();
  keyring("stop", keyring_dir);
  return rc;
}

// The page's polling of `ids` through the command road, at most 32 on their way
// (useFleetMetrics.ts's MAX_IN_FLIGHT): the next is sent as an answer comes back.
class PageRounds {
 public:
  PageRounds(state::AppState& app, const std::vector<std::string>& ids) : app_(app) {
    for (const auto& id : ids) {
      json::Value a = json::Value::object();
      a.set("serverId", id);
      args_.push_back(std::move(a));
    }
  }
  // One round of every server; false when it was not answered within two minutes.
  bool round() {
    {
      std::lock_guard l(m_);
      answered_ = 0;
      ok_ = 0;
    }
    next_ = 0;
    for (int i = 0; i < kInFlight; ++i) send_next();
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::minutes(2), [&] { return answered_ == args_.size(); });
  }
  std::size_t ok() {
    std::lock_guard l(m_);
    return ok_;
  }

 private:
  static constexpr int kInFlight = 32;
  void send_next() {
    const std::size_t i = next_.fetch_add(1);
    if (i >= args_.size()) return;
    app::invoke_handler(app_, app::Invocation{"poll_metrics", args_[i],
                                              [this](app::Answer a) {
                                                {
                                                  std::lock_guard l(m_);
                                                  ok_ += a.ok;
                                                  if (++answered_ == args_.size()) cv_.notify_all();
                                                }
                                                send_next();
                                              },
                                              std::string("main")});
  }
  state::AppState& app_;
  std::vector<json::Value> args_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t answered_ = 0, ok_ = 0;
  std::atomic<std::size_t> next_{0};
};

// What the Servers page reads beside its polls in 15 s of polling, through the
// same road: the server list and the bell every 5 s (useInventory.ts,
// Bell.tsx), the side menu's readouts every 15 s (readouts.ts), all at once
// as a page's timers fire.
class PageReads {
 public:
  explicit PageReads(state::AppState& app) : app_(app) {}
  // One round's reads; false when they were not all answered within two minutes.
  bool round() {
    static const std::vector<std::pair<const char*, const char*>> kReads = {
        {"list_servers", "{}"},   {"list_notifications", "{}"}, {"list_servers", "{}"},
        {"list_notifications", "{}"}, {"list_servers", "{}"},   {"list_notifications", "{}"},
        {"list_log_events", R"({"filter":{"limit":1}})"}, {"list_auths", "{}"}, {"list_integrations", "{}"},
        {"list_schedules", "{}"}, {"gdrive_status", "{}"},   {"member_status", "{}"}, {"quorvel_status", "{}"}};
    {
      std::lock_guard l(m_);
      answered_ = 0;
    }
    for (const auto& [name, args] : kReads)
      app::invoke_handler(app_, app::Invocation{name, *json::parse(args),
                                                [this](app::Answer a) {
                                                  std::lock_guard l(m_);
                                                  if (!a.ok) refused_.insert(a.json);
                                                  if (++answered_ == kReads.size()) cv_.notify_all();
                                                },
                                                std::string("main")});
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::minutes(2), [&] { return answered_ == kReads.size(); });
  }
  std::set<std::string> refused() {
    std::lock_guard l(m_);
    return refused_;
  }

 private:
  state::AppState& app_;
  std::mutex m_;
  std::condition_variable cv_;
  std::size_t answered_ = 0;
  std::set<std::string> refused_;
};

// The unchanged fleet: resident memory over 80 rounds, after 10 rounds of
// warming. A round is what 15 s of the open Servers page asks (every server
// polled once, 32 on their way, and the page's other reads beside them), sent
// as soon as the last round is answered, so 20 minutes take what the machine
// needs for 80 rounds.
int flat_fleet(const SshdPeer& sshd) {
  constexpr int kServers = 10000, kReal = 50, kWarm = 10, kRounds = 80;
  auto owned = sshd.make_app(sshd.dir / "flat");
  auto& app = *owned;
  auto ports = closed_ports(64);
  std::vector<std::string> ids;
  {
    auto s = app.store.lock();
    s->users.push_back(model::User{.id = "u-admin", .username = "admin", .role = "admin"});
    for (int i = 0; i < kServers; ++i) {
      auto server = sshd.server(fmt::format("srv-{:05}", i), fmt::format("fleet server {}", i));
      if (i >= kReal) server.access[0].port = ports[static_cast<std::size_t>(i) % ports.size()];
      server.metricSource = "ssh-poll";
      server.pollIntervalSec = 15;
      server.tags = {"fleet", fmt::format("rack-{}", i % 40)};
      ids.push_back(server.id);
      s->servers.push_back(std::move(server));
    }
  }
  *app.signed_in_user.lock() = "u-admin";
  PageRounds rounds(app, ids);
  PageReads reads(app);
  // The polls and the page's reads side by side, as the page sends them.
  auto round = [&] {
    std::optional<bool> read_ok;
    std::thread reader([&] { read_ok = reads.round(); });
    const bool polled = rounds.round();
    reader.join();
    return polled && *read_ok;
  };
  const auto warm_start = Clock::now();
  for (int r = 0; r < kWarm; ++r)
    if (!round()) return std::printf("flat fleet: a round was not answered\n"), 1;
  const double warm_s = seconds_since(warm_start);
  const long before = rss_kib();
  long last = before, highest = before;
  std::size_t ok = 0;
  const auto start = Clock::now();
  for (int r = 0; r < kRounds; ++r) {
    if (!round()) return std::printf("flat fleet: a round was not answered\n"), 1;
    ok += rounds.ok();
    last = rss_kib();
    highest = std::max(highest, last);
    if (r % 20 == 19) std::printf("  after %d rounds (%d minutes of polling): %.1f MiB\n", r + 1, (r + 1) / 4, last / 1024.0);
  }
  const double took = seconds_since(start);
  for (const auto& refusal : reads.refused()) std::printf("  a page read was refused: %s\n", refusal.c_str());
  std::printf("flat fleet: %d servers (%d on the sshd), %d rounds of every server and the page's reads = 20 minutes "
              "of the Servers page at 15 s: %d polls (%zu answered with figures by the sshd), %d reads of the list of "
              "%d servers, in %.0f s (%.1f s a round; warming %.1f s a round)\n",
              kServers, kReal, kRounds, kRounds * kServers, ok, kRounds * 3, kServers, took, took / kRounds,
              warm_s / kWarm);
  // What the runtime's periodic give-back costs at this size, and the arenas
  // the allocator made (malloc_info lists one heap each).
  const auto trim_start = Clock::now();
  malloc_trim(0);
  const double trim_ms = seconds_since(trim_start) * 1000;
  std::size_t arenas = 0;
  {
    char* text = nullptr;
    std::size_t size = 0;
    if (FILE* f = open_memstream(&text, &size)) {
      malloc_info(0, f);
      std::fclose(f);
      for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos; ++arenas)
        rest.remove_prefix(rest.find("<heap nr=") + 1);
      std::free(text);
    }
  }
  std::printf("flat fleet: malloc arenas %zu; one give-back of their free pages (malloc_trim) took %.2f ms\n", arenas,
              trim_ms);
  std::printf("flat fleet: resident %.1f MiB after warming, %.1f MiB after 80 rounds (highest %.1f): growth %.2f MiB over "
              "20 minutes of polling compressed (goal <= 1 MiB); ratio to the goal %.2f\n",
              before / 1024.0, last / 1024.0, highest / 1024.0, (last - before) / 1024.0, (last - before) / 1024.0);
  return 0;
}

}  // namespace

// An argument picks one part: "cpu" (the one-poll rows), "closed" (the
// closed fleet) or "flat" (the unchanged fleet); none runs them all.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  constexpr int kServers = 100;
  constexpr auto kInterval = std::chrono::seconds(15);  // the interval of a server without one
  constexpr auto kRun = std::chrono::seconds(60);
  auto sshd = bench::SshdPeer::start("metrics-bench");
  if (!sshd) return 1;
  auto owned = sshd->make_app(sshd->dir / "app");
  auto& app = *owned;
  {
    auto store = app.store.lock();
    for (int i = 0; i < kServers; ++i) {
      auto server = sshd->server(fmt::format("srv-{}", i), fmt::format("bench {}", i));
      server.metricSource = "ssh-poll";
      store->servers.push_back(std::move(server));
    }
  }

  if (only == "closed") return closed_fleet(sshd->dir / "closed");
  if (only == "flat") return flat_fleet(*sshd);
  // One poll, ours and OpenSSH's, each the best of five.
  double ours = 1e9, theirs = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    auto m = diag::poll_metrics(app, "srv-0");
    if (!m) std::fprintf(stderr, "metrics_bench: %s\n", m.error().text.c_str());
    ours = std::min(ours, std::chrono::duration<double>(Clock::now() - t).count());
    t = Clock::now();
    std::system((sshd->ssh_command("sh -c " + shell_quote(shell_quote(diag::metrics_script))) + " >/dev/null").c_str());
    theirs = std::min(theirs, std::chrono::duration<double>(Clock::now() - t).count());
  }
  std::printf("one poll: %.3f s; ssh host sh -c script: %.3f s; ratio %.2f\n", ours, theirs, ours / theirs);
  cpu_per_poll(app, *sshd);
  if (only == "cpu") return 0;

  // The fleet: every server polled once per interval, spread over it.
  long rss_before = rss_kib();
  double cpu_before = cpu_seconds_self();
  std::atomic<int> done{0}, failed{0};
  std::mutex reasons_lock;
  std::map<std::string, int> reasons;  // why polls failed, so a failing run says it
  std::vector<double> took;             // every poll's time, failed ones included
  auto start = Clock::now();
  std::vector<std::thread> pollers;
  for (int i = 0; i < kServers; ++i)
    pollers.emplace_back([&, i] {
      auto next = start + kInterval * i / kServers;
      while (next < start + kRun) {
        std::this_thread::sleep_until(next);
        auto began = Clock::now();
        auto polled = diag::poll_metrics(app, fmt::format("srv-{}", i));
        {
          std::lock_guard lock(reasons_lock);
          took.push_back(std::chrono::duration<double>(Clock::now() - began).count());
        }
        if (polled) {
          ++done;
        } else {
          ++failed;
          std::lock_guard lock(reasons_lock);
          ++reasons[polled.error()];
        }
        next += kInterval;
      }
    });
  // OpenSSH's own client through the same sshd while the fleet runs, every
  // few seconds: when its polls take as long as ours, the peer is the bound.
  std::vector<double> reference;
  std::thread prober([&] {
    const std::string ref = sshd->ssh_command("sh -c " + shell_quote(shell_quote(diag::metrics_script))) + " >/dev/null";
    while (Clock::now() < start + kRun - std::chrono::seconds(5)) {
      auto t = Clock::now();
      std::system(ref.c_str());
      reference.push_back(std::chrono::duration<double>(Clock::now() - t).count());
      std::this_thread::sleep_for(std::chrono::seconds(3));
    }
  });
  long rss_peak = rss_before;
  while (Clock::now() < start + kRun) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rss_peak = std::max(rss_peak, rss_kib());
  }
  for (auto& t : pollers) t.join();
  prober.join();
  double cpu = cpu_seconds_self() - cpu_before;
  double run = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("%d servers at one poll per %llds for %.0fs: %d polls (%d failed; goal 0, or the peer shown as the cause)\n", kServers,
              static_cast<long long>(kInterval.count()), run, done.load(), failed.load());
  for (const auto& [reason, n] : reasons) std::printf("  %d failed: %s\n", n, reason.c_str());
  std::sort(took.begin(), took.end());
  if (!took.empty())
    std::printf("our polls during the fleet: median %.2f s, slowest %.2f s\n", took[took.size() / 2], took.back());
  std::sort(reference.begin(), reference.end());
  if (!reference.empty())
    std::printf("ssh host sh -c script during the fleet: %zu runs, median %.2f s, slowest %.2f s\n", reference.size(),
                reference[reference.size() / 2], reference.back());
  std::printf("core CPU per server polled: %.2f%% of one core; CPU per poll %.1f ms\n",
              cpu / run * 100 / kServers, done ? cpu / done * 1000 : 0.0);
  std::printf("memory: %ld KiB before, %ld KiB peak, %.1f KiB per server\n", rss_before, rss_peak,
              double(rss_peak - rss_before) / kServers);
  if (int rc = flat_fleet(*sshd); rc != 0) return rc;
  return closed_fleet(sshd->dir / "closed");
}
