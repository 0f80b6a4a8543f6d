#pragma once
// What the export and the restore share inside backup/: the counts they
// report, the payload they seal and the names they give files.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "backup/backup.hpp"
#include "store/store.hpp"

namespace morvane::backup {

std::string_view mode_name(BackupMode mode);

struct Counts {
  std::uint32_t servers, auths, integrations, users, schedules;
};
Counts counts_of(const store::Store& s);
BackupItemCounts items_of(const Counts& c, std::uint32_t secrets);

// The pin file's text, when there is one and it is text.
std::optional<std::string> read_known_hosts(state::AppState& app);

void wipe_secrets(std::map<std::string, std::string>& secrets);
// The payload's JSON text; wipes the secrets.
std::string payload_text(json::Value store, std::map<std::string, std::string> secrets,
                         std::optional<std::string> known_hosts);

// "%Y%m%d-%H%M%S" in UTC.
std::string time_stamp(SysTime at);

}  // namespace morvane::backup
