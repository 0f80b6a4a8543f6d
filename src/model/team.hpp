#pragma once
// Records of the team host settings and of this installation's membership.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/record.hpp"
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
  friend bool operator==(const MemberEnrollment&, const MemberEnrollment&) = default;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::QuorvelConfig> {
  using T = model::QuorvelConfig;
  static constexpr std::string_view name = "QuorvelConfig";
  static constexpr auto fields =
      std::tuple{opt("enabled", &T::enabled), opt("port", &T::port),
                 opt("advertiseHost", &T::advertiseHost), opt("certPem", &T::certPem),
                 opt("certFingerprint", &T::certFingerprint)};
};
template <>
struct Record<model::MemberEnrollment> {
  using T = model::MemberEnrollment;
  static constexpr std::string_view name = "MemberEnrollment";
  static constexpr auto fields = std::tuple{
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
      opt("logsCursor", &T::logsCursor)};
};
}  // namespace morvane::json
