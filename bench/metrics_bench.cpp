// Fleet polling against a real sshd on loopback (tests/peers/sshd.sh): 100
// servers polled at their interval for a minute, with the core's CPU time and
// memory per server polled, and the time of one poll beside OpenSSH's own
// `ssh host sh -c script` in the same run.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "diag/diag.hpp"
#include "sshd_peer.hpp"
#include "measure.hpp"

using namespace morvane;
using Clock = std::chrono::steady_clock;

using namespace morvane::bench;

int main() {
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
  return 0;
}
