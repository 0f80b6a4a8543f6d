#pragma once
// The offline team file: a member snapshot sealed under a key derived from a
// passphrase, for members who cannot reach a team host, and its import.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json/fields.hpp"
#include "core/json/value.hpp"
#include "core/result.hpp"
#include "state/app_state.hpp"

namespace morvane::teamnet {

inline constexpr std::string_view kTeamFileMagic = "MVTEAM01";
inline constexpr std::size_t kTeamFileMaxBytes = 8'388'608;

// What an export answers: where the file went, how many servers it carries and
// when it stops opening.
struct TeamFileExport {
  std::string path;
  std::uint64_t servers = 0;
  std::string expiresAt;
};

// "MVTEAM01", a fresh 16-byte salt and the document sealed under the key the
// passphrase and salt give; or the sentence.
Result<std::string> protect_team_file(std::string_view passphrase, std::string_view document);
// The document inside a team file's bytes, or the sentence.
Result<std::string> open_team_file(std::string_view passphrase, std::string_view file);

Result<std::string> cmd_export_team_file(state::AppState& app, std::string user_id, std::string path,
                                         std::string passphrase);
Result<std::string> cmd_import_team_file(state::AppState& app, std::string path, std::string passphrase);

}  // namespace morvane::teamnet

namespace morvane::json {
template <>
struct Record<teamnet::TeamFileExport> {
  using T = teamnet::TeamFileExport;
  static constexpr std::string_view name = "TeamFileExport";
  static constexpr auto fields =
      FieldTable{req("path", &T::path), req("servers", &T::servers), req("expiresAt", &T::expiresAt)};
};
}  // namespace morvane::json
