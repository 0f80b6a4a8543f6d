/*
 * Holds the records for a server's measurements and test results, then the tables that map them to
 * JSON. A Metrics carries its disks as a list of DiskUsage and its load averages as a three-number
 * array, whose codec is declared ahead of the tables. The structs check nothing, so whoever fills
 * one must keep related figures in step. A new member needs an entry in its table as well, or it
 * stays out of the JSON.
 */
#pragma once
// A server's live figures, and the results of the one-shot diagnostics.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"

namespace morvane::model {

struct DiskUsage {
  std::string mount;
  double usedGb = 0;
  double totalGb = 0;
  // Stored beside the two sizes, not derived from them, so changing a size does not update it.
  double pct = 0;
  friend bool operator==(const DiskUsage&, const DiskUsage&) = default;
};

struct Metrics {
  std::string serverId;
  double cpuPct = 0;
  double memPct = 0;
  double memUsedGb = 0;
  double memTotalGb = 0;
  std::vector<DiskUsage> disks;
  // The braces zero the three numbers; without them a default-initialized record would hold
  // indeterminate values here.
  std::array<double, 3> loadAvg{};
  std::uint64_t uptimeSec = 0;
  std::uint32_t procCount = 0;
  // Empty means that there is no count, which a plain 0 could not tell apart from a reading.
  std::optional<std::uint32_t> cpuCores;
  double netRxKbps = 0;
  double netTxKbps = 0;
  bool networkAvailable = false;
  std::string updatedAt;
  // The time counts too: two samples with equal figures but different updatedAt are unequal. Disks
  // are compared in list order through DiskUsage's own operator.
  friend bool operator==(const Metrics&, const Metrics&) = default;
};

struct PingResult {
  std::string serverId;
  std::uint32_t sent = 0;
  std::uint32_t received = 0;
  // Has to be set along with sent and received: left alone it stays 0, even when nothing was
  // received.
  double lossPct = 0;
  double minMs = 0;
  double avgMs = 0;
  double maxMs = 0;
};

struct LoadTestScore {
  std::string serverId;
  std::string kind;
  double score = 0;
  std::string unit;
  std::string detail;
  std::uint64_t ms = 0;
};

struct DbTestResult {
  std::string serverId;
  std::string engine;
  std::uint32_t queries = 0;
  double qps = 0;
  double avgMs = 0;
  std::string detail;
};

}  // namespace morvane::model

namespace morvane::json {

// Exactly three numbers.
template <>
struct Codec<std::array<double, 3>> {
  // Specialized for the array type itself, so it covers any three-double array coded as JSON, not
  // just loadAvg.
  static std::array<double, 3> read(const Value& v);
  static std::array<double, 3> read(TextReader& r);
  static void write(Writer& w, const std::array<double, 3>& a);
};

template <>
struct Record<model::DiskUsage> {
  using T = model::DiskUsage;
  static constexpr std::string_view name = "DiskUsage";
  static constexpr auto fields = FieldTable{req("mount", &T::mount), req("usedGb", &T::usedGb),
                                            req("totalGb", &T::totalGb), req("pct", &T::pct)};
};

template <>
struct Record<model::Metrics> {
  using T = model::Metrics;
  static constexpr std::string_view name = "Metrics";
  // The strings are the JSON names: a member can be renamed freely, but changing its string
  // changes the format. An empty cpuCores is left out when written.
  static constexpr auto fields = FieldTable{
      req("serverId", &T::serverId),
      req("cpuPct", &T::cpuPct),
      req("memPct", &T::memPct),
      req("memUsedGb", &T::memUsedGb),
      req("memTotalGb", &T::memTotalGb),
      req("disks", &T::disks),
      req("loadAvg", &T::loadAvg),
      req("uptimeSec", &T::uptimeSec),
      req("procCount", &T::procCount),
      pos("cpuCores", &T::cpuCores, Emit::skip_none),
      req("netRxKbps", &T::netRxKbps),
      req("netTxKbps", &T::netTxKbps),
      pos("networkAvailable", &T::networkAvailable),
      req("updatedAt", &T::updatedAt)};
};

template <>
struct Record<model::PingResult> {
  using T = model::PingResult;
  static constexpr std::string_view name = "PingResult";
  static constexpr auto fields =
      FieldTable{req("serverId", &T::serverId), req("sent", &T::sent),
                 req("received", &T::received), req("lossPct", &T::lossPct),
                 req("minMs", &T::minMs),       req("avgMs", &T::avgMs),
                 req("maxMs", &T::maxMs)};
};

template <>
struct Record<model::LoadTestScore> {
  using T = model::LoadTestScore;
  static constexpr std::string_view name = "LoadTestScore";
  static constexpr auto fields =
      FieldTable{req("serverId", &T::serverId), req("kind", &T::kind), req("score", &T::score),
                 req("unit", &T::unit),         req("detail", &T::detail), req("ms", &T::ms)};
};

template <>
struct Record<model::DbTestResult> {
  using T = model::DbTestResult;
  static constexpr std::string_view name = "DbTestResult";
  static constexpr auto fields =
      FieldTable{req("serverId", &T::serverId), req("engine", &T::engine),
                 req("queries", &T::queries),   req("qps", &T::qps),
                 req("avgMs", &T::avgMs),       req("detail", &T::detail)};
};

}  // namespace morvane::json
