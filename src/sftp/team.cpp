// How a server's files are reached for the team: a member's decision between
// the direct road and its team host, the member's requests to that host with
// the checks on their replies, and this host's file service for its members,
// confined to the server home directory.
#include <fmt/format.h>

#include "accounts/accounts.hpp"
#include "core/base64.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "model/find.hpp"
#include "model/inventory.hpp"
#include "sftp/client.hpp"
#include "sftp/sftp.hpp"
#include "sftp/team.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"
#include "teamnet/teamnet.hpp"

namespace morvane::sftp {

namespace {

// Decides whether file requests go directly to a server or through the team host, and carries both
// ends of that exchange. On the member's side check_team_file_access yields a route or none,
// team_file_proxy sends the request along the route, and the read_team functions check the reply
// before it is used. On the host's side team_host_sftp_request opens an SFTP connection for the
// one request and has the server resolve the path; a listing or download goes on only if
// path_within_home accepts the result. Both ends apply the download limit.
constexpr std::size_t kMaxTeamEntries = 20000;
// 4 MiB, counted on the raw bytes; as base64 a full download becomes 5592408 characters in the
// reply.
constexpr std::uint64_t kMaxTeamDownload = 4194304;

// The last component, "/" and "\" both separating, trailing ones ignored.
std::optional<std::string> final_name(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // The path "/srv/bob/" gives "bob", while "/" is empty after the loop and has no name.
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

// The connection, channel and client of one request, released when it ends.
struct TeamSftp {
  ssh::SshConnection connection;
  std::shared_ptr<ssh::ByteChannel> channel;
  std::shared_ptr<SftpClient> client;
  // Runs on early returns too, so the channel may still be null. The order is the reverse of the
  // set-up: the client uses the channel, and the channel runs over the connection.
  ~TeamSftp() {
    client.reset();
    if (channel) channel->close();
    ssh::close_connection(connection);
  }
};

}  // namespace

Result<std::optional<TeamFileRoute>> check_team_file_access(state::AppState& app,
                                                            const std::string& server_id) {
  constexpr std::string_view kNotGranted = "file access is not granted for this team server";
  std::optional<std::string> account = *app.signed_in_user.lock();
  if (!account) return fail("sign in to continue");

  auto store = app.store.read();
  const model::User* user = accounts::find_user(*store, *account);
  if (!user) return fail("session account no longer exists");
  const model::Server* server = model::find_by_id(store->servers, server_id);
  if (!server) return fail(ErrorKind::not_found, "server not found");
  // Other servers are reached directly, and the terms of the membership are not consulted for
  // them.
  if (!server->fromQuorvel) return std::optional<TeamFileRoute>{};

  const model::MemberEnrollment& m = store->enrollment;
  if (!accounts::is_device_owner(*user, *store)) return fail(std::string(kNotGranted));
  bool files = std::find(m.features.begin(), m.features.end(), model::TeamFeature::files) !=
               m.features.end();
  if (!files || (m.accessLevel != "read" && m.accessLevel != "write"))
    return fail(std::string(kNotGranted));
  auto expires = parse_rfc3339(m.snapshotExpiresAt);
  // A time that cannot be parsed counts as expired, and so does one equal to now.
  if (!expires || !(*expires > now()))
    return fail("the team server snapshot has expired; synchronize with the administrator");

  if (m.accessLevel == "write") {
    // A credential of the vault (the snapshot's own included) is a way in of
    // the member's own.
    for (const auto& method : server->access) {
      if (method.protocol != "ssh" || !method.authId) continue;
      // An authId alone is not enough: the credential must be present in the store, or the loop
      // goes on and the request needs the host.
      if (model::find_by_id(store->auths, *method.authId)) return std::optional<TeamFileRoute>{};
    }
    if (m.offlineFile)
      return fail(
          "this offline team file has no usable file credentials; import an updated file from the "
          "administrator");
  } else if (m.offlineFile) {
    return fail("file browsing is unavailable in an offline team file; connect to the team server");
  }
  return std::optional<TeamFileRoute>{TeamFileRoute{m.host, m.port, m.certFingerprint}};
}

// Refuses even a member with write access whom check_team_file_access would send directly: a
// credential of one's own opens the road for reading, not for changes.
Status refuse_team_supplied_changes(state::AppState& app, const std::string& server_id) {
  auto store = app.store.read();
  const auto* s = model::find_by_id(store->servers, server_id);
  if (!s) return fail(ErrorKind::not_found, "server not found");
  if (s->fromQuorvel) return fail("a team server's files can only be opened, listed and downloaded");
  return {};
}

Result<json::Value> team_file_proxy(state::AppState& app, const TeamFileRoute& route, TeamFileOp op,
                                    const std::string& server_id,
                                    const std::optional<std::string>& path) {
  auto token = store::get_secret("quorvel:member-token");
  if (!token) return fail("this team membership is no longer available; join again");
  // Indexed by the value of TeamFileOp, so the names must keep the order open, list, download.
  static constexpr std::string_view kOps[] = {"file-open", "file-list", "file-download"};
  json::Value request = json::Value::object();
  request.set("op", std::string(kOps[static_cast<int>(op)]));
  request.set("token", *token);
  request.set("serverId", server_id);
  if (path) request.set("path", *path);
  // The exchange reaches the host by the route alone.
  model::MemberEnrollment to;
  to.host = route.host;
  to.port = route.port;
  to.certFingerprint = route.certFingerprint;
  return teamnet::exchange_team_request(app, to, request);
}

Result<std::string> read_team_home(const json::Value& reply) {
  const json::Value* home = reply.find("home");
  if (!home || !home->is_string()) return fail("the team server returned no home directory");
  return home->as_string();
}

Result<std::vector<model::FsEntry>> read_team_entries(const json::Value& reply) {
  const json::Value* entries = reply.find("entries");
  if (!entries) return fail("the team server returned no directory entries");
  auto read = json::from_value<std::vector<model::FsEntry>>(*entries);
  if (!read) return fail("team file list could not be read: " + read.error());
  // The page names a downloaded file after its entry: a name that is not one
  // plain component would put that file elsewhere on this disk.
  for (std::size_t i = 0; i < read->size(); ++i) {
    const std::string& name = (*read)[i].name;
    // One bad name refuses the whole list. The length 2 is given because a plain literal would end
    // at its NUL, leaving only the slash to search for.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return fail(fmt::format(
          "team file list could not be read: entry {} has a name that is not a single file name", i));
  }
  return read;
}

