// Upload and download of one bundle (256 MiB unless the first argument names
// other MiB) through the Google Drive stand-in, each against curl moving the
// same bytes to the same stand-in in the same run, and the growth of the
// process's peak memory while each ran. The download is flushed to disk
// before it is renamed into place, so curl's file is timed with the same
// flush (and, for reference, without it). Prints figures; not a test.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "backup/gdrive.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "store/secrets.hpp"
#include "support/https_fake.hpp"
#include "support/temp_dir.hpp"

using namespace morvane;
namespace fs = std::filesystem;

extern char** environ;

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double seconds_of(const std::function<bool()>& step) {
  auto start = std::chrono::steady_clock::now();
  if (!step()) return -1;
  return since(start);
}

// Each side writes a new file: the blocks of an older copy are freed, and that
// settled on disk, before the clock starts, so neither pays for the other's.
void clear_away(const std::filesystem::path& path) {
  std::filesystem::remove(path);
  ::sync();
}

// What the download does before its rename: the file's bytes reach the disk.
bool flush_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// VmHWM in KiB.
long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return 0;
}

// Resets the peak to the current figure, so a later peak belongs to what ran since.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double cpu_of(const rusage& u) {
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Processor time, user and system, of this process so far.
double own_cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return cpu_of(u);
}

// Of the last curl run.
double curl_cpu_seconds = 0;

