// The CPU, RAM and disk load tests: a fixed load run on the server over SSH,
// measured on this side.
#include <cctype>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json/record.hpp"
#include "core/text.hpp"
#include "diag/diag.hpp"
#include "diag/numbers.hpp"
#include "ssh/ssh.hpp"

namespace morvane::diag {

namespace {

using Clock = MonotonicClock;

// One row holds what differs between the tests, so cmd_run_load_test can run them all through the
// same steps; the disk row alone gets an extra free-space check there.
struct Kind {
  std::string_view name;
  std::string_view title;  // as the time-out and exit texts begin
  int remote_limit;
  // Seconds this side waits for the command. Each row allows 20 more than the `timeout` inside
  // load_test_command (32 against 12, 50 against 30), so a slow run normally ends on the server
  // first and still has an exit status to report.
  int local_limit;
  // Decimal megabytes the command moves, for scoring by time. It has to follow the dd sizes: bs=4M
  // count=128 is 536870912 bytes, hence 536.870912, and bs=64M count=64 gives 4294.967296.
  double volume_mb;
  // False for cpu because that command throws dd's messages away and prints a hash, which holds no
  // rate to read.
  bool reads_rate;
  std::size_t tail;
  // A format string that takes the elapsed seconds first and the output's tail second. It is
  // passed through fmt::runtime, so the compiler does not check a changed placeholder.
  std::string_view sentence;
};

const Kind kKinds[] = {
    {"cpu", "CPU", 12, 32, 536.870912, false, 120, "hashed 512 MiB via sha256sum in {:.2f}s — {}"},
    {"ram", "RAM", 12, 32, 4294.967296, true, 200, "streamed 4096 MiB memcpy in {:.2f}s — {}"},
    {"disk", "disk", 30, 50, 536.870912, true, 200, "wrote 512 MiB with fdatasync in {:.2f}s — {}"},
};

// The match is exact and case-sensitive. The pointer is into the static table, so it stays valid
// after the call; an unknown name gives nullptr.
const Kind* find_kind(std::string_view name) {
  for (const auto& k : kKinds)
    if (k.name == name) return &k;
  return nullptr;
}

// Turns a figure with its unit, the "/s" already cut off by read_dd_rate, into decimal megabytes:
// "1.2 GB" gives 1.2 * 1000 = 1200, and "358MB" without a space gives 358.
std::optional<double> rate_of(std::string_view text) {
  text = trim(text);
  std::size_t n = 0;
  while (n < text.size() && (std::isdigit(static_cast<unsigned char>(text[n])) || text[n] == '.')) ++n;
  // No leading number, or a number with no unit after it, is not a rate.
  if (n == 0 || n >= text.size()) return std::nullopt;
  // The scan above accepts several dots, so text such as "1.2.3" gets this far and is refused
  // here.
  auto number = read_f64(text.substr(0, n));
  if (!number) return std::nullopt;
  std::string unit(trim(text.substr(n)));
  for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<std::string_view, double> factors[] = {
      {"b", 0.000001}, {"kb", 0.001},       {"mb", 1},           {"gb", 1000},
      {"tb", 1000000}, {"byte", 0.000001}, {"bytes", 0.000001}};
  // A unit outside the table, "mib" for instance, gives no value rather than a wrongly scaled one.
  for (const auto& [u, f] : factors)
    if (unit == u) return *number * f;
  return std::nullopt;
}

}  // namespace

// Tries two summary forms on each line: "... copied, 1.5 s, 358 MB/s" and "... (357913941
// bytes/sec)". The first rate that can be read is returned; a line that looks right but does not
// parse is passed over, and with no rate at all the caller scores by time.
std::optional<double> read_dd_rate(std::string_view output) {
  for (auto raw : split_lines(output)) {
    std::string_view line = trim(raw);
    if (line.find("copied,") != std::string_view::npos) {
      // The rate follows the last comma; earlier ones may stand inside the size figures, as in
      // "(537 MB, 512 MiB) copied, 1.5 s, 358 MB/s".
      std::string_view after = trim(line.substr(line.rfind(',') + 1));
      if (after.ends_with("/s"))
        if (auto r = rate_of(after.substr(0, after.size() - 2))) return r;
    }
    auto open = line.rfind('('), close = line.rfind(')');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
      std::string_view inner = trim(line.substr(open + 1, close - open - 1));
      if (inner.size() >= 4 && inner.ends_with("/sec"))
        if (auto r = rate_of(inner.substr(0, inner.size() - 4))) return r;
    }
  }
  return std::nullopt;
}

// Expects the layout of `df -Pk`: a heading, then one line per file system with the available KiB
// in the fourth column. Blank lines are dropped first, so lines[1] is the first data line even if
// the output starts with an empty one.
Result<std::uint64_t> read_df_free_kib(std::string_view output) {
  std::vector<std::string_view> lines;
  for (auto l : split_lines(output))
    if (!trim(l).empty()) lines.push_back(l);
  if (lines.size() >= 2) {
    auto fields = split_ws(lines[1]);
    if (fields.size() >= 4)
      if (auto v = read_u64(fields[3])) return *v;
  }
  return fail("could not parse free space from df output");
}

