#pragma once
// Patching: a server's last update scan with its pending updates, one update
// run, and the options of a run. The same JSON forms serve the store, command
// results and the "patch://status" event.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/fields.hpp"
#include "model/args_record.hpp"

namespace morvane::model {

struct PatchUpdate {
  std::string name;
  std::string current;  // empty where the package manager does not report it
  std::string candidate;
  bool security = false;
  friend bool operator==(const PatchUpdate&, const PatchUpdate&) = default;
};

struct PatchStatus {
  std::string serverId;
  std::string pm;
  std::vector<PatchUpdate> updates;
  bool rebootRequired = false;
  std::string scannedAt;
  std::optional<std::string> error;
  friend bool operator==(const PatchStatus&, const PatchStatus&) = default;
};

struct PatchApplyResult {
  std::string id;
  std::string serverId;
  std::string startedAt;
  std::string finishedAt;
  bool ok = false;
  bool dryRun = false;
  bool securityOnly = false;
  std::optional<std::int32_t> exitCode;
  std::string output;
  friend bool operator==(const PatchApplyResult&, const PatchApplyResult&) = default;
};

struct PatchApplyOpts {
  bool securityOnly = false;
  bool dryRun = false;
};

}  // namespace morvane::model

namespace morvane::json {
MV_ARGS_RECORD(PatchUpdate, req("name", &T::name), req("current", &T::current),
               req("candidate", &T::candidate), req("security", &T::security))
MV_ARGS_RECORD(PatchStatus, req("serverId", &T::serverId), req("pm", &T::pm),
               req("updates", &T::updates), req("rebootRequired", &T::rebootRequired),
               req("scannedAt", &T::scannedAt), opt("error", &T::error, Emit::skip_none))
MV_ARGS_RECORD(PatchApplyResult, req("id", &T::id), req("serverId", &T::serverId),
               req("startedAt", &T::startedAt), req("finishedAt", &T::finishedAt),
               req("ok", &T::ok), req("dryRun", &T::dryRun), req("securityOnly", &T::securityOnly),
               pos("exitCode", &T::exitCode, Emit::skip_none), req("output", &T::output))
MV_ARGS_RECORD(PatchApplyOpts, req("securityOnly", &T::securityOnly), req("dryRun", &T::dryRun))
}  // namespace morvane::json
