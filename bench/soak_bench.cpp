// A compressed day and then a compressed week of background work against the
// test sshd (tests/peers/sshd.sh), on the real Secret Service (a private
// gnome-keyring, tests/peers/keyring.sh): 5 servers, a schedule over all of
// them every 15 minutes, the patch loop scanning each server hourly and
// metrics polled every 10 minutes, on a clock that runs a minute per step
// through the day and fourteen minutes per step through the rest of the week.
// Each run, poll and scan reads the credential's secret from the keyring.
// It prints the core's open descriptors, threads and resident memory and the
// sshd's live sessions at the start, after the day and after the week; the
// goal is flat: the anonymous memory of each within 5% of the start, the
// sessions back to 0.
//
// The start is a core that has run like this for days: the run history and
// the notifications, which the store keeps up to a fixed count and which a
// day of this work only half fills, are filled to that count after the first
// run (copies of its own records, as the scheduler itself stores them), and
// the first hour then runs with the store at its full size. Anything that
// still grows over the day is growth the product would show in its third
// week as well. Resident memory is printed with its anonymous and
// file-backed parts (the latter the libraries' pages), and the anonymous part
// again once the allocator has handed back its free pages (malloc_trim), to
// tell memory held from free pages kept. Its time is the sshd's: each remote
// command is a connection of its own (key exchange, login, a session), and
// the core waits on them.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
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
#include "platform/credentials.hpp"
#include "scheduler/scheduler.hpp"
#include "sshd_peer.hpp"
#include "store/store.hpp"
#include "support/proc_files.hpp"

using namespace morvane;
using namespace morvane::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kServers = 5;
constexpr int kDayMinutes = 24 * 60;
// The rest of the week, fourteen minutes a step, each step with the work of
// a minute of the day: the week takes about half as long as the day.
constexpr int kWeekStep = 14;
constexpr int kWeekSteps = 6 * kDayMinutes / kWeekStep;
constexpr int kScheduleEvery = 15;  // minutes
constexpr int kPollEvery = 10;      // minutes
constexpr unsigned kKeepThreads = 4;

// The day's clock, in nanoseconds since the epoch (a day from now fits).
std::atomic<std::int64_t> virtual_now{0};

using morvane::testing::entries_in;
using morvane::testing::read_proc;
using morvane::testing::status_kib;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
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
  long rss, anonymous, file_backed, trimmed;  // trimmed: anonymous once malloc_trim has run
};

// Once the work has stopped: the sshd has let every session go and the
// pool's extra threads have left (they do after ten idle seconds).
Figures settled(state::AppState& app, pid_t sshd) {
  auto until = Clock::now() + std::chrono::seconds(40);
  while (Clock::now() < until && (children_of(sshd) > 0 || app.runtime.threads() > kKeepThreads))
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Figures f{entries_in("/proc/self/fd"), entries_in("/proc/self/task"), children_of(sshd), rss_kib(),
             status_kib("RssAnon"), status_kib("RssFile"), 0};
  malloc_trim(0);
  f.trimmed = status_kib("RssAnon");
  return f;
}

