// How a server's files are reached for the team: a member's own team-supplied
// servers (not reachable through the host in this build), and this host's
// file service for its members, confined to the server home directory.
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "sftp/sftp.hpp"
#include "sftp/team.hpp"

namespace morvane::sftp {

namespace {

constexpr std::size_t kMaxTeamEntries = 20000;
constexpr std::uint64_t kMaxTeamDownload = 4194304;

// The last component, "/" and "\" both separating, trailing ones ignored.
std::optional<std::string> final_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

// The connection, channel and client of one request, released when it ends.
struct TeamSftp {
  ssh::SshConnection connection;
  std::shared_ptr<ssh::ByteChannel> channel;
  std::shared_ptr<SftpClient> client;
  ~TeamSftp() {
    client.reset();
    if (channel) channel->close();
    ssh::close_connection(connection);
  }
};

}  // namespace

Status check_team_file_access(state::AppState& app, const std::string& server_id) {
  auto store = app.store.read();
  for (const auto& s : store->servers)
    if (s.id == server_id) {
      if (s.fromQuorvel) return fail("team file access is not available in this build yet");
      return {};
    }
  return fail("server not found");
}

bool path_within_home(std::string_view home, std::string_view path) {
  if (home == "/") return !path.empty() && path.front() == '/';
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (path == home) return true;
  return path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/';
}

Result<json::Value> team_host_sftp_request(state::AppState& app, TeamFileKind kind,
                                           const std::string& server_id, const std::string& path) {
  // The SFTP wire ends a path at a NUL on many servers, so one would name a
  // different place from the one checked.
  if (path.find('\0') != std::string::npos) return fail("team file paths cannot contain NUL");
  auto target = MV_TRY(ssh::resolve_ssh_target(app, server_id));
  TeamSftp s;
  s.connection = MV_TRY(ssh::ssh_connect(app, target.target));
  s.channel = MV_TRY(ssh::ssh_open_subsystem(s.connection, "sftp"));
  auto started = SftpClient::start(s.channel);
  if (!started) return fail("could not start SFTP on the server: " + started.error());
  s.client = std::move(*started);
  auto home = s.client->realpath(".");
  if (!home) return fail("could not resolve the server home directory: " + home.error().text());

  json::Value reply = json::Value::object();
  if (kind == TeamFileKind::open) {
    reply.set("home", *home);
    return reply;
  }
  const bool list = kind == TeamFileKind::list;
  auto resolved = s.client->realpath(path);
  if (!resolved)
    return fail((list ? "could not resolve remote directory: " : "could not resolve remote file: ") +
                resolved.error().text());
  if (!path_within_home(*home, *resolved))
    return fail(list ? "team file browsing is limited to the server home directory"
                     : "team file downloads are limited to the server home directory");
  if (list) {
    auto names = s.client->list_dir(*resolved);
    if (!names) return fail("could not read remote directory: " + names.error().text());
    json::Array entries;
    for (const auto& n : *names) {
      if (n.name == "." || n.name == "..") continue;
      if (entries.size() >= kMaxTeamEntries) return fail("remote directory contains too many entries");
      entries.push_back(json::to_value(remote_entry(*resolved, n)));
    }
    reply.set("entries", std::move(entries));
    return reply;
  }
  auto name = final_name(*resolved);
  if (!name) return fail("remote file path has no name");
  auto handle = s.client->open(*resolved, kOpenRead);
  if (!handle) return fail("could not open remote file: " + handle.error().text());
  std::string content;
  content.reserve(65536);
  auto read = s.client->read_all(*handle, kMaxTeamDownload, [&](std::string_view bytes) {
    content.append(bytes);
    return true;
  });
  (void)s.client->close(*handle);
  if (!read) return fail("could not read remote file: " + read.error().text());
  if (content.size() > kMaxTeamDownload) return fail("team file downloads are limited to 4 MiB");
  reply.set("name", *name);
  reply.set("bytes", base64_encode(content));
  return reply;
}

}  // namespace morvane::sftp
