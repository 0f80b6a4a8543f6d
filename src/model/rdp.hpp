#pragma once
// RDP: a trusted server certificate and a pending trust request.
#include <cstdint>
#include <string>

#include "core/json/fields.hpp"

namespace morvane::model {

struct RdpKnownHost {
  std::string host;  // as configured on the server, byte for byte
  std::uint16_t port = 0;
  std::string fingerprint;  // "SHA256:" and 43 characters of unpadded Base64
  std::string addedAt;
};

struct PendingRdpCertificate {
  std::string host;
  std::uint16_t port = 0;
  std::string fingerprint;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::RdpKnownHost> {
  using T = model::RdpKnownHost;
  static constexpr std::string_view name = "RdpKnownHost";
  static constexpr auto fields = FieldTable{req("host", &T::host), req("port", &T::port),
                                            req("fingerprint", &T::fingerprint),
                                            req("addedAt", &T::addedAt)};
};
template <>
struct Record<model::PendingRdpCertificate> {
  using T = model::PendingRdpCertificate;
  static constexpr std::string_view name = "PendingRdpCertificate";
  static constexpr auto fields = FieldTable{req("host", &T::host), req("port", &T::port),
                                            req("fingerprint", &T::fingerprint)};
};
}  // namespace morvane::json
