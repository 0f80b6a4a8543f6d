// A compressed day of background work against the test sshd
// (tests/peers/sshd.sh): 20 servers, a schedule over all of them every 15
// minutes, the patch loop scanning each server hourly and metrics polled
// every 10 minutes, on a clock that runs a minute per step. It prints the
// core's open descriptors, threads and resident memory and the sshd's live
// sessions at the start and at the end; the goal is flat: the end within 5%
// of the start, the sessions back to 0.
//
// The start is a core that has run like this for days: the run history and
// the notifications, which the store keeps up to a fixed count and which a
// day of this work only half fills, are filled to that count after the first
// run (copies of its own records, as the scheduler itself stores them), and
// the first hour then runs with the store at its full size. Anything that
// still grows over the day is growth the product would show in its third
// week as well. The keyring is the one in memory that the benches share,
// which logs every call for the tests' sake: one entry per remote command,
// growth of that log and not of the core, so the bench empties it each
// minute. Resident memory is printed with its anonymous and file-backed
// parts (the latter the libraries' pages). Its time is the sshd's: each
// remote command is a connection of its own (key exchange, login, a
// session), and the core waits on them.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/time.hpp"
#include "diag/diag.hpp"
#include "logs/logs.hpp"
#include "measure.hpp"
#include "patch/patch.hpp"
#include "platform/memory_credentials.hpp"
#include "scheduler/scheduler.hpp"
#include "sshd_peer.hpp"
#include "support/proc_files.hpp"

using namespace morvane;
using namespace morvane::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServers = 20;
constexpr int kMinutes = 24 * 60;
constexpr int kScheduleEvery = 15;  // minutes
constexpr int kPollEvery = 10;      // minutes
constexpr unsigned kKeepThreads = 4;

// The day's clock, in nanoseconds since the epoch (a day from now fits).
std::atomic<std::int64_t> virtual_now{0};

using morvane::testing::read_proc;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t entries_in(const char* folder) {
  std::size_t n = 0;
  if (DIR* d = opendir(folder)) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// Processes whose parent is `parent`: one per connection sshd holds.
std::size_t children_of(pid_t parent) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = read_proc((e.path() / "stat").string());
    auto close = stat.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
        ppid == parent)
      ++n;
  }
  return n;
}

struct Figures {
  std::size_t descriptors, threads, sessions;
  long rss, anonymous, file_backed;
};

