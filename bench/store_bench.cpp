// Store load and save at the size of a large installation, side by side with
// the common JSON library and with a bare write + fsync + rename of the same
// bytes. Prints medians of several runs; not a test.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/time.hpp"
#include "platform/files.hpp"
#include "store/store.hpp"

using namespace morvane;
namespace fs = std::filesystem;

namespace {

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

}  // namespace

int main() {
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
  double nlohmann_parse = median_ms(runs, [&] { (void)nlohmann::json::parse(bytes); });
  double load = median_ms(runs, [&] { (void)store::load_store(dir); });
  double save = median_ms(runs, [&] { (void)store::save_store(s); });
  // A bare write + fsync + rename of `text`; with `sync_folder`, also the
  // folder's flush after the rename that the store needs (and the plain
  // reference skips) for the new name to survive a crash.
  auto plain_write = [&](const std::string& text, bool sync_folder) {
    fs::path tmp = dir / "plain.tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    (void)platform::write_all(fd, text);
    ::fsync(fd);
    ::close(fd);
    ::rename(tmp.c_str(), (dir / "plain.json").c_str());
    if (sync_folder) platform::sync_directory(dir);
  };
  double plain = median_ms(runs, [&] { plain_write(store::serialize_store(s), false); });
  double encode = median_ms(runs, [&] { (void)store::serialize_store(s); });
  double copy = median_ms(runs, [&] {
    std::string c(bytes.size(), '\0');
    std::memcpy(c.data(), bytes.data(), bytes.size());
    static volatile char sink;
    sink = c[c.size() / 2];
  });
  double plain_io = median_ms(runs, [&] { plain_write(bytes, false); });
  double plain_io_dir = median_ms(runs, [&] { plain_write(bytes, true); });

  std::printf("store: 10000 servers, 2000 credentials, 200 notifications, %.1f MiB\n",
              bytes.size() / 1048576.0);
  std::printf("%-44s %9.2f ms\n", "load_store (read, parse, decode)", load);
  std::printf("%-44s %9.2f ms\n", "save_store (encode, write, fsync, rename)", save);
  std::printf("%-44s %9.2f ms\n", "our reader: text to tree", ours_parse);
  std::printf("%-44s %9.2f ms\n", "our reader: text to Store", ours_decode);
  std::printf("%-44s %9.2f ms\n", "nlohmann::json::parse", nlohmann_parse);
  std::printf("%-44s %9.2f ms\n", "plain write + fsync + rename (same bytes)", plain_io);
  std::printf("%-44s %9.2f ms\n", "the same + the folder's fsync", plain_io_dir);
  std::printf("%-44s %9.2f ms\n", "our writer: Store to text", encode);
  double mib = bytes.size() / 1048576.0;
  std::printf("writer %.0f MiB/s beside memcpy of the same bytes %.0f MiB/s\n", mib / (encode / 1000),
              mib / (copy / 1000));
  std::printf("ratio reader (text to Store) / nlohmann parse: %.2fx (goal <= 1.0x)\n",
              ours_decode / nlohmann_parse);
  std::printf("ratio save_store / plain write of the same bytes: %.2fx (goal <= 1.3x)\n",
              save / plain_io);
  std::printf("      (encode included on both sides: %.2fx; against the plain write with the folder's fsync: %.2fx)\n",
              save / plain, save / plain_io_dir);
  fs::remove_all(dir);
  return 0;
}
