// Store load and save at the size of a large installation, side by side with
// the common JSON library and with a bare write + fsync + rename of the same
// bytes; and what stays resident after a load of a fleet's store (10,000
// servers, 600 credentials, 400 schedules, 80,000 schedule runs) in a process
// of its own, beside the file's size and a load of 100 servers. Prints
// medians of several runs; not a test.
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "model/inventory.hpp"
#include "model/logs.hpp"
#include "model/scheduler.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"
#include "measure.hpp"

using namespace morvane;
using bench::median_ms;
namespace fs = std::filesystem;

namespace {

store::Store make_store(const fs::path& path) {
  store::Store s = store::default_store(path, false, false, std::nullopt);
  std::string now = now_rfc3339();
  for (int i = 0; i < 10000; ++i) {
    std::string id = new_prefixed_id("srv");
    std::string text = R"({"id":")" + id + R"(","name":"web-)" + std::to_string(i) +
                       R"(","host":"10.0.)" + std::to_string(i / 250) + "." + std::to_string(i % 250) +
                       R"(","tags":["prod","web","eu-west"],"group":"Web servers","os":"linux",)"
                       R"("source":"manual","isSandbox":false,"status":"up","access":[)"
                       R"({"protocol":"ssh","port":22,"authId":"auth-1","container":null},)"
                       R"({"protocol":"rdp","port":3389,"authId":null,"container":null}],)"
                       R"("metricSource":"ssh","pollIntervalSec":30,"notes":[{"id":"note-1",)"
                       R"("text":"Primary node — handle with care \"always\"","addedAt":")" + now +
                       R"(","updatedAt":")" + now + R"("}],"addedAt":")" + now + R"(","cpuPct":12.5})";
    s.servers.push_back(*json::from_value<model::Server>(*json::parse(text)));
  }
  for (int i = 0; i < 2000; ++i)
    s.auths.push_back({new_prefixed_id("auth"), "deploy key " + std::to_string(i), "ssh-key",
                       "ed25519 …x9f", now, false});
  for (int i = 0; i < 200; ++i)
    s.notifications.push_back({new_prefixed_id("notif"), "patch", "Updates available",
                               "12 packages on web-" + std::to_string(i), "info", now, std::nullopt});
  return s;
}

// A fleet's store with `servers` servers; the credentials, schedules and
// runs scale with it (600, 400 and 80,000 at 10,000), runs of 5 targets each.
void write_fleet_store(const fs::path& dir, int servers) {
  fs::create_directories(dir);
  store::Store s = make_store(dir / store::kStoreFileName);
  s.servers.resize(static_cast<std::size_t>(servers));
  s.auths.resize(static_cast<std::size_t>(std::max(1, servers * 600 / 10000)));
  const std::string now = now_rfc3339();
  for (int i = 0; i < servers * 400 / 10000; ++i)
    s.schedules.push_back(model::Schedule{.id = new_prefixed_id("sched"), .name = "nightly " + std::to_string(i),
                                          .kind = "command", .enabled = true,
                                          .serverIds = {s.servers[static_cast<std::size_t>(i)].id},
                                          .script = "apt-get update", .cadence = {.kind = "daily", .time = "03:00"},
                                          .addedAt = now});
  for (int i = 0; i < servers * 8; ++i) {
    model::ScheduleRun run{.id = new_prefixed_id("run"), .scheduleId = "sched-1", .startedAt = now, .finishedAt = now,
                           .ok = true, .message = "5 of 5 targets succeeded"};
    for (int t = 0; t < 5; ++t)
      run.results.push_back({.target = s.servers[static_cast<std::size_t>(t)].id, .ok = true,
                             .detail = "Reading package lists... Done\nAll packages are up to date."});
    s.schedule_runs.push_back(std::move(run));
  }
  (void)store::save_store(s);
}

// Resident KiB of a child that loads the store in `dir` and waits no more; -1 when it failed.
long resident_after_load(const char* self, const fs::path& dir, const char* how) {
  std::string out = (dir / "resident.txt").string();
  std::vector<std::string> argv = {self, how, dir.string(), out};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  long kib = -1;
  if (FILE* f = std::fopen(out.c_str(), "r")) {
    if (std::fscanf(f, "%ld", &kib) != 1) kib = -1;
    std::fclose(f);
  }
  return kib;
}

