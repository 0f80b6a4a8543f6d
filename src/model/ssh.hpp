/*
 * Data records for SSH host keys, terminal sizes, bulk-run results and ended shells, with the
 * tables that give them their JSON form. They hold values only; connecting and checking keys
 * happen elsewhere.
 */
#pragma once
// SSH: a pinned host key, one server's share of a bulk run, the end of a
// shell, and the argument records of its commands.
#include <cstdint>
#include <optional>
#include <string>

#include "core/json/fields.hpp"

namespace morvane::model {

struct TermSize {
  std::uint16_t cols = 0, rows = 0;
};

struct KnownHost {
  std::string host;
  std::uint16_t port = 0;
  std::string algorithm;
  // A SHA-256 digest has 256 bits, and at 6 bits a character that takes 43 characters, so with the
  // 7-character prefix the text is 50 long.
  std::string fingerprint;  // "SHA256:" and 43 characters of unpadded Base64
  std::string addedAt;
};

struct BulkRunResult {
  std::string serverId;
  std::string serverName;
  // Empty when there is no exit code to report, which must not be confused with 0, the code of a
  // command that succeeded.
  std::optional<std::int32_t> exitCode;
  bool ok = false;
  std::string output;
  std::uint64_t ms = 0;
};

struct TerminalExitEvent {
  std::string sessionId;
};

}  // namespace morvane::model

namespace morvane::json {
template <>
struct Record<model::TermSize> {
  using T = model::TermSize;
  static constexpr std::string_view name = "TermSize";
  static constexpr auto fields = FieldTable{req("cols", &T::cols), req("rows", &T::rows)};
};
template <>
struct Record<model::KnownHost> {
  using T = model::KnownHost;
  static constexpr std::string_view name = "KnownHost";
  // addedAt is the one optional key, so an entry without it can still be read.
  static constexpr auto fields =
      FieldTable{req("host", &T::host), req("port", &T::port), req("algorithm", &T::algorithm),
                 req("fingerprint", &T::fingerprint), opt("addedAt", &T::addedAt)};
};
template <>
struct Record<model::BulkRunResult> {
  using T = model::BulkRunResult;
  static constexpr std::string_view name = "BulkRunResult";
  static constexpr auto fields =
      FieldTable{req("serverId", &T::serverId), req("serverName", &T::serverName),
                 req("exitCode", &T::exitCode), req("ok", &T::ok),
                 req("output", &T::output),     req("ms", &T::ms)};
};
template <>
struct Record<model::TerminalExitEvent> {
  using T = model::TerminalExitEvent;
  static constexpr std::string_view name = "TerminalExitEvent";
  static constexpr auto fields = FieldTable{req("sessionId", &T::sessionId)};
};
}  // namespace morvane::json