bool curl(std::vector<std::string> args) {
  args.insert(args.begin(), {"curl", "-sS", "--fail"});
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  rusage used{};
  const bool ok = wait4(pid, &status, 0, &used) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  curl_cpu_seconds = cpu_of(used);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t size = mib << 20;
  morvane::testing::TempDir dir;
  morvane::testing::ScopedEnv home("HOME", dir.path().string());
  morvane::testing::FakeTrust trust;
  morvane::testing::HttpsFake fake(false, MORVANE_GOOGLE_FAKE);
  morvane::testing::ScopedEnv oauth("MORVANE_GOOGLE_OAUTH_URL", fake.base());
  morvane::testing::ScopedEnv drive("MORVANE_GOOGLE_DRIVE_URL", fake.base());
  morvane::testing::ScopedEnv id("MORVANE_GOOGLE_CLIENT_ID", "test-client.apps.example");
  morvane::testing::ScopedEnv secret("MORVANE_GOOGLE_CLIENT_SECRET", "test-secret");
  platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
  std::string refresh = fake.control("grant").find("refresh_token")->as_string();
  if (!store::set_secret(backup::gdrive::kRefreshTokenEntry, refresh)) return 1;
  auto token = backup::gdrive::gdrive_access_token();
  if (!token) {
    std::printf("no access token: %s\n", token.error().text.c_str());
    return 1;
  }
  const std::string ca = morvane::testing::fake_pki().ca;
  const std::string auth = "Authorization: Bearer " + *token;

  // The bundle, and the same bytes framed as the upload sends them for curl.
  const fs::path bundle = dir / "bench.mvbundle";
  {
    std::ofstream out(bundle, std::ios::binary);
    std::string block(1 << 20, '\x5a');
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  const std::string boundary = "mvbenchboundary";
  const fs::path framed = dir / "framed.bin";
  {
    std::ofstream out(framed, std::ios::binary);
    out << "--" << boundary << "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n{\"name\":\"curl.mvbundle\"}\r\n--"
        << boundary << "\r\nContent-Type: application/octet-stream\r\n\r\n";
    std::ifstream in(bundle, std::ios::binary);
    out << in.rdbuf();
    out << "\r\n--" << boundary << "--\r\n";
  }

  // Neither side may meet the write-back of the files made above.
  ::sync();
  // The folder exists before whichever side downloads first.
  fs::create_directories(dir / "Downloads");
  const fs::path curl_out = dir / "Downloads" / "curl-down.mvbundle";

  // Two rounds, the best of each side, so neither pays alone for a cold start;
  // the sides swap places in the second, so neither always follows the other.
  std::string file_id;
  double ours_up = 1e9, curl_up = 1e9, ours_down = 1e9, curl_down = 1e9, curl_down_synced = 1e9;
  // Processor time, which a busy machine disturbs less than elapsed time.
  double ours_down_cpu = 1e9, curl_down_cpu = 1e9;
  long up_growth = 0, down_growth = 0;
  auto best = [](double& keep, double t) { keep = t < 0 || keep < 0 ? -1 : std::min(keep, t); };
  for (int round = 0; round < 2; ++round) {
    auto ours_upload = [&] {
      reset_peak();
      const long before = peak_kib();
      best(ours_up, seconds_of([&] {
        auto up = backup::gdrive::gdrive_upload(*token, bundle);
        if (!up) std::printf("upload failed: %s\n", up.error().text.c_str());
        if (up) file_id = up->id;
        return up && up->size == size;
      }));
      up_growth = std::max(up_growth, peak_kib() - before);
    };
    auto curl_upload = [&] {
      best(curl_up, seconds_of([&] {
        return curl({"--cacert", ca, "-H", auth, "-H", "Content-Type: multipart/related; boundary=" + boundary,
                     "--data-binary", "@" + framed.string(), "-o", "/dev/null",
                     fake.base() + "/upload/drive/v3/files?uploadType=multipart"});
      }));
    };
    auto ours_download = [&] {
      clear_away(dir / "Downloads" / "bench-down.mvbundle");
      reset_peak();
      const long before = peak_kib();
      const double cpu_before = own_cpu_seconds();
      best(ours_down, seconds_of([&] {
        auto down = backup::gdrive::gdrive_download(*token, file_id, "bench-down.mvbundle");
        if (!down) std::printf("download failed: %s\n", down.error().text.c_str());
        return down && fs::file_size(*down) == size;
      }));
      down_growth = std::max(down_growth, peak_kib() - before);
      ours_down_cpu = std::min(ours_down_cpu, own_cpu_seconds() - cpu_before);
    };
    // curl writes a file beside ours. Ours is flushed to disk before it is
    // renamed into place; curl's is timed as curl leaves it, and again with
    // the same flush, which is the fair figure.
    auto curl_download = [&] {
      clear_away(curl_out);
      const auto start = std::chrono::steady_clock::now();
      bool ok = curl({"--cacert", ca, "-H", auth, "-o", curl_out.string(),
                      fake.base() + "/drive/v3/files/" + file_id + "?alt=media"});
      const double fetched = since(start);
      curl_down_cpu = std::min(curl_down_cpu, curl_cpu_seconds);
      ok = ok && flush_file(curl_out);
      const double flushed = since(start);
      best(curl_down, ok ? fetched : -1);
      best(curl_down_synced, ok ? flushed : -1);
    };
    if (round == 0) {
      ours_upload();
      curl_upload();
      ours_download();
      curl_download();
    } else {
      curl_upload();
      ours_upload();
      curl_download();
      ours_download();
    }
  }
  if (ours_up < 0 || curl_up < 0 || ours_down < 0 || curl_down < 0 || curl_down_synced < 0) return 1;

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("bundle: %zu MiB through the Drive stand-in\n", mib);
  std::printf("upload:   ours %.2f s (%.0f MB/s), curl %.2f s (%.0f MB/s): ratio %.2fx of curl's speed (goal >= 0.9x)\n",
              ours_up, mb / ours_up, curl_up, mb / curl_up, curl_up / ours_up);
  std::printf("download: ours %.2f s (%.0f MB/s, flushed to disk), curl %.2f s (%.0f MB/s) with the same flush: "
              "ratio %.2fx of curl's speed (goal >= 0.9x)\n",
              ours_down, mb / ours_down, curl_down_synced, mb / curl_down_synced, curl_down_synced / ours_down);
  std::printf("          curl without the flush %.2f s (%.0f MB/s): ratio %.2fx\n", curl_down, mb / curl_down,
              curl_down / ours_down);
  std::printf("          processor time of the download: ours %.2f s, curl %.2f s (the stand-in's not counted)\n",
              ours_down_cpu, curl_down_cpu);
  std::printf("peak memory growth: upload %.1f MiB, download %.1f MiB, for a %zu MiB file (goal: flat, streamed)\n",
              static_cast<double>(up_growth) / 1024.0, static_cast<double>(down_growth) / 1024.0, mib);
  return 0;
}
