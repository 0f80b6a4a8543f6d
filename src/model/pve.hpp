/*
 * Plain data records for Proxmox VE nodes, guests, storage and power tasks, each with a table that
 * binds its members to JSON keys. The structs carry no logic: the code that fills them decides the
 * values, and the tables decide the key names and whether an empty member is written as null or
 * left out. An overview nests the node, guest, storage and task records, so a change to one of
 * those tables also changes the overview's JSON.
 */
#pragma once
// Records of tracked Proxmox VE tasks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"
#include "model/discovery.hpp"

namespace morvane::model {

// The texts in EnumNames below stand in this same order, so a new action has to go into both lists
// at the same place.
enum class PvePowerAction { start, shutdown, reboot };
enum class PveTaskState { accepted, running, succeeded, failed, unknown };

struct PveTask {
  std::string id;
  std::string serverId;
  std::string integrationId;
  std::string upid;
  std::string node;
  std::uint32_t vmid = 0;
  // Value-initialised, so a task whose action was never set reads as start, the enumerator with
  // value 0.
  PvePowerAction action{};
  // Reads as accepted, not unknown, until another state is stored.
  PveTaskState state{};
  std::optional<std::string> message;
  std::string updatedAt;
};

// Holds the task as a member, so in JSON it sits under its own "task" key beside the two extra
// fields. PveOverview lists plain PveTask values, which keeps the owner and target identity out of
// the overview.
struct TrackedPveTask {
  PveTask task;
  std::string ownerUserId;
  std::string targetIdentity;
};

// The overview's records: absent figures are written as null.
struct PveNodeSummary {
  std::string node;
  std::string status;
  // Empty means there is no figure, which a plain 0 could not tell from an idle node.
  std::optional<double> cpu;
  std::optional<std::uint64_t> memoryUsed, memoryTotal;
};

struct PveGuestRow {
  // A guest can be listed without a server id, whereas PveTask and PveVmInfo require one.
  std::optional<std::string> serverId;
  std::uint32_t vmid = 0;
  std::string node;
  std::string type;
  std::string name;
  std::string status;
  std::optional<double> cpu;
  std::optional<std::uint32_t> cpuCores;
  std::optional<std::uint64_t> memoryUsed, memoryTotal, diskUsed, diskTotal, uptimeSeconds;
};

struct PveStorageSummary {
  std::string node;
  std::string storage;
  std::string type;
  std::string content;
  std::string status;
  std::optional<std::uint64_t> used, total, available;
};

struct PveOverview {
  std::string integrationId;
  std::string capturedAt;
  std::vector<PveNodeSummary> nodes;
  std::vector<PveGuestRow> guests;
  std::vector<PveStorageSummary> storage;
  std::vector<PveTask> tasks;
};

// Has no optional members, unlike a guest row, so a figure that was not filled in reads as 0.
struct PveVmInfo {
  std::string serverId;
  std::string node;
  std::uint32_t vmid = 0;
  std::string status;
  std::uint32_t maxCpu = 0;
  // A double keeps fractions: half a gigabyte is 0.5 here, where an integer would hold 0.
  double maxMemGb = 0;
  double maxDiskGb = 0;
  std::uint64_t uptimeSec = 0;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct EnumNames<model::PvePowerAction> {
  static constexpr std::array<std::string_view, 3> names{"start", "shutdown", "reboot"};
};
template <>
struct EnumNames<model::PveTaskState> {
  // The array size is fixed at five: a sixth text without a larger size does not compile, while a
  // missing one would leave an empty name at the end.
  static constexpr std::array<std::string_view, 5> names{"accepted", "running", "succeeded",
                                                         "failed", "unknown"};
};
template <>
struct Record<model::PveTask> {
  using T = model::PveTask;
  static constexpr std::string_view name = "PveTask";
  // An empty message is left out rather than written as null, so a task without one has nine keys
  // instead of ten.
  static constexpr auto fields = FieldTable{
      req("id", &T::id),       req("serverId", &T::serverId), req("integrationId", &T::integrationId),
      req("upid", &T::upid),   req("node", &T::node),         req("vmid", &T::vmid),
      req("action", &T::action), req("state", &T::state),
      opt("message", &T::message, Emit::skip_none), req("updatedAt", &T::updatedAt)};
};
template <>
struct Record<model::TrackedPveTask> {
  using T = model::TrackedPveTask;
  static constexpr std::string_view name = "TrackedPveTask";
  static constexpr auto fields = FieldTable{req("task", &T::task), req("ownerUserId", &T::ownerUserId),
                                            req("targetIdentity", &T::targetIdentity)};
};
template <>
struct Record<model::PveNodeSummary> {
  using T = model::PveNodeSummary;
  static constexpr std::string_view name = "PveNodeSummary";
  static constexpr auto fields =
      FieldTable{req("node", &T::node), req("status", &T::status), opt("cpu", &T::cpu),
                 opt("memoryUsed", &T::memoryUsed), opt("memoryTotal", &T::memoryTotal)};
};
template <>
struct Record<model::PveGuestRow> {
  using T = model::PveGuestRow;
  static constexpr std::string_view name = "PveGuestRow";
  // No entry uses Emit::skip_none, so a row has the same 13 keys however little is known about the
  // guest.
  static constexpr auto fields = FieldTable{
      opt("serverId", &T::serverId), req("vmid", &T::vmid), req("node", &T::node),
      req("type", &T::type), req("name", &T::name), req("status", &T::status), opt("cpu", &T::cpu),
      opt("cpuCores", &T::cpuCores), opt("memoryUsed", &T::memoryUsed),
      opt("memoryTotal", &T::memoryTotal), opt("diskUsed", &T::diskUsed),
      opt("diskTotal", &T::diskTotal), opt("uptimeSeconds", &T::uptimeSeconds)};
};
template <>
struct Record<model::PveStorageSummary> {
  using T = model::PveStorageSummary;
  static constexpr std::string_view name = "PveStorageSummary";
  static constexpr auto fields = FieldTable{
      req("node", &T::node),     req("storage", &T::storage), req("type", &T::type),
      req("content", &T::content), req("status", &T::status), opt("used", &T::used),
      opt("total", &T::total),   opt("available", &T::available)};
};
template <>
struct Record<model::PveOverview> {
  using T = model::PveOverview;
  static constexpr std::string_view name = "PveOverview";
  // The lists are required, so an overview with no storage, for example, still carries an empty
  // list for it.
  static constexpr auto fields = FieldTable{
      req("integrationId", &T::integrationId), req("capturedAt", &T::capturedAt),
      req("nodes", &T::nodes), req("guests", &T::guests), req("storage", &T::storage),
      req("tasks", &T::tasks)};
};
template <>
struct Record<model::PveVmInfo> {
  using T = model::PveVmInfo;
  static constexpr std::string_view name = "PveVmInfo";
  static constexpr auto fields = FieldTable{
      req("serverId", &T::serverId), req("node", &T::node),   req("vmid", &T::vmid),
      req("status", &T::status),     req("maxCpu", &T::maxCpu), req("maxMemGb", &T::maxMemGb),
      req("maxDiskGb", &T::maxDiskGb), req("uptimeSec", &T::uptimeSec)};
};
}  // namespace morvane::json