void print(const char* when, const Figures& f) {
  std::printf("%s: %zu descriptors, %zu threads, %ld KiB resident (%ld anonymous, %ld file-backed; "
              "%ld anonymous once trimmed), %zu sshd sessions\n",
              when, f.descriptors, f.threads, f.rss, f.anonymous, f.file_backed, f.trimmed, f.sessions);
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

  // The keyring's socket path must stay short: a unix socket's holds 107 bytes.
  const std::filesystem::path keyring_dir = sshd->dir / "kr";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (keyring_dir / "bus").string()).c_str(), 1);
  if (!keyring(MORVANE_KEYRING_SCRIPT, "start", keyring_dir)) {
    std::printf("soak: the keyring did not start\n");
    return 1;
  }
  struct StopKeyring {
    const std::filesystem::path& dir;
    ~StopKeyring() { keyring(MORVANE_KEYRING_SCRIPT, "stop", dir); }
  } stop_keyring{keyring_dir};

  std::filesystem::create_directories(sshd->dir / "app");
  auto owned = sshd->make_app(sshd->dir / "app");
  auto& app = *owned;
  platform::set_credentials(platform::make_secret_service_credentials(std::chrono::seconds(60)));
  // By key: the server's password check would cost more than the commands.
  if (auto stored = store::set_secret("auth-key", slurp(sshd->peer + "/client")); !stored) {
    std::printf("soak: the keyring did not store the key: %s\n", stored.error().text.c_str());
    return 1;
  }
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
  int listener = app.events.subscribe([&](const std::string& name, std::string_view payload) {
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

  // One step of the clock: `minutes` pass; the metrics are polled on every
  // kPollEvery-th step.
  auto step = [&](int n, int minutes) {
    const SysTime t = advance(std::chrono::minutes(minutes));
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
    if (n % kPollEvery == 0)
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
    // The step ends once its runs and polls have; a patch pass may span minutes.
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
  int n = 0;
  step(n++, 1);
  fill_history();
  for (; n < 60; ++n) step(n, 1);
  drain();
  const Figures start = settled(app, sshd_pid);
  print("start (after the first hour)", start);

  auto begun = Clock::now();
  int commands_before = commands, scans_before = scans;
  // A scan runs three commands: detection, the list and the reboot check.
  auto remote_commands = [&] { return commands - commands_before + (scans - scans_before) * 3; };
  for (; n < 60 + kDayMinutes; ++n) step(n, 1);
  drain();
  const double day_wall = seconds_since(begun);
  const int day_commands = remote_commands();
  const Figures day = settled(app, sshd_pid);
  print("after the day", day);

  // The rest of the week: the day's work on a clock fourteen times as fast, so
  // that what depends on the date (the event log's daily files and their
  // retention, the history's ages) sees six more days pass.
  {
    auto store = app.store.lock();
    store->schedules.front().cadence.everyMin = kScheduleEvery * kWeekStep;
    for (auto& server : store->servers) server.patchIntervalHours = kWeekStep;
  }
  begun = Clock::now();
  commands_before = commands;
  scans_before = scans;
  for (int w = 0; w < kWeekSteps; ++w) step(w, kWeekStep);
  drain();
  const double week_wall = seconds_since(begun);
  const int week_commands = remote_commands();
  const Figures week = settled(app, sshd_pid);
  print("after the week", week);
  app.events.unsubscribe(listener);

  std::printf("a day of %d servers in %.1f s and six more days in %.1f s: about %d and %d remote commands "
              "(%d failed runs or polls)\n",
              kServers, day_wall, week_wall, day_commands, week_commands, failures.load());
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  auto row = [&](const char* what, const Figures& f) {
    std::printf("anonymous memory after %s: %ld KiB, reference %ld KiB (the start), ratio %.3f, goal <= 1.050 "
                "(once trimmed: %ld KiB against %ld KiB, ratio %.3f)\n",
                what, f.anonymous, start.anonymous, ratio(double(f.anonymous), double(start.anonymous)),
                f.trimmed, start.trimmed, ratio(double(f.trimmed), double(start.trimmed)));
  };
  row("a day", day);
  row("a week", week);
  std::printf("week / start: descriptors %.3f, threads %.3f, resident memory %.3f; sshd sessions %zu -> %zu\n",
              ratio(double(week.descriptors), double(start.descriptors)),
              ratio(double(week.threads), double(start.threads)), ratio(double(week.rss), double(start.rss)),
              start.sessions, week.sessions);
  auto within = [](double a, double b) { return a <= b * 1.05; };
  bool flat = week.sessions == 0 && day.sessions == 0;
  for (const Figures* f : {&day, &week})
    flat = flat && within(double(f->descriptors), double(start.descriptors)) &&
           within(double(f->threads), double(start.threads)) &&
           within(double(f->anonymous), double(start.anonymous));
  std::printf("flat: %s\n", flat ? "yes" : "no");
  set_clock_for_testing(nullptr);
  owned.reset();
  platform::reset_credentials();
  return 0;
}
