#pragma once
// A zone's domain registration data as last looked up through RDAP. The same
// JSON form serves the store, command results and event payloads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"

namespace morvane::model {

struct DomainExpiry {
  std::string domain;
  std::string zoneId;
  std::string checkedAt;
  std::optional<std::string> expiresOn;
  std::optional<std::int64_t> daysLeft;
  std::optional<std::string> registrar;
  std::vector<std::string> statuses;
  std::optional<std::string> error;
  std::optional<std::string> registeredOn;
  std::optional<std::uint32_t> notifiedThreshold;
  friend bool operator==(const DomainExpiry&, const DomainExpiry&) = default;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::DomainExpiry> {
  using T = model::DomainExpiry;
  static constexpr std::string_view name = "DomainExpiry";
  static constexpr auto fields = FieldTable{
      req("domain", &T::domain),
      req("zoneId", &T::zoneId),
      req("checkedAt", &T::checkedAt),
      opt("expiresOn", &T::expiresOn, Emit::skip_none),
      opt("daysLeft", &T::daysLeft, Emit::skip_none),
      opt("registrar", &T::registrar, Emit::skip_none),
      opt("statuses", &T::statuses),
      opt("error", &T::error, Emit::skip_none),
      opt("registeredOn", &T::registeredOn, Emit::skip_none),
      opt("notifiedThreshold", &T::notifiedThreshold, Emit::skip_none)};
};
}  // namespace morvane::json