std::string load_test_command(std::string_view kind) {
  // The pipeline sits inside `sh -c` so that the timeout covers the hashing as well as dd.
  if (kind == "cpu")
    return "timeout 12 sh -c \"dd if=/dev/zero bs=1M count=512 2>/dev/null | sha256sum\"";
  if (kind == "ram") return "timeout 12 dd if=/dev/zero of=/dev/null bs=64M count=64";
  // A scratch file of its own name, made by mktemp, so that nothing planted
  // in the shared /tmp can redirect the write; dd's own status is the
  // command's, and the file goes also when the remote limit ended dd.
  if (kind == "disk")
    return "f=$(mktemp /tmp/mv-disktest.XXXXXX) || exit 1; "
           "timeout 30 dd if=/dev/zero of=\"$f\" bs=4M count=128 conv=fdatasync oflag=nofollow 2>&1; "
           "s=$?; rm -f \"$f\"; exit $s";
  return {};
}

// The kind is checked before the lock is taken, so a bad name never occupies the server. From
// there the work runs in a lambda, which gives success and failure one common exit where the lock
// is released and the event logged.
Result<std::string> cmd_run_load_test(state::AppState& app, std::string server_id, std::string kind) {
  const Kind* k = find_kind(kind);
  if (!k) return fail(fmt::format("unknown load test kind '{}' (expected cpu, ram, or disk)", kind));
  auto lock = MV_TRY(TestLock::acquire(app, server_id));

  struct Scored {
    double score;
    std::string detail;
  };
  Clock::time_point start;
  // MV_TRY returns from the enclosing function, which here is the lambda; used outside it, an
  // error would skip the release and the failure log below.
  auto outcome = [&]() -> Result<model::LoadTestScore> {
    auto resolved = MV_TRY(ssh::resolve_ssh_target(app, server_id));
    const ssh::SshTarget& target = resolved.target;
    // The reported ms count from here and include the free-space check, unlike the elapsed time
    // that goes into the score.
    start = Clock::now();

    if (k->name == "disk") {
      auto df = MV_TRY(ssh::ssh_run_command(app, target, "df -Pk /tmp", kPrecheckLimit,
                                     "the free-space check on /tmp did not finish within 30s"));
      // An absent exit status also compares unequal to 0 and so counts as a failure, written as
      // "None".
      if (df.exit_status != 0u)
        return fail(fmt::format("could not check free space on /tmp (exit {}): {}",
                                exit_text(df.exit_status), tail_with_ellipsis(trim(df.output), 300)));
      auto free_kib = MV_TRY(read_df_free_kib(df.output));
      // 1048576 KiB is 1 GiB, twice the 512 MiB the test writes, so the run does not fill /tmp to
      // the brim.
      if (free_kib < 1048576)
        return fail(fmt::format(
            "not enough free space on /tmp for the disk test: {:.2f} GiB free, need at least 1 GiB",
            static_cast<double>(free_kib) / 1048576));
    }

    auto run_mark = Clock::now();
    auto out = MV_TRY(ssh::ssh_run_command(app, target, load_test_command(k->name),
                                    std::chrono::seconds(k->local_limit),
                                    fmt::format("{} test timed out after {}s", k->title, k->local_limit)));
    std::string trimmed(trim(out.output));
    if (out.exit_status != 0u)
      return fail(fmt::format("{} test command failed (exit {}): {}", k->title,
                              exit_text(out.exit_status), tail_with_ellipsis(trimmed, 300)));
    // Measured on this side, so it includes the SSH exchange. The floor of one millisecond keeps
    // the division below from dividing by zero.
    double elapsed = std::max(0.001, std::chrono::duration<double>(Clock::now() - run_mark).count());
    std::optional<double> rate = k->reads_rate ? read_dd_rate(out.output) : std::nullopt;
    model::LoadTestScore r;
    r.serverId = server_id;
    r.kind = kind;
    // dd's own rate is preferred, as it leaves out the SSH overhead. Without one the volume is
    // divided by the time: a cpu run of 2 s scores 536.870912 / 2, about 268.4 MB/s.
    r.score = rate.value_or(k->volume_mb / elapsed);
    r.unit = "MB/s";
    r.detail = fmt::format(fmt::runtime(k->sentence), elapsed, tail_with_ellipsis(trimmed, k->tail));
    r.ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    return r;
  }();
  // Released before logging, on both outcomes, so the server is free for another test as soon as
  // the measuring is over.
  lock.release();

  if (!outcome) {
    log_test_failure(app, server_id, kind, outcome.error());
    return fail(outcome.error());
  }
  log_test_event(app, server_id, kind, model::Severity::info, outcome->score,
                 fmt::format("{:.1f} {} — {}", outcome->score, outcome->unit, outcome->detail));
  return json::to_text(*outcome);
}

}  // namespace morvane::diag
