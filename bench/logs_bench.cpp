// The event log at a month of a busy installation: a search over one month
// file of 1,000,000 events through list_log_events, next to `grep -c` of the
// same term on the same file in the same run, and log_event's throughput
// with every line checked afterwards. Prints figures; not a test.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <spawn.h>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "logbook/logbook.hpp"
#include "logs/logs.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"

extern char** environ;

using namespace morvane;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kEvents = 1'000'000;
constexpr const char* kTerm = "disk pressure";  // in one event of every 100

double median_ms(int runs, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// One month file written the way the writer writes its lines.
std::size_t write_month(const fs::path& logs) {
  fs::create_directories(logs);
  std::ofstream out(logs / "events-2026-03.jsonl", std::ios::binary);
  static const char* categories[] = {"server", "schedule", "patch", "cloudflare", "team", "auth"};
  static const char* severities[] = {"info", "info", "info", "warn", "error"};
  std::string line;
  std::size_t matching = 0;
  for (std::size_t i = 0; i < kEvents; ++i) {
    bool hit = i % 100 == 7;
    matching += hit;
    model::AppEvent e{fmt::format("evt_{:07d}", i),
                      fmt::format("2026-03-{:02d}T{:02d}:{:02d}:{:02d}.000Z", 1 + i % 28, i % 24, i % 60, i % 59),
                      categories[i % 6],
                      severities[i % 5],
                      hit ? fmt::format("Disk pressure on web-{}", i % 500)
                          : fmt::format("Scheduled task finished on web-{}", i % 500),
                      fmt::format("Run {} took {} ms; 12 packages checked, nothing to do.", i, 100 + i % 900),
                      std::nullopt};
    line.clear();
    json::write_to(line, e);
    line.push_back('\n');
    out << line;
  }
  return matching;
}

// `grep -c -i -F term file`, as a user would run it; the count it printed.
long grep_count(const fs::path& file) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  std::string path = file.string();
  const char* argv[] = {"grep", "-c", "-i", "-F", kTerm, path.c_str(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "grep", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  std::string text;
  char buf[64];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return text.empty() ? -1 : std::stol(text);
}

std::size_t count_lines(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    std::ifstream in(f.path(), std::ios::binary);
    n += static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  return n;
}

void bench_query(const fs::path& root) {
  fs::path dir = root / "query";
  fs::create_directories(dir);
  state::AppState app(dir, store::load_store(dir), 2);
  app.store.lock()->users.push_back(model::User{.id = "user-admin", .username = "admin", .role = "admin"});
  *app.signed_in_user.lock() = "user-admin";
  std::size_t matching = write_month(logs::log_dir(app));
  fs::path file = logs::log_dir(app) / "events-2026-03.jsonl";
  std::printf("event log: one month file of %zu events, %.1f MiB; \"%s\" in %zu of them\n", kEvents,
              fs::file_size(file) / 1048576.0, kTerm, matching);

  model::EventFilter filter;
  filter.search = kTerm;
  filter.limit = 50;
  std::uint32_t total = 0;
  double ours = median_ms(5, [&] {
    auto answer = logbook::cmd_list_log_events(app, filter);
    if (!answer) return;
    auto page = json::from_value<model::LogPage>(*json::parse(*answer));
    if (page) total = page->total;
  });
  long counted = 0;
  double grep = median_ms(5, [&] { counted = grep_count(file); });
  std::size_t bytes = 0;
  double read_only = median_ms(5, [&] { bytes = platform::read_file(file).value_or("").size(); });
  std::printf("%-52s %9.1f ms (total %u)\n", "list_log_events, search, first page of 50", ours, total);
  std::printf("%-52s %9.1f ms (count %ld)\n", "grep -c -i -F on the same file", grep, counted);
  std::printf("%-52s %9.1f ms (%zu bytes)\n", "  for scale: reading the file into memory", read_only, bytes);
  if (total != matching || counted != static_cast<long>(matching))
    std::printf("  note: the counts differ from the %zu events written\n", matching);
  std::printf("ratio list_log_events search / grep -c: %.2fx (goal <= 3x)\n", ours / grep);
}

void bench_writes(const fs::path& root) {
  constexpr std::size_t n = 100'000;
  fs::path dir = root / "writes";
  fs::create_directories(dir);
  state::AppState app(dir, store::load_store(dir), 4);
  fs::path logs_dir = logs::log_dir(app);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i)
    logs::log_event(app, "server", "info", fmt::format("Event {}", i), "A line of the throughput run.");
  double returned = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The writes finish on the pool; wait (bounded) until every line is there.
  std::size_t lines = 0;
  auto deadline = start + std::chrono::seconds(120);
  while ((lines = count_lines(logs_dir)) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double written = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::size_t intact = 0;
  std::set<std::string> ids;
  for (const auto& f : fs::directory_iterator(logs_dir)) {
    std::ifstream in(f.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      auto tree = json::parse(line);
      if (!tree) continue;
      auto e = json::from_value<model::AppEvent>(*tree);
      if (e && ids.insert(e->id).second) ++intact;
    }
  }
  std::printf("log_event: %zu calls returned in %.0f ms (%.0f calls/s); all written after %.0f ms (%.0f events/s)\n",
              n, returned * 1000, n / returned, written * 1000, n / written);
  std::printf("lines intact: %zu of %zu (%zu lines in the files)\n", intact, n, lines);
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/morvane-logs-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  bench_query(root);
  bench_writes(root);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
