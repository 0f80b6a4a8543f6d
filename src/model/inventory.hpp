#pragma once
// Records of the inventory: servers with their access methods and notes; the
// vault's credentials (model/credentials.hpp) and the integrations
// (model/integrations.hpp) are in headers of their own, included here, so that
// a unit that reads only those does not rebuild when a server changes. None
// of them holds a secret: a secret lives in the credential store under the id
// of its record.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/fields.hpp"
#include "core/result.hpp"
#include "model/args_record.hpp"
#include "model/credentials.hpp"
#include "model/integrations.hpp"

namespace morvane::json {
class Patch;
}

namespace morvane::model {

// One way into a server; `authId` names the vault credential that opens it.
struct AccessMethod {
  std::string protocol;  // "ssh", "rdp", "vnc" or "docker"
  std::uint16_t port = 0;
  std::optional<std::string> authId;
  std::optional<std::string> container;  // docker entries only
  friend bool operator==(const AccessMethod&, const AccessMethod&) = default;
};

// A dated note; the interface makes its id and times, the core keeps them.
struct ServerNote {
  std::string id;
  std::string text;
  std::string addedAt;
  std::string updatedAt;
  friend bool operator==(const ServerNote&, const ServerNote&) = default;
};

struct Server {
  std::string id;
  std::string name;
  std::string host;
  std::vector<std::string> tags;
  std::optional<std::string> group;
  std::string os;
  std::string source;
  bool isSandbox = false;
  std::vector<AccessMethod> access;
  std::string metricSource;
  std::uint32_t pollIntervalSec = 0;
  std::string status;
  std::optional<std::string> cloudProvider;
  std::optional<std::string> instanceType;
  std::optional<std::uint32_t> patchIntervalHours;
  std::optional<std::string> sourceIntegrationId;
  std::optional<std::uint32_t> sourceVmid;
  std::optional<std::string> sourceNode;
  std::optional<std::string> jumpServerId;
  bool fromQuorvel = false;  // supplied by a team host's snapshot
  std::optional<std::string> dbEngine;
  std::vector<ServerNote> notes;
  friend bool operator==(const Server&, const Server&) = default;
};

// The stored server with the change's top-level members laid over it, read
// back as a record; the reader's text when that fails. A change that is not
// an object changes nothing. "id" and "fromQuorvel" are never taken from a
// change: a copied id would make two records one, and the team mark would
// take the server out of its administrator's hands.
Result<Server> apply_server_patch(const Server& server, json::Patch change);

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::AccessMethod> {
  using T = model::AccessMethod;
  static constexpr std::string_view name = "AccessMethod";
  static constexpr auto fields =
      FieldTable{req("protocol", &T::protocol), req("port", &T::port), pos("authId", &T::authId),
                 opt("container", &T::container, Emit::skip_none)};
};
template <>
struct Record<model::ServerNote> {
  using T = model::ServerNote;
  static constexpr std::string_view name = "ServerNote";
  static constexpr auto fields =
      FieldTable{req("id", &T::id), req("text", &T::text), opt("addedAt", &T::addedAt),
                 req("updatedAt", &T::updatedAt)};
};
template <>
struct Record<model::Server> {
  using T = model::Server;
  static constexpr std::string_view name = "Server";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),
                 req("name", &T::name),
                 req("host", &T::host),
                 req("tags", &T::tags),
                 pos("group", &T::group),
                 req("os", &T::os),
                 req("source", &T::source),
                 req("isSandbox", &T::isSandbox),
                 req("access", &T::access),
                 req("metricSource", &T::metricSource),
                 req("pollIntervalSec", &T::pollIntervalSec),
                 req("status", &T::status),
                 opt("cloudProvider", &T::cloudProvider, Emit::skip_none),
                 opt("instanceType", &T::instanceType, Emit::skip_none),
                 opt("patchIntervalHours", &T::patchIntervalHours, Emit::skip_none),
                 opt("sourceIntegrationId", &T::sourceIntegrationId, Emit::skip_none),
                 opt("sourceVmid", &T::sourceVmid, Emit::skip_none),
                 opt("sourceNode", &T::sourceNode, Emit::skip_none),
                 opt("jumpServerId", &T::jumpServerId, Emit::skip_none),
                 opt("fromQuorvel", &T::fromQuorvel, Emit::skip_empty),
                 opt("dbEngine", &T::dbEngine, Emit::skip_none),
                 opt("notes", &T::notes, Emit::skip_empty)};
};
}  // namespace morvane::json

// Argument records of the commands, read from the interface in their object
// or positional form.
namespace morvane::model {

// A new server as the interface describes it; `add_server` adds the id, the
// status, the team mark and the notes.
struct ServerInput {
  std::string name, host;
  std::vector<std::string> tags;
  std::optional<std::string> group;
  std::string os, source;
  bool isSandbox = false;
  std::vector<AccessMethod> access;
  std::string metricSource;
  std::uint32_t pollIntervalSec = 0;
  std::optional<std::string> cloudProvider, instanceType;
  std::optional<std::uint32_t> patchIntervalHours;
  std::optional<std::string> sourceIntegrationId;
  std::optional<std::uint32_t> sourceVmid;
  std::optional<std::string> sourceNode, jumpServerId, dbEngine;
};

}  // namespace morvane::model

namespace morvane::json {
MV_ARGS_RECORD(ServerInput, req("name", &T::name), req("host", &T::host), opt("tags", &T::tags),
               opt("group", &T::group), req("os", &T::os), req("source", &T::source),
               opt("isSandbox", &T::isSandbox), opt("access", &T::access),
               req("metricSource", &T::metricSource), req("pollIntervalSec", &T::pollIntervalSec),
               opt("cloudProvider", &T::cloudProvider), opt("instanceType", &T::instanceType),
               opt("patchIntervalHours", &T::patchIntervalHours),
               opt("sourceIntegrationId", &T::sourceIntegrationId), opt("sourceVmid", &T::sourceVmid),
               opt("sourceNode", &T::sourceNode), opt("jumpServerId", &T::jumpServerId),
               opt("dbEngine", &T::dbEngine))
}  // namespace morvane::json
