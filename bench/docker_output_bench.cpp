// The docker client's reader against a client that prints 1 GiB: the peak
// resident growth of the core while it meets that output, on standard output
// (ended at the output bound) and on standard error (read to its end, its
// tail kept), beside the growth of reading an answer just under the bound,
// the largest one a listing may have, in the same run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "docker/docker.hpp"
#include "docker/process.hpp"
#include "measure.hpp"
#include "state/runtime.hpp"

using namespace morvane;
using namespace morvane::bench;
namespace fs = std::filesystem;

namespace {

constexpr double kGoalMb = 100;
constexpr long long kGiB = 1LL << 30;

// A stand-in client printing `bytes` NUL bytes to `stream` (1 or 2), then
// exiting 0 (1 for the error stream).
void client_prints(const fs::path& program, long long bytes, int stream) {
  std::ofstream(program) << "#!/bin/sh\nhead -c " << bytes << " /dev/zero >&" << stream << "\nexit "
                         << (stream == 1 ? 0 : 1) << "\n";
  fs::permissions(program, fs::perms::owner_all);
}

// The peak growth in MB while the client's listing runs, and what it answered.
double growth_mb(std::string& answer) {
  reset_peak_rss();
  const long before = peak_rss_kib();
  auto listed = docker::list_docker_containers({}, "int-bench");
  const long peak = peak_rss_kib();
  answer = listed ? "ok, " + std::to_string(listed->size()) + " containers" : listed.error().text.substr(0, 60);
  return static_cast<double>(peak - before) * 1024 / 1e6;
}

}  // namespace

int main() {
  // The core's runtime sets the allocator up (large blocks in mappings of
  // their own, returned when freed); without it a freed answer's pages would
  // stay resident and the next run would seem to cost nothing.
  state::Runtime runtime(1);
  const fs::path dir = fs::temp_directory_path() / ("docker-output-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path program = dir / "docker";
  docker::set_docker_program(program);

  std::string answer;
  client_prints(program, static_cast<long long>(docker::kOutputLimit) - 1, 1);
  growth_mb(answer);  // the first run pays for what the process sets up once
  const double reference = growth_mb(answer);
  std::printf("reference: an answer 1 byte under the %zu MiB bound, read whole: %.1f MB (%s)\n",
              docker::kOutputLimit >> 20, reference, answer.c_str());

  struct Row {
    const char* what;
    int stream;
  };
  for (const Row& r : {Row{"hostile output (docker client), 1 GiB on standard output", 1},
                       Row{"hostile output (docker client), 1 GiB on standard error", 2}}) {
    client_prints(program, kGiB, r.stream);
    const double figure = growth_mb(answer);
    std::printf("%-58s %7.1f MB  reference %7.1f MB  ratio %5.2fx  goal <= %.0f MB  %s\n", r.what, figure,
                reference, reference > 0 ? figure / reference : 0.0, kGoalMb,
                figure <= kGoalMb ? "met" : "NOT MET");
    std::printf("  answer: %s\n", answer.c_str());
  }

  docker::set_docker_program(std::nullopt);
  fs::remove_all(dir);
  return 0;
}