// A "Name:   123 kB" field of /proc/self/status, in KiB.
long status_kib(std::string_view name) {
  std::istringstream in(read_proc("/proc/self/status"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::atol(line.c_str() + name.size() + 1);
  return 0;
}

// Once the work has stopped: the sshd has let every session go and the
// pool's extra threads have left (they do after ten idle seconds).
Figures settled(state::AppState& app, pid_t sshd) {
  auto until = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < until && (children_of(sshd) > 0 || app.runtime.threads() > kKeepThreads))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return {entries_in("/proc/self/fd"), entries_in("/proc/self/task"), children_of(sshd), rss_kib(),
          status_kib("RssAnon"), status_kib("RssFile")};
}

void print(const char* when, const Figures& f) {
  std::printf("%s: %zu descriptors, %zu threads, %ld KiB resident (%ld anonymous, %ld file-backed), "
              "%zu sshd sessions\n",
              when, f.descriptors, f.threads, f.rss, f.anonymous, f.file_backed, f.sessions);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures show as the day goes
  auto sshd = SshdPeer::start("soak-bench");
  if (!sshd) return 1;
  const pid_t sshd_pid = static_cast<pid_t>(std::stol(slurp(sshd->peer + "/sshd_a.pid")));
  // A package manager that answers at once: the host's own would be slow
  // and would reach the network.
  for (auto [name, body] : {std::pair{"apt-get", "exit 0"},
                            std::pair{"apt", "echo 'Listing...'; echo 'mv-demo/stable 2.0 amd64 [upgradable from: 1.0]'"}}) {
    auto path = sshd->peer + "/bin/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                           std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read |
                                           std::filesystem::perms::others_exec);
  }

  // The virtual day starts now and moves a minute per step.
  virtual_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  set_clock_for_testing([] { return SysTime(std::chrono::nanoseconds(virtual_now.load())); });
  auto advance = [&](std::chrono::minutes by) {
    virtual_now += std::chrono::nanoseconds(by).count();
    return SysTime(std::chrono::nanoseconds(virtual_now.load()));
  };

  std::filesystem::create_directories(sshd->dir / "app");
  auto owned = sshd->make_app(sshd->dir / "app");
  auto& app = *owned;
  auto keyring = std::dynamic_pointer_cast<platform::MemoryCredentials>(platform::current_credentials());
  // By key: the server's password check would cost more than the commands.
  (void)store::set_secret("auth-key", slurp(sshd->peer + "/client"));
  {
    auto store = app.store.lock();
    store->auths.push_back(
        model::Authentication{.id = "auth-key", .name = "key", .kind = "ssh-key", .hint = sshd->env.at("USER")});
    model::Schedule schedule{.id = "sch-soak", .name = "soak", .kind = "server-command", .enabled = true,
                             .script = "uptime >/dev/null; echo ok",
                             .cadence = {.kind = "interval", .everyMin = kScheduleEvery}};
    for (int i = 0; i < kServers; ++i) {
      auto server = sshd->server(fmt::format("srv-{}", i), fmt::format("soak {}", i));
      server.access[0].authId = "auth-key";
      server.os = "linux";
      server.metricSource = "ssh-poll";
      server.patchIntervalHours = 1;
      store->servers.push_back(std::move(server));
      schedule.serverIds.push_back(fmt::format("srv-{}", i));
    }
    schedule.nextRunAt = format_rfc3339(now());
    store->schedules.push_back(std::move(schedule));
  }

  std::atomic<int> commands{0}, failures{0};
  // Schedule runs end with their event; polls and patch passes are counted here.
  std::mutex m;
  std::condition_variable changed;
  int runs_started = 0, runs_finished = 0, polls_running = 0;
  bool patch_running = false;
  std::atomic<int> scans{0};
  int listener = app.events.subscribe([&](const std::string& name, const std::string& payload) {
    if (name == state::event_names::patch_status) {
      ++scans;
      if (payload.find("\"error\":\"") != std::string::npos) ++failures;
      return;
    }
    if (name != state::event_names::schedule_run) return;
    if (payload.find("\"ok\":true") == std::string::npos) ++failures;
    std::lock_guard lock(m);
    ++runs_finished;
    changed.notify_all();
  });
  auto patch_pass = [&] {
    patch::patch_status_tick(app);
    std::lock_guard lock(m);
    patch_running = false;
    changed.notify_all();
  };

  auto day_minute = [&](int minute) {
    const SysTime t = advance(std::chrono::minutes(1));
    if (keyring) keyring->clear_calls();  // the test keyring's log of calls, not the core's memory
    {
      // Whether the schedule comes due at this tick, as the tick will see it.
      auto store = app.store.read();
      const auto& s = store->schedules.front();
      if (s.nextRunAt)
        if (auto at = parse_rfc3339(*s.nextRunAt); at && *at <= t) {
          std::lock_guard lock(m);
          ++runs_started;
          commands += kServers;
        }
    }
    scheduler::scheduler_tick(app, t);
    {
      // The patch loop's pass, never two at once (as its timer would have it).
      std::lock_guard lock(m);
      if (!patch_running) {
        patch_running = true;
        app.runtime.spawn(patch_pass);
      }
    }
    if (minute % kPollEvery == 0)
      for (int i = 0; i < kServers; ++i) {
        {
          std::lock_guard lock(m);
          ++polls_running;
        }
        app.runtime.spawn([&, i] {
          auto polled = diag::poll_metrics(app, fmt::format("srv-{}", i));
          ++commands;
          if (!polled) ++failures;
          std::lock_guard lock(m);
          --polls_running;
          changed.notify_all();
        });
      }
    // The minute ends once its runs and polls have; a patch pass may span minutes.
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return runs_finished == runs_started && polls_running == 0; });
  };
  auto drain = [&] {
    std::unique_lock lock(m);
    changed.wait(lock, [&] { return !patch_running && runs_finished == runs_started && polls_running == 0; });
  };

  // Fills the run history and the notifications to what the store keeps,
  // with copies of the newest, each stored on a pool thread as a run would be.
  auto fill_history = [&] {
    model::ScheduleRun run;
    model::Notification note;
    {
      auto store = app.store.read();
      run = store->schedule_runs.front();
      note = store->notifications.front();
    }
    std::mutex fill_m;
    std::condition_variable filled;
    std::size_t left = std::max(scheduler::kRunHistory, logs::kNotificationsKept);
    for (std::size_t n = left; n > 0; --n)
      app.runtime.spawn([&] {
        {
          auto store = app.store.lock();
          auto r = run;
          r.id = new_prefixed_id("run");
          scheduler::push_schedule_run(*store, std::move(r));
          auto o = note;
          o.id = new_prefixed_id("notif");
          logs::add_notification(*store, std::move(o));
          (void)store::save_store(*store);
        }
        std::lock_guard lock(fill_m);
        if (--left == 0) filled.notify_all();
      });
    std::unique_lock lock(fill_m);
    filled.wait(lock, [&] { return left == 0; });
  };

  // The first hour sets up what stays (the pin file, the log, the full run
  // history, the pool's threads and the allocator's arenas); the day is
  // measured after it.
  print("before the first hour", settled(app, sshd_pid));
  int minute = 0;
  day_minute(minute++);
  fill_history();
  for (; minute < 60; ++minute) day_minute(minute);
  drain();
  const Figures start = settled(app, sshd_pid);
  print("start (after the first hour)", start);

  auto begun = Clock::now();
  const int commands_before = commands;
  const int scans_before = scans;
  for (; minute < 60 + kMinutes; ++minute) day_minute(minute);
  drain();
  const double wall = seconds_since(begun);
  const Figures end = settled(app, sshd_pid);
  print("end (after the day)", end);
  app.events.unsubscribe(listener);

  // A scan runs three commands: detection, the list and the reboot check.
  const int day_commands = commands - commands_before + (scans - scans_before) * 3;
  std::printf("a day of %d servers in %.1f s: about %d remote commands (%d failed runs or polls)\n", kServers,
              wall, day_commands, failures.load());
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("end / start: descriptors %.3f, threads %.3f, resident memory %.3f; sshd sessions %zu -> %zu\n",
              ratio(double(end.descriptors), double(start.descriptors)), ratio(double(end.threads), double(start.threads)),
              ratio(double(end.rss), double(start.rss)), start.sessions, end.sessions);
  const bool flat = end.descriptors <= start.descriptors * 105 / 100 && end.threads <= start.threads * 105 / 100 &&
                    end.rss <= start.rss * 105 / 100 && end.sessions == 0;
  std::printf("flat: %s\n", flat ? "yes" : "no");
  set_clock_for_testing(nullptr);
  return 0;
}