Result<std::string> read_team_download(const json::Value& reply) {
  const json::Value* bytes = reply.find("bytes");
  if (!bytes || !bytes->is_string()) return fail("the team server returned no file data");
  auto content = base64_decode_strict(bytes->as_string());
  if (!content) return fail("the team server returned invalid file data");
  if (content->size() > kMaxTeamDownload) return fail("team file downloads are limited to 4 MiB");
  return std::move(*content);
}

// Compares text and does not interpret "..", so both paths must already be resolved by the server.
bool path_within_home(std::string_view home, std::string_view path) {
  if (home == "/") return !path.empty() && path.front() == '/';
  while (!home.empty() && home.back() == '/') home.remove_suffix(1);
  if (path == home) return true;
  // The slash keeps out siblings with a longer name: with the home "/srv/bob", the path
  // "/srv/bobby/x" starts alike, but its character at index 8 is "b".
  return path.size() > home.size() && path.starts_with(home) && path[home.size()] == '/';
}

Result<json::Value> team_host_sftp_request(state::AppState& app, TeamFileKind kind,
                                           const std::string& server_id, const std::string& path) {
  // The SFTP wire ends a path at a NUL on many servers, so one would name a
  // different place from the one checked.
  if (path.find('\0') != std::string::npos) return fail("team file paths cannot contain NUL");
  auto target = MV_TRY(ssh::resolve_ssh_target(app, server_id));
  // Declared before the connection is made, so a failure at a later step still releases what was
  // opened.
  TeamSftp s;
  s.connection = MV_TRY(ssh::ssh_connect(app, target.target));
  s.channel = MV_TRY(ssh::ssh_open_subsystem(s.connection, "sftp"));
  auto started = SftpClient::start(s.channel);
  if (!started) return fail("could not start SFTP on the server: " + started.error());
  s.client = std::move(*started);
  // The server resolves "." to the directory the login starts in, which becomes the limit for the
  // paths below.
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
  // From here on only the resolved path is used: opening the path as sent could reach another
  // place than the one just checked.
  if (!path_within_home(*home, *resolved))
    return fail(list ? "team file browsing is limited to the server home directory"
                     : "team file downloads are limited to the server home directory");
  if (list) {
    auto names = s.client->list_dir(*resolved);
    if (!names) return fail("could not read remote directory: " + names.error().text());
    json::Array entries;
    for (const auto& n : *names) {
      // Skipped before counting; read_team_entries would refuse the whole list over either name.
      if (n.name == "." || n.name == "..") continue;
      // An entry beyond the 20000th fails the request, so the member does not take a shortened
      // list for a full one.
      if (entries.size() >= kMaxTeamEntries) return fail("remote directory contains too many entries");
      entries.push_back(json::to_value(remote_entry(*resolved, n)));
    }
    reply.set("entries", std::move(entries));
    return reply;
  }
  auto name = final_name(*resolved);
  // Reached, for example, when the home is "/" and the path resolves to "/" as well.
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
  // Taken from the resolved path, so when the server follows a link the member gets the target's
  // name.
  reply.set("name", *name);
  // File content can hold bytes that JSON text cannot, hence base64; read_team_download decodes
  // it.
  reply.set("bytes", base64_encode(content));
  return reply;
}

}  // namespace morvane::sftp
