#pragma once
// Records of the inventory: servers with their access methods and notes, the
// vault's credentials and the integrations. None of them holds a secret: a
// secret lives in the credential store under the id of its record.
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
#include "model/known_texts.hpp"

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

// What a credential's kind means. The five the vault offers; a credential of
// any other kind is kept and listed, and nothing reads its secret.
enum class CredentialKind { ssh_key, password, cf_token, api_key, cloud_cred, other };
MV_KNOWN_TEXTS(CredentialKind, parse_credential_kind, credential_kind_name, "ssh-key", "password",
               "cf-token", "api-key", "cloud-cred")

// A vault credential; its secret is the credential-store entry named by `id`.
struct Authentication {
  std::string id;
  std::string name;
  std::string kind;  // read through credential_kind_of
  std::string hint;
  std::string addedAt;
  bool fromQuorvel = false;
  friend bool operator==(const Authentication&, const Authentication&) = default;
};

inline CredentialKind credential_kind_of(const Authentication& auth) {
  return parse_credential_kind(auth.kind);
}

// The kinds of the built-in catalogue, in its order. An integration of any
// other kind is kept as it was stored.
enum class IntegrationKind { pve, vmware, docker, gdrive, mail, ai, sandbox, other };
MV_KNOWN_TEXTS(IntegrationKind, parse_integration_kind, integration_kind_name, "pve", "vmware",
               "docker", "gdrive", "mail", "ai", "sandbox")

// Only "connected" makes an integration usable; every other text means it is not.
enum class IntegrationStatus { connected, disconnected, other };
MV_KNOWN_TEXTS(IntegrationStatus, parse_integration_status, integration_status_name, "connected",
               "disconnected")

struct Integration {
  std::string id;
  std::string kind;    // read through integration_kind_of
  std::string name;
  std::string status;  // read through integration_status_of
  std::string detail;
  std::map<std::string, std::string> config;  // settings without secrets
  friend bool operator==(const Integration&, const Integration&) = default;
};

inline IntegrationKind integration_kind_of(const Integration& i) {
  return parse_integration_kind(i.kind);
}
inline IntegrationStatus integration_status_of(const Integration& i) {
  return parse_integration_status(i.status);
}
inline bool is_connected(const Integration& i) {
  return integration_status_of(i) == IntegrationStatus::connected;
}

// The seven built-in integrations of a fresh store, in their fixed order.
std::vector<Integration> builtin_integration_catalog();

// The stored server with the change's top-level members laid over it, read
// back as a record; the reader's text when that fails. A change that is not
// an object changes nothing. "id" and "fromQuorvel" are never taken from a
// change: a copied id would make two records one, and the team mark would
// take the server out of its administrator's hands.
Result<Server> apply_server_patch(const Server& server, json::Patch change);

// The sentence for a provider's refusal: the key is replaced by "[redacted]"
// first, then the text is cut to 512 characters, so no part of the key
// survives the cut.
std::string provider_error_text(std::string_view message, std::string_view apiKey);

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
template <>
struct Record<model::Authentication> {
  using T = model::Authentication;
  static constexpr std::string_view name = "Authentication";
  static constexpr auto fields = FieldTable{
      req("id", &T::id),           req("name", &T::name),
      req("kind", &T::kind),       req("hint", &T::hint),
      opt("addedAt", &T::addedAt), opt("fromQuorvel", &T::fromQuorvel, Emit::skip_empty)};
};
template <>
struct Record<model::Integration> {
  using T = model::Integration;
  static constexpr std::string_view name = "Integration";
  static constexpr auto fields =
      FieldTable{req("id", &T::id),         req("kind", &T::kind),     req("name", &T::name),
                 req("status", &T::status), req("detail", &T::detail), opt("config", &T::config)};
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
// The only record that carries a secret, and only inward: it has no writer.
struct AuthInput {
  std::string name, kind, hint, secret;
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
MV_ARGS_RECORD(AuthInput, req("name", &T::name), req("kind", &T::kind), req("hint", &T::hint),
               req("secret", &T::secret))
}  // namespace morvane::json
