// A file dropped on a terminal, written to the home folder over an SFTP
// channel of the terminal's own connection. The connection's thread moves
// the upload's bytes between its turns at the shell, so the terminal keeps
// streaming while the file goes out.
#include <algorithm>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "sftp/client.hpp"
#include "sftp/sftp.hpp"

namespace morvane::sftp {

namespace {

std::string base_name(std::string_view name) {
  auto at = name.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? name : name.substr(at + 1));
}

}  // namespace

Result<std::string> cmd_upload_to_cwd(state::AppState& app, std::string session_id,
                                      std::string file_name, std::vector<std::uint8_t> bytes) {
  auto connection = ssh::terminal_connection(app, session_id);
  if (!connection) return fail("terminal session not found");
  const std::string name = base_name(file_name);
  if (name.empty() || name == "." || name == "..")
    return fail(fmt::format("cannot write a file named '{}'", name));

  auto channel = MV_TRY(ssh::ssh_open_subsystem(*connection, "sftp", {}, ssh::ChannelOwns::channel_only));
  auto started = SftpClient::start(channel);
  if (!started) {
    channel->close();
    return fail("could not start SFTP on the server: " + started.error());
  }
  auto& sftp = **started;

  // The new bytes go to a sibling first, so a failed write keeps the old file.
  const std::string tmp = "." + name + ".part";
  auto handle = sftp.open(tmp, kOpenWrite | kOpenCreate | kOpenTruncate);
  if (!handle) return fail(handle.error().text());
  std::size_t at = 0;
  auto source = [&](std::string& next, std::string&) {
    std::size_t n = std::min<std::size_t>(1u << 20, bytes.size() - at);
    next.assign(reinterpret_cast<const char*>(bytes.data()) + at, n);
    at += n;
    return true;
  };
  std::optional<std::string> source_error;
  auto written = sftp.write_all(*handle, source, source_error);
  auto closed = sftp.close(*handle);
  auto give_up = [&](const SftpError& e) {
    if (!sftp.broken()) (void)sftp.remove(tmp);
    return fail(e.text());
  };
  if (!written) return give_up(written.error());
  if (!closed) return give_up(closed.error());
  if (!sftp.rename(tmp, name)) {
    // Protocol version 3 renames only onto a free name.
    (void)sftp.remove(name);
    if (auto renamed = sftp.rename(tmp, name); !renamed) return give_up(renamed.error());
  }
  return json::to_text("~/" + name);
}

}  // namespace morvane::sftp
