#pragma once
// Records of the team host settings and of this installation's membership.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"
#include "model/accounts.hpp"

namespace morvane::model {

struct QuorvelConfig {
  bool enabled = false;
  std::uint16_t port = 8443;
  std::string advertiseHost;
  std::string certPem;
  std::string certFingerprint;
  friend bool operator==(const QuorvelConfig&, const QuorvelConfig&) = default;
};

// An invitation this installation's team host issued for one local user.
struct Invite {
  std::string code;
  std::string userId;
  std::string addedAt;
  std::string expiresAt;
  std::optional<std::string> usedAt;
  std::optional<std::string> usedByDevice;
  friend bool operator==(const Invite&, const Invite&) = default;
};

// A member device enrolled with this installation's team host. Only a hash of
// its token is kept.
struct MemberDevice {
  std::string id;
  std::string userId;
  std::string name;
  std::string enrolledAt;
  std::optional<std::string> lastSeenAt;
  std::string tokenHash;
  bool revoked = false;
  friend bool operator==(const MemberDevice&, const MemberDevice&) = default;
};

// The default record means: not a member of any team host.
struct MemberEnrollment {
  std::string host;
  bool offlineFile = false;
  std::uint16_t port = 0;
  std::string certFingerprint;
  std::string username;
  std::string ownerUserId;
  std::string deviceId;
  std::string snapshotVersion;
  std::optional<std::string> lastSyncAt;
  std::string accessLevel;
  std::vector<TeamFeature> features;
  std::string snapshotExpiresAt;
  std::string logsCursor;
  // Set when the host answered that this device is no longer a member: the
  // host's address and when, so the Team page can say so after everything
  // it supplied has gone. Every other field is then empty.
  std::string revokedHost;
  std::optional<std::string> revokedAt;
  friend bool operator==(const MemberEnrollment&, const MemberEnrollment&) = default;
};

// What the administrator's team host card reads: the settings, whether a host
// runs in this process, and every device, invitation and grant as stored.
struct QuorvelStatus {
  bool enabled = false;
  bool running = false;
  std::uint16_t port = 0;
  std::string advertiseHost;
  std::string certFingerprint;
  std::vector<MemberDevice> devices;
  std::vector<Invite> invites;
  std::vector<UserAccess> access;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::QuorvelConfig> {
  using T = model::QuorvelConfig;
  static constexpr std::string_view name = "QuorvelConfig";
  static constexpr auto fields =
      FieldTable{opt("enabled", &T::enabled), opt("port", &T::port),
                 opt("advertiseHost", &T::advertiseHost), opt("certPem", &T::certPem),
                 opt("certFingerprint", &T::certFingerprint)};
};
template <>
struct Record<model::Invite> {
  using T = model::Invite;
  static constexpr std::string_view name = "Invite";
  static constexpr auto fields =
      FieldTable{req("code", &T::code),           req("userId", &T::userId),
                 opt("addedAt", &T::addedAt),     req("expiresAt", &T::expiresAt),
                 opt("usedAt", &T::usedAt),       opt("usedByDevice", &T::usedByDevice)};
};
template <>
struct Record<model::MemberDevice> {
  using T = model::MemberDevice;
  static constexpr std::string_view name = "MemberDevice";
  static constexpr auto fields = FieldTable{
      req("id", &T::id),                 req("userId", &T::userId),
      req("name", &T::name),             req("enrolledAt", &T::enrolledAt),
      opt("lastSeenAt", &T::lastSeenAt), req("tokenHash", &T::tokenHash),
      opt("revoked", &T::revoked)};
};
template <>
struct Record<model::MemberEnrollment> {
  using T = model::MemberEnrollment;
  static constexpr std::string_view name = "MemberEnrollment";
  static constexpr auto fields = FieldTable{
      opt("host", &T::host),
      opt("offlineFile", &T::offlineFile),
      opt("port", &T::port),
      opt("certFingerprint", &T::certFingerprint),
      opt("username", &T::username),
      opt("ownerUserId", &T::ownerUserId),
      opt("deviceId", &T::deviceId),
      opt("snapshotVersion", &T::snapshotVersion),
      opt("lastSyncAt", &T::lastSyncAt),
      opt("accessLevel", &T::accessLevel),
      opt("features", &T::features),
      opt("snapshotExpiresAt", &T::snapshotExpiresAt),
      opt("logsCursor", &T::logsCursor),
      opt("revokedHost", &T::revokedHost, Emit::skip_empty),
      opt("revokedAt", &T::revokedAt, Emit::skip_none)};
};
template <>
struct Record<model::QuorvelStatus> {
  using T = model::QuorvelStatus;
  static constexpr std::string_view name = "QuorvelStatus";
  static constexpr auto fields = FieldTable{
      req("enabled", &T::enabled),   req("running", &T::running),
      req("port", &T::port),         req("advertiseHost", &T::advertiseHost),
      req("certFingerprint", &T::certFingerprint), req("devices", &T::devices),
      req("invites", &T::invites),   req("access", &T::access)};
};
}  // namespace morvane::json
