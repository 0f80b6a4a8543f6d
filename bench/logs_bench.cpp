// The event log at a year of a busy installation: 1,000,000 events in twelve
// month files, queried through list_log_events (a page, a severity, the same
// again with nothing changed, a search) next to `grep -c` of a term over the
// same files in the same run; resident memory around a query; and
// log_event's throughput with every line checked afterwards. Prints figures;
// not a test.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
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
#include "measure.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"

// POSIX leaves this declaration to the program. `grep_count` passes it on, so grep runs with the
// bench's own environment, locale included.
extern char** environ;

using namespace morvane;
using bench::median_ms;
using morvane::bench::rss_kib;
namespace fs = std::filesystem;

namespace {

// Twelve does not divide this evenly: each month gets 83,333 events, and the remainder of 4 gives
// one more to each of the first four months.
constexpr std::size_t kEvents = 1'000'000;
// Lower case on purpose of the match: the titles written below say "Disk pressure", so a search
// finds them only if it ignores case.
constexpr const char* kTerm = "disk pressure";  // in one event of every 100

// A year in twelve month files, written the way the writer writes its lines.
std::vector<fs::path> write_year(const fs::path& logs, std::size_t& matching) {
  fs::create_directories(logs);
  static const char* categories[] = {"server", "schedule", "patch", "cloudflare", "team", "auth"};
  // Indexed by `i % 5`, so three events in five are info, one is warn and one is error.
  static const char* severities[] = {"info", "info", "info", "warn", "error"};
  std::vector<fs::path> files;
  std::string text, line;
  matching = 0;
  for (int m = 1; m <= 12; ++m) {
    text.clear();
    for (std::size_t j = 0; j < kEvents / 12 + (m <= int(kEvents % 12)); ++j) {
      std::size_t i = (m - 1) * (kEvents / 12) + j;
      bool hit = i % 100 == 7;
      // Counted as the lines are made, so the later check compares against what was really
      // written.
      matching += hit;
      std::optional<model::EventMeta> meta;
      // Index 0 of the categories is "server", so exactly the server events carry a `serverId`;
      // the others have no metadata.
      if (i % 6 == 0) meta = model::EventMeta{{"serverId", json::Value(fmt::format("srv-{:04d}", i % 500))}};
      // Days run from 1 to 28, which every month has. The parts of the time cycle separately: `j`
      // = 27 gives day 28 at 03:27:27 and `j` = 28 gives day 1 at 04:28:28, so the lines of a file
      // are not in order of time.
      model::AppEvent e{fmt::format("evt-{:036d}", i),
                        fmt::format("2025-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.000+00:00", m, 1 + j % 28, j % 24, j % 60, j % 59),
                        categories[i % 6],
                        severities[i % 5],
                        hit ? fmt::format("Disk pressure on web-{}", i % 500)
                            : fmt::format("Scheduled task finished on web-{}", i % 500),
                        fmt::format("Run {} took {} ms; 12 packages checked, nothing to do.", i, 100 + i % 900),
                        std::move(meta)};
      line.clear();
      json::write_to(line, e);
      line.push_back('\n');
      text += line;
    }
    files.push_back(logs / fmt::format("events-2025-{:02d}.jsonl", m));
    // The temporary stream closes at the end of the statement, so the month is handed to the
    // system before the next one starts.
    std::ofstream(files.back(), std::ios::binary) << text;
  }
  return files;
}

// `grep -c -i -F term` over the files, as a user would run it; the sum of the counts it printed.
long grep_count(const std::vector<fs::path>& files) {
  // The child's standard output is tied to this pipe, which is read to its end before the counts
  // are added up. Returns -1 when the pipe or grep could not be started.
  int pipefd[2];
  if (pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipefd[0]);
  // `-h` leaves out the file names, so each output line is a bare number that `std::stol` can
  // read.
  std::vector<std::string> words{"grep", "-c", "-h", "-i", "-F", kTerm};
  for (const auto& f : files) words.push_back(f.string());
  // These pointers refer into the strings of `words`, which must not change until the spawn is
  // done. The null entry ends the list.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "grep", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its own write end, or the read loop would never see the end of the
  // output.
  close(pipefd[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  // Checked only now, so both ends of the pipe are closed on this path too.
  if (rc != 0) return -1;
  int status = 0;
  // Waits only after the output is drained, since a child blocked on a full pipe would never exit.
  // The status is collected but not judged.
  waitpid(pid, &status, 0);
  long sum = 0;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    sum += std::stol(text.substr(at, nl - at));
  return sum;
}

// Counts newline bytes, so a line still being written is not counted until its end arrives. A
// folder that does not exist yet gives 0 through `ec` instead of an exception, which the polling
// in `bench_writes` relies on.
std::size_t count_lines(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& f : fs::directory_iterator(dir, ec)) {
    std::ifstream in(f.path(), std::ios::binary);
    n += static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }
  return n;
}

// The application of a fresh start: nothing of the log known yet.
std::unique_ptr<state::AppState> fresh_app(const fs::path& dir) {
  // The user added here and the signed-in id must be the same, so that the commands run as an
  // admin the store knows.
  auto app = std::make_unique<state::AppState>(dir, store::load_store(dir), 2);
  app->store.lock()->users.push_back(model::User{.id = "user-admin", .username = "admin", .role = "admin"});
  *app->signed_in_user.lock() = "user-admin";
  return app;
}

// `key` includes the colon, as in "VmHWM:". `std::stol` skips the blanks after it and stops before
// the unit. Returns 0 when no line starts with the key.
long status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return 0;
}

// The peak resident size starts again from the current one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The verdict is the ratio alone: 30 ms against a reference of 100 ms is 0.30x, which meets a goal
// of 1.5x.
void row(const char* what, double figure, double reference, double goal, const char* unit = "ms") {
  std::printf("%-58s %9.1f %s  reference %9.1f %s  ratio %5.2fx  goal <= %.1fx  %s\n", what, figure, unit, reference,
              unit, figure / reference, goal, figure / reference <= goal ? "met" : "NOT MET");
}

// Writes the year once and runs every query against it. First reads use a new app each time,
// repeats share one app, and the memory check has its own.
void bench_query(const fs::path& root) {
  fs::path dir = root / "query";
  fs::create_directories(dir);
  fs::path logs_dir = dir / "logs";
  std::size_t matching = 0;
  auto files = write_year(logs_dir, matching);
  std::uint64_t bytes = 0;
  for (const auto& f : files) bytes += fs::file_size(f);
  std::printf("event log: %zu events in %zu month files, %.1f MiB; \"%s\" in %zu of them\n", kEvents, files.size(),
              bytes / 1048576.0, kTerm, matching);

  // The reference is measured next to each row, as the machine's load drifts.
  long counted = 0;
  // Also leaves the last run's count in `counted`, for the check against the written events at the
  // end.
  auto grep_ms = [&] { return median_ms(3, [&] { counted = grep_count(files); }); };
  double grep = grep_ms();
  std::printf("%-58s %9.1f ms (count %ld)\n", "reference: grep -c -i -F over the same files", grep, counted);

  // Returns the total so callers can print it. A failed query gives 0, and decoding the answer is
  // part of what gets timed.
  auto list = [](state::AppState& app, const model::EventFilter& filter) -> std::uint32_t {
    auto answer = logbook::cmd_list_log_events(app, filter);
    if (!answer) return 0;
    auto page = json::from_value<model::LogPage>(*json::parse(*answer));
    return page ? page->total : 0;
  };
  // Each run a fresh start, so that every month is read.
  auto cold = [&](const model::EventFilter& filter, std::uint32_t& total) {
    std::vector<double> t;
    for (int i = 0; i < 3; ++i) {
      // Built before the clock starts, so loading the store is not in the figure. Only the app is
      // fresh: the system's file cache is left as it is, for grep as well.
      auto app = fresh_app(dir);
      auto a = std::chrono::steady_clock::now();
      total = list(*app, filter);
      t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
    }
    std::sort(t.begin(), t.end());
    // The middle of three sorted times.
    return t[1];
  };

  model::EventFilter page;
  page.limit = 100;
  std::uint32_t total = 0;
  grep = grep_ms();
  double cpu_before = bench::cpu_seconds_self();
  double first = cold(page, total);
  // Spread over the three runs in `cold` and turned into milliseconds: 0.6 s in total is 200 ms a
  // query. Building the three apps is included here, unlike in the elapsed time.
  double cpu = (bench::cpu_seconds_self() - cpu_before) / 3 * 1000;
  row("list_log_events, a page of 100, first read", first, grep, 1.5);
  std::printf("  total %u; processor time %.1f ms a query (all its threads)\n", total, cpu);

  // A copy of `page`, so the limit of 100 stays and only the severity differs.
  model::EventFilter errors = page;
  errors.minSeverity = "error";
  grep = grep_ms();
  double error_page = cold(errors, total);
  row("list_log_events, minSeverity \"error\", first read", error_page, grep, 2.0);
  std::printf("  total %u\n", total);

  {
    auto app = fresh_app(dir);
    // An untimed query, so that what follows measures repeats on an app that has already read the
    // log.
    list(*app, page);
    double again = median_ms(5, [&] { total = list(*app, page); });
    row("list_log_events, a page of 100, again, no file changed", again, grep, 0.2);
    // What telling a change made outside the writer costs a query that finds none.
    row("  the same, against the first read", again, first, 0.2);
    // This filter is new to this app, so the first of the five may differ from the rest; the
    // median keeps one odd run from setting the figure.
    double again_errors = median_ms(5, [&] { total = list(*app, errors); });
    row("list_log_events, minSeverity \"error\", again", again_errors, grep, 0.2);
    model::EventFilter readout;
    readout.limit = 1;
    double count = median_ms(5, [&] { total = list(*app, readout); });
    row("the menu's readout (limit 1), again", count, grep, 0.2);
  }

  {
    auto app = fresh_app(dir);
    // The order matters: the baseline, then the peak's reset, then the query. Without the reset
    // the peak would still hold that of the earlier work, such as whole months built up in memory,
    // and count it as the query's growth.
    long before = rss_kib();
    reset_peak();
    list(*app, page);
    long peak = status_kib("VmHWM:"), after = rss_kib();
    std::printf("%-58s %9.1f MiB  goal <= 64 MiB  %s\n", "resident growth during a first query", (peak - before) / 1024.0,
                peak - before <= 64 * 1024 ? "met" : "NOT MET");
    std::printf("%-58s %9.1f MiB  before %7.1f MiB  ratio %5.2fx  goal <= 1.1x  %s\n", "resident after the query",
                after / 1024.0, before / 1024.0, double(after) / double(before),
                after <= before * 1.1 ? "met" : "NOT MET");
  }

  model::EventFilter search;
  search.search = kTerm;
  search.limit = 50;
  grep = grep_ms();
  double searched = cold(search, total);
  row("list_log_events, search, first page of 50", searched, grep, 3.0);
  // `total` is from the last search and `counted` from the last grep. A mismatch only prints a
  // note, as the timings would then not compare equal work.
  if (total != matching || counted != static_cast<long>(matching))
    std::printf("  note: the counts differ from the %zu events written (%u, %ld)\n", matching, total, counted);
}

// Measures two spans from one start: until the calls have returned, and until all the lines can be
// seen in the files. Then it reads every line back to check it.
void bench_writes(const fs::path& root) {
  constexpr std::size_t n = 100'000;
  fs::path dir = root / "writes";
  fs::create_directories(dir);
  state::AppState app(dir, store::load_store(dir), 4);
  fs::path logs_dir = logs::log_dir(app);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < n; ++i)
    logs::log_event(app, "server", model::Severity::info, fmt::format("Event {}", i), "A line of the throughput run.");
  double returned = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The writes finish on the pool; wait (bounded) until every line is there.
  std::size_t lines = 0;
  // Two minutes from the start of the calls, not from their return. When it passes, the run goes
  // on and the line count shows what is missing.
  auto deadline = start + std::chrono::seconds(120);
  // Each turn reads all the files again, so the second span is rounded up by as much as one scan
  // and one pause of 20 ms.
  while ((lines = count_lines(logs_dir)) < n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  double written = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // A line is intact when it parses, converts to an event and has an id not seen before. Lines
  // torn or run together fail the parse, and a repeated event counts once, so the full 100,000
  // needs each event whole and distinct.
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

// "query" as the one argument runs the queries alone.
int main(int argc, char** argv) {
  bool queries_only = argc > 1 && std::string_view(argv[1]) == "query";
  // A writable array and not a pointer to a literal, because `mkdtemp` replaces the X's in place.
  char tmpl[] = "/tmp/morvane-logs-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path root = tmpl;
  bench_query(root);
  if (!queries_only) bench_writes(root);
  std::error_code ec;
  // Both benches have returned, and their apps with them, before the folder goes. With `ec`, a
  // failed removal neither throws nor changes the exit code.
  fs::remove_all(root, ec);
  return 0;
}
