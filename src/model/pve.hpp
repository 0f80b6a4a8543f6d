#pragma once
// Records of tracked Proxmox VE tasks.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/record.hpp"

namespace morvane::model {

enum class PvePowerAction { start, shutdown, reboot };
enum class PveTaskState { accepted, running, succeeded, failed, unknown };

struct PveTask {
  std::string id;
  std::string serverId;
  std::string integrationId;
  std::string upid;
  std::string node;
  std::uint32_t vmid = 0;
  PvePowerAction action{};
  PveTaskState state{};
  std::optional<std::string> message;
  std::string updatedAt;
};

struct TrackedPveTask {
  PveTask task;
  std::string ownerUserId;
  std::string targetIdentity;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct EnumNames<model::PvePowerAction> {
  static constexpr std::array<std::string_view, 3> names{"start", "shutdown", "reboot"};
};
template <>
struct EnumNames<model::PveTaskState> {
  static constexpr std::array<std::string_view, 5> names{"accepted", "running", "succeeded",
                                                         "failed", "unknown"};
};
template <>
struct Record<model::PveTask> {
  using T = model::PveTask;
  static constexpr std::string_view name = "PveTask";
  static constexpr auto fields = std::tuple{
      req("id", &T::id),       req("serverId", &T::serverId), req("integrationId", &T::integrationId),
      req("upid", &T::upid),   req("node", &T::node),         req("vmid", &T::vmid),
      req("action", &T::action), req("state", &T::state),
      opt("message", &T::message, Emit::skip_none), req("updatedAt", &T::updatedAt)};
};
template <>
struct Record<model::TrackedPveTask> {
  using T = model::TrackedPveTask;
  static constexpr std::string_view name = "TrackedPveTask";
  static constexpr auto fields = std::tuple{req("task", &T::task), req("ownerUserId", &T::ownerUserId),
                                            req("targetIdentity", &T::targetIdentity)};
};
}  // namespace morvane::json
