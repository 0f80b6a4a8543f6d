// The metrics script a server runs, and the reading of what it prints.
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "core/text.hpp"
#include "diag/diag.hpp"
#include "diag/numbers.hpp"

namespace morvane::diag {

// clang-format off
const std::string_view metrics_script =
"LC_ALL=C\n"
"c1=$(awk '/^cpu /{print $2,$3,$4,$5,$6,$7,$8}' /proc/stat)\n"
"n1=$(awk 'NR>2{sub(/:/,\" \"); if($1!=\"lo\"){rx+=$2; tx+=$10}} END{print rx+0, tx+0}' /proc/net/dev)\n"
"sleep 0.3\n"
"c2=$(awk '/^cpu /{print $2,$3,$4,$5,$6,$7,$8}' /proc/stat)\n"
"n2=$(awk 'NR>2{sub(/:/,\" \"); if($1!=\"lo\"){rx+=$2; tx+=$10}} END{print rx+0, tx+0}' /proc/net/dev)\n"
"echo \"CPU1 $c1\"\n"
"echo \"CPU2 $c2\"\n"
"echo \"NET1 $n1\"\n"
"echo \"NET2 $n2\"\n"
"echo \"MEMTOTAL $(awk '/^MemTotal:/{print $2}' /proc/meminfo)\"\n"
"echo \"MEMAVAIL $(awk '/^MemAvailable:/{print $2}' /proc/meminfo)\"\n"
"echo \"LOAD $(cut -d' ' -f1-3 /proc/loadavg)\"\n"
"echo \"UPTIME $(cut -d' ' -f1 /proc/uptime)\"\n"
"echo \"PROC $(ls -1 /proc | grep -cE '^[0-9]+$')\"\n"
"cores=$(awk '/^processor[[:space:]]*:/ {n++} END {if(n>0) print n}' /proc/cpuinfo)\n"
"[ -n \"$cores\" ] || cores=$(getconf _NPROCESSORS_ONLN 2>/dev/null)\n"
"[ -n \"$cores\" ] || cores=$(nproc 2>/dev/null)\n"
"echo \"CORES $cores\"\n"
"df -kP | awk '$1 ~ /^\\/dev/ {print \"DISK\", $6, $3, $2, $5}'\n";
// clang-format on

namespace {

// Has to equal the `sleep` between the two samples in metrics_script; the real gap is not
// measured, so changing one without the other skews the network rates.
constexpr double kWindowSeconds = 0.3;

// Tokens that are not numbers are skipped, not read as zero, so later figures move forward: "12% x
// 3" gives {12, 3}. Callers that depend on position check the count.
std::vector<double> numbers_of(std::string_view text) {
  std::vector<double> out;
  for (auto token : split_ws(text)) {
    while (!token.empty() && token.back() == '%') token.remove_suffix(1);
    if (auto d = read_f64(token)) out.push_back(*d);
  }
  return out;
}

// Byte counters summed over every interface but lo. They are running totals, so one sample means
// nothing without the other.
struct Net {
  double rx = 0, tx = 0;
};

// Anything but exactly two non-negative figures voids the sample, and parse_metrics_output then
// reports no network rates.
std::optional<Net> net_sample(std::string_view text) {
  auto n = numbers_of(text);
  if (n.size() != 2) return std::nullopt;
  for (double d : n)
    if (!std::isfinite(d) || d < 0) return std::nullopt;
  return Net{n[0], n[1]};
}

// Converts without ever casting a value outside U's range, which would be undefined behaviour.
// Fractions are dropped, so 12.9 becomes 12; NaN and negatives become 0.
template <class U>
U cut_to(double d) {
  if (std::isnan(d) || d < 0) return 0;
  // For 64 bits the maximum rounds up to 2^64 as a double, so the comparison must be >= for 2^64
  // itself to be caught before the cast.
  if (d >= static_cast<double>(std::numeric_limits<U>::max())) return std::numeric_limits<U>::max();
  return static_cast<U>(d);
}

double sum(const std::vector<double>& v) {
  double s = 0;
  for (double d : v) s += d;
  return s;
}

}  // namespace

// Reads the script's output by the first word of each line, so line order does not matter and
// unknown lines are ignored. Nothing here fails: a missing line leaves its figure at zero or
// absent. A repeated key replaces the earlier value, while each DISK line adds a row.
model::Metrics parse_metrics_output(std::string_view server_id, std::string_view output,
                                    std::string_view updated_at) {
  std::vector<double> cpu1, cpu2;
  std::optional<Net> net1, net2;
  double mem_total = 0, mem_avail = 0, uptime = 0, procs = 0;
  std::array<double, 3> load{};
  std::optional<std::uint32_t> cores;
  std::vector<model::DiskUsage> disks;

  auto first = [](const std::vector<double>& v) { return v.empty() ? 0.0 : v[0]; };
  for (auto raw : split_lines(output)) {
    std::string_view line = trim(raw);
    std::size_t cut = 0;
    while (cut < line.size() && !is_ws(line[cut])) ++cut;
    std::string_view key = line.substr(0, cut);
    std::string_view value = line.substr(cut);
    if (key == "CPU1") {
      cpu1 = numbers_of(value);
    } else if (key == "CPU2") {
      cpu2 = numbers_of(value);
    } else if (key == "NET1") {
      net1 = net_sample(value);
    } else if (key == "NET2") {
      net2 = net_sample(value);
    } else if (key == "MEMTOTAL") {
      mem_total = first(numbers_of(value));
    } else if (key == "MEMAVAIL") {
      mem_avail = first(numbers_of(value));
    } else if (key == "UPTIME") {
      uptime = first(numbers_of(value));
    } else if (key == "PROC") {
      procs = first(numbers_of(value));
    } else if (key == "LOAD") {
      auto n = numbers_of(value);
      // A short list is filled up with zeros, so no stale figure from an earlier LOAD line stays.
      for (std::size_t i = 0; i < 3; ++i) load[i] = i < n.size() ? n[i] : 0;
    } else if (key == "CORES") {
      auto tokens = split_ws(value);
      // Cleared first so that an unreadable line leaves the count absent. The script prints a bare
      // "CORES" when none of its three sources answers, and that must not become 0 cores.
      cores.reset();
      if (tokens.size() == 1)
        if (auto n = read_u32(tokens[0]); n && *n != 0) cores = *n;
    } else if (key == "DISK") {
      auto t = split_ws(value);
      // The script prints mount point, used KiB, total KiB and percentage; a line with fewer
      // fields is left out whole.
      if (t.size() < 4) continue;
      auto pct = t[3];
      while (!pct.empty() && pct.back() == '%') pct.remove_suffix(1);
      // KiB divided by 1024 twice is GiB: 52428800 becomes 50. An unreadable figure counts as 0
      // and the disk is still listed.
      disks.push_back({std::string(t[0]), read_f64(t[1]).value_or(0) / 1024 / 1024,
                       read_f64(t[2]).value_or(0) / 1024 / 1024, read_f64(pct).value_or(0)});
    }
  }

  model::Metrics m;
  m.serverId = std::string(server_id);
  m.updatedAt = std::string(updated_at);
  // The script prints seven tick counters: user, nice, system, idle, iowait, irq and softirq. They
  // count from boot, so the load is the difference between both samples, and both must be
  // complete.
  if (cpu1.size() >= 7 && cpu2.size() >= 7) {
    double total = sum(cpu2) - sum(cpu1);
    // Time spent waiting for I/O counts as idle.
    double idle = (cpu2[3] + cpu2[4]) - (cpu1[3] + cpu1[4]);
    // With 120 ticks passed and 90 of them idle, the load is (1 - 90/120) * 100 = 25. No ticks
    // passed means no division; the clamp absorbs counters that step backwards.
    if (total > 0) m.cpuPct = std::clamp((1 - idle / total) * 100, 0.0, 100.0);
  }
  double used = mem_total - mem_avail;
  // Written as a negation so that NaN ends up as 0 too, along with the negative result of a
  // missing MEMTOTAL line.
  if (!(used > 0)) used = 0;
  if (mem_total > 0) m.memPct = std::min(used / mem_total * 100, 100.0);
  m.memUsedGb = used / 1024 / 1024;
  m.memTotalGb = mem_total / 1024 / 1024;
  // A counter that fell, after a reset or a vanished interface, would give a negative rate, so
  // both directions are then left unreported.
  if (net1 && net2 && net2->rx >= net1->rx && net2->tx >= net1->tx) {
    m.networkAvailable = true;
    // Bytes to kilobits per second: 37500 bytes are 300 kilobits, and over 0.3 s that is 1000.
    m.netRxKbps = (net2->rx - net1->rx) * 8 / 1000 / kWindowSeconds;
    m.netTxKbps = (net2->tx - net1->tx) * 8 / 1000 / kWindowSeconds;
  }
  m.disks = std::move(disks);
  m.loadAvg = load;
  m.uptimeSec = cut_to<std::uint64_t>(uptime);
  m.procCount = cut_to<std::uint32_t>(procs);
  m.cpuCores = cores;
  return m;
}

}  // namespace morvane::diag
