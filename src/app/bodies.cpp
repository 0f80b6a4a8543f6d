/*
 * Answers the ft_ commands with fixed JSON text or a refusal, and reads a picked text file into a
 * JSON string. The two attach commands go through the sign-in, permission and session checks
 * before their closing refusal, so an earlier failure is reported first. Both note the workspace
 * generation at the start and compare it, with the signed-in account, after the checks. Closing
 * takes the server's file window out first and its sftp session second.
 */
#include "app/bodies.hpp"

#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/json/writer.hpp"
#include "core/path_check.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "sftp/sftp.hpp"

namespace morvane::app {

namespace {
constexpr std::string_view kEnded = "The file session ended.";

// A change of account or a closing of all file windows while the command
// waited ends it.
Status still_same_session(state::AppState& app, std::uint64_t generation, const std::string& account) {
  if (sftp::file_workspace_generation(app) != generation) return fail(std::string(kEnded));
  auto signed_in = *app.signed_in_user.lock();
  if (!signed_in || *signed_in != account) return fail(std::string(kEnded));
  return {};
}
}  // namespace

Reply ft_supported(Ctx&) { return std::string("false"); }
Reply ft_detach(Ctx&) { return std::string("null"); }
Reply ft_layout(Ctx&, double, double, double, double) { return std::string("null"); }
Reply ft_theme(Ctx&, std::string, bool, bool) { return std::string("null"); }

Reply ft_attach(Ctx& c, double, double, double, double) {
  // Read before the account, so a change of generation during the lookup is noticed by the
  // comparison below.
  auto generation = sftp::file_workspace_generation(c.app);
  auto account = MV_TRY(accounts::require_session_account(c.app));
  if (!model::is_admin(account)) return fail("administrator permission required");
  MV_CHECK(still_same_session(c.app, generation, account.id));
  return fail("File Tirrel is macOS-only in this release.");
}

Reply ft_server_attach(Ctx& c, std::string server_id, std::string, double, double, double, double) {
  auto generation = sftp::file_workspace_generation(c.app);
  auto account = MV_TRY(accounts::require_session_account(c.app));
  json::Value args = json::Value::object();
  // The permission is asked for as sftp_open with this server, so attaching is bound by the rule
  // of that command.
  args.set("serverId", server_id);
  MV_CHECK(authorize_invoke(c.app, "sftp_open", args));
  std::string account_id = account.id;
  MV_CHECK(still_same_session(c.app, generation, account_id));
  if (!sftp::file_window_token(c.app, server_id, account_id)) return fail("File context is unavailable");
  return fail("Native server files are macOS-only in this release.");
}

Reply ft_server_close(Ctx& c, std::string server_id) {
  (void)sftp::take_file_window(c.app, server_id);
  // Kept in a local until the function returns, so whatever the result owns is released only after
  // take_session is done.
  auto released = state::take_session(c.app, state::SessionKind::sftp, server_id);
  return std::string("null");
}

Reply read_picked_text_file(Ctx&, std::string path) {
  constexpr std::uint64_t kLimit = 262144;
  MV_CHECK(check_path_text(path));
  auto bytes = platform::read_regular_file(path, kLimit);
  if (!bytes) {
    using Kind = platform::RegularReadError::Kind;
    switch (bytes.error().kind) {
      case Kind::too_large:
        // Whole kilobytes, rounded down: 300000 bytes are shown as 292.
        return fail(fmt::format("that file is {} KB — an SSH key is a few KB, so this is probably not one",
                                bytes.error().size / 1024));
      case Kind::not_regular:
        return fail(path + ": not a regular file");
      case Kind::os:
        return fail(path + ": " + bytes.error().text);
    }
  }
  // Tested before the quoting below, since JSON text has to be valid UTF-8.
  if (!is_valid_utf8(*bytes)) return fail("that file is not text — an SSH key is.");
  std::string out;
  json::escape_string(out, *bytes);
  return out;
}

}  // namespace morvane::app
