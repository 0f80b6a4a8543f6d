#pragma once
// The support record of the store and the tickets filed with the maker's
// web service.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"
#include "model/args_record.hpp"

namespace morvane::model {

struct Ticket {
  std::string id;
  std::string subject;
  std::string body;
  std::string category;
  std::string addedAt;
  std::string status;  // "queued" until the service accepts it, then "sent"
  std::optional<std::string> remoteId;
  std::optional<std::string> reply;
  std::optional<std::string> lastError;
  friend bool operator==(const Ticket&, const Ticket&) = default;
};

struct SupportState {
  std::vector<Ticket> tickets;  // in filing order
  friend bool operator==(const SupportState&, const SupportState&) = default;
};

struct SupportSummary {
  std::vector<Ticket> tickets;  // newest first
};

// A minted remote-support token as the store keeps it; its secret lives only
// in the credential store, the listener's memory and the token text.
struct SupportToken {
  std::string id;
  std::string label;
  std::optional<std::string> targetServerId;
  std::string host;
  std::uint16_t port = 0;
  std::string addedAt;
  std::string expiresAt;
  std::optional<std::string> usedAt;
  std::string status;  // "waiting", "active", "ended" or "expired"
  friend bool operator==(const SupportToken&, const SupportToken&) = default;
};

// What a token text carries.
struct TokenBundle {
  std::string host;
  std::uint16_t port = 0;
  std::string secret;
  std::string label;
  std::string cert_fingerprint;
};

struct MintedSupportToken {
  std::string token;
  std::string expiresAt;
};

struct SupportSessionOpened {
  std::string sessionId;
  std::string tokenLabel;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::Ticket> {
  using T = model::Ticket;
  static constexpr std::string_view name = "Ticket";
  // addedAt may be left out of an object, but an array needs its place.
  static constexpr auto fields = FieldTable{
      req("id", &T::id),           req("subject", &T::subject),   req("body", &T::body),
      req("category", &T::category), pos("addedAt", &T::addedAt), req("status", &T::status),
      opt("remoteId", &T::remoteId), opt("reply", &T::reply),     opt("lastError", &T::lastError)};
};
template <>
struct Record<model::SupportState> {
  using T = model::SupportState;
  static constexpr std::string_view name = "SupportState";
  static constexpr auto fields = FieldTable{opt("tickets", &T::tickets)};
};
template <>
struct Record<model::SupportToken> {
  using T = model::SupportToken;
  static constexpr std::string_view name = "SupportToken";
  static constexpr auto fields = FieldTable{
      req("id", &T::id),           req("label", &T::label),       opt("targetServerId", &T::targetServerId),
      req("host", &T::host),       req("port", &T::port),         pos("addedAt", &T::addedAt),
      req("expiresAt", &T::expiresAt), opt("usedAt", &T::usedAt), req("status", &T::status)};
};
template <>
struct Record<model::TokenBundle> {
  using T = model::TokenBundle;
  static constexpr std::string_view name = "TokenBundle";
  static constexpr auto fields =
      FieldTable{req("host", &T::host), req("port", &T::port), req("secret", &T::secret),
                 req("label", &T::label), req("cert_fingerprint", &T::cert_fingerprint)};
};
template <>
struct Record<model::MintedSupportToken> {
  using T = model::MintedSupportToken;
  static constexpr std::string_view name = "MintedSupportToken";
  static constexpr auto fields = FieldTable{req("token", &T::token), req("expiresAt", &T::expiresAt)};
};
template <>
struct Record<model::SupportSessionOpened> {
  using T = model::SupportSessionOpened;
  static constexpr std::string_view name = "SupportSessionOpened";
  static constexpr auto fields =
      FieldTable{req("sessionId", &T::sessionId), req("tokenLabel", &T::tokenLabel)};
};
template <>
struct Record<model::SupportSummary> {
  using T = model::SupportSummary;
  static constexpr std::string_view name = "SupportSummary";
  static constexpr auto fields = FieldTable{req("tickets", &T::tickets)};
};
}  // namespace morvane::json

// Argument records of the commands, read from the interface in their object
// or positional form.
namespace morvane::model {

struct MintSupportTokenInput {
  std::string label;
  std::optional<std::string> targetServerId;
  std::string host;
  std::optional<std::uint16_t> port;
  std::optional<std::uint32_t> ttlMin;
};

}  // namespace morvane::model

namespace morvane::json {
MV_ARGS_RECORD(MintSupportTokenInput, req("label", &T::label),
               opt("targetServerId", &T::targetServerId), req("host", &T::host),
               opt("port", &T::port), opt("ttlMin", &T::ttlMin))
}  // namespace morvane::json