// The child's side: "load" is load_store; "untrimmed" reads, parses and
// decodes as load_store did before it gave the parse's memory back.
int child_load(const std::string& how, const fs::path& dir, const fs::path& out) {
  std::size_t kept = 0;
  if (how == "load") {
    store::Store s = store::load_store(dir);
    kept = s.servers.size();
    std::FILE* f = std::fopen(out.c_str(), "w");
    std::fprintf(f, "%ld\n", bench::rss_kib());
    std::fclose(f);
  } else {
    store::Store s;
    {
      std::string bytes = *platform::read_file(dir / store::kStoreFileName);
      auto tree = json::parse(bytes);
      s = *store::deserialize_store_tree(*tree);
      if (s.schedule_runs.size() > 200) s.schedule_runs.resize(200);
    }
    kept = s.servers.size();
    std::FILE* f = std::fopen(out.c_str(), "w");
    std::fprintf(f, "%ld\n", bench::rss_kib());
    std::fclose(f);
  }
  return kept > 0 ? 0 : 1;
}

void resident_rows(const char* self, const fs::path& root) {
  const fs::path big = root / "fleet", small = root / "hundred";
  write_fleet_store(big, 10000);
  write_fleet_store(small, 100);
  const double file_mib = static_cast<double>(fs::file_size(big / store::kStoreFileName)) / 1048576.0;
  const double rest = resident_after_load(self, small, "load") / 1024.0;
  const double now = resident_after_load(self, big, "load") / 1024.0;
  const double before = resident_after_load(self, big, "untrimmed") / 1024.0;
  const double bound = 3 * file_mib + rest;
  std::printf("resident after load: 10,000 servers, 600 credentials, 400 schedules, 80,000 runs (%.1f MiB file)\n",
              file_mib);
  std::printf("  %.1f MiB; 100 servers %.1f MiB; bound 3 x file + that = %.1f MiB; ratio %.2f (goal <= 1.0); "
              "the parse kept as before: %.1f MiB\n",
              now, rest, bound, now / bound, before);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) return child_load(argv[1], argv[2], argv[3]);
  fs::path dir = fs::temp_directory_path() / ("morvane-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  store::Store s = make_store(dir / store::kStoreFileName);
  if (!store::save_store(s)) return 1;
  std::string bytes = *platform::read_file(s.path);
  const int runs = 9;

  double ours_parse = median_ms(runs, [&] { (void)json::parse(bytes); });
  double ours_decode = median_ms(runs, [&] {
    auto tree = json::parse(bytes);
    (void)store::deserialize_store_tree(*tree);
  });
  // The library marks parse as a result to use, which a cast to void does not satisfy.
  double nlohmann_parse =
      median_ms(runs, [&] { [[maybe_unused]] auto tree = nlohmann::json::parse(bytes); });
  double load = median_ms(runs, [&] { (void)store::load_store(dir); });
  // A bare write + fsync + rename of `text` in `folder`; with `sync_folder`,
  // also the folder's flush after the rename that the store needs (and the
  // plain reference skips) for the new name to survive a crash.
  auto plain_write = [&](const fs::path& folder, const std::string& text, bool sync_folder) {
    fs::path tmp = folder / "plain.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)platform::write_all(fd, text);
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (folder / "plain.json").c_str());
    if (sync_folder) platform::sync_directory(folder);
  };
  // Saves as a command makes them, one record changed since the last save,
  // each beside a plain write of the bytes it wrote: the disk's flush times
  // wander from one second to the next, so the two take turns, run for run.
  std::size_t turn = 0;
  auto save_beside_plain = [&](store::Store& st, int pairs) {
    std::vector<double> saves, plains;
    for (int i = 0; i < pairs; ++i) {
      auto& server = st.servers[(turn++ * 997) % st.servers.size()];
      server.status = server.status == "up" ? "down" : "up";
      saves.push_back(median_ms(1, [&] { (void)store::save_store(st); }));
      std::string same = *platform::read_file(st.path);
      plains.push_back(median_ms(1, [&] { plain_write(st.path.parent_path(), same, false); }));
    }
    std::sort(saves.begin(), saves.end());
    std::sort(plains.begin(), plains.end());
    return std::pair{saves[saves.size() / 2], plains[plains.size() / 2]};
  };
  (void)store::save_store(s);
  const auto [save, plain_io] = save_beside_plain(s, 8 * runs);
  // The same in a folder in memory, where the flushes wait for no disk: the
  // work of the save itself beside that of the plain write.
  double save_mem = -1, plain_mem = -1;
  if (fs::is_directory("/dev/shm")) {
    store::Store m = s;
    fs::path shm = fs::path("/dev/shm") / ("morvane-bench-" + std::to_string(getpid()));
    fs::create_directories(shm);
    m.path = shm / store::kStoreFileName;
    (void)store::save_store(m);
    std::tie(save_mem, plain_mem) = save_beside_plain(m, 8 * runs);
    fs::remove_all(shm);
  }
  // The first save of a store, with nothing kept from an earlier one (a copy keeps nothing).
  double copy_store = median_ms(runs, [&] { store::Store fresh = s; });
  double first_save = median_ms(runs, [&] {
    store::Store fresh = s;
    (void)store::save_store(fresh);
  }) - copy_store;
  double plain = median_ms(runs, [&] { plain_write(dir, store::serialize_store(s), false); });
  double encode = median_ms(runs, [&] { (void)store::serialize_store(s); });
  double copy = median_ms(runs, [&] {
    std::string c(bytes.size(), '\0');
    std::memcpy(c.data(), bytes.data(), bytes.size());
    [[maybe_unused]] static volatile char sink;
    sink = c[c.size() / 2];
  });
  double plain_io_dir = median_ms(runs, [&] { plain_write(dir, bytes, true); });

  std::printf("store: 10000 servers, 2000 credentials, 200 notifications, %.1f MiB\n",
              bytes.size() / 1048576.0);
  std::printf("%-44s %9.2f ms\n", "load_store (read, parse, decode)", load);
  std::printf("%-44s %9.2f ms\n", "save_store, one record changed", save);
  std::printf("%-44s %9.2f ms\n", "save_store, the first (every record written)", first_save);
  if (save_mem >= 0) {
    std::printf("%-44s %9.2f ms\n", "save_store, one changed, in /dev/shm", save_mem);
    std::printf("%-44s %9.2f ms\n", "plain write of the same bytes, in /dev/shm", plain_mem);
  }
  std::printf("%-44s %9.2f ms\n", "our reader: text to tree", ours_parse);
  std::printf("%-44s %9.2f ms\n", "our reader: text to Store", ours_decode);
  std::printf("%-44s %9.2f ms\n", "nlohmann::json::parse", nlohmann_parse);
  std::printf("%-44s %9.2f ms\n", "plain write + fsync + rename (same bytes)", plain_io);
  std::printf("%-44s %9.2f ms\n", "the same with our writer's encoding", plain);
  std::printf("%-44s %9.2f ms\n", "the same + the folder's fsync", plain_io_dir);
  std::printf("%-44s %9.2f ms\n", "our writer: Store to text", encode);
  double mib = bytes.size() / 1048576.0;
  std::printf("writer %.0f MiB/s beside memcpy of the same bytes %.0f MiB/s\n", mib / (encode / 1000),
              mib / (copy / 1000));
  std::printf("ratio reader (text to Store) / nlohmann parse: %.2fx (goal <= 1.0x)\n",
              ours_decode / nlohmann_parse);
  std::printf("ratio save_store / plain write of the same bytes: %.2fx (goal <= 1.3x)\n",
              save / plain_io);
  std::printf("      (against the plain write with the folder's fsync: %.2fx; in memory: %.2fx; the first save against"
              " the plain write with our encoding: %.2fx)\n",
              save / plain_io_dir, save_mem / plain_mem, first_save / plain);
  resident_rows("/proc/self/exe", dir / "resident");
  fs::remove_all(dir);
  return 0;
}
