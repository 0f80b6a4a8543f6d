// The SFTP session cache and the two guards of a changing file operation.
#include "accounts/accounts.hpp"
#include "core/time.hpp"
#include "sftp/client.hpp"
#include "sftp/sftp.hpp"
#include "state/sessions.hpp"
#include "store/store.hpp"

namespace morvane::sftp {

namespace {

// Keeps SFTP file operations tied to the account that began them. An operation takes a stamp of
// account and generation, gets a session that is either reused or newly connected, and before its
// last step compares the stamp with the current state under a FileCommitHold. The generation links
// the stamp, the cached entries and the registry. An upload's temporary file is also moved to its
// final name here, or removed by the guard's destructor.
std::optional<std::string> signed_in(state::AppState& app) { return *app.signed_in_user.lock(); }

std::shared_ptr<SftpSessionEntry> cached(state::AppState& app, const std::string& server_id) {
  return std::dynamic_pointer_cast<SftpSessionEntry>(
      state::find_session(app, state::SessionKind::sftp, server_id));
}

// The permission of "sftp_upload" (write) or "sftp_download" (read) for the
// signed-in account, decided afresh from the store.
Status check_file_permission(state::AppState& app, const std::string& account_id,
                             const std::string& server_id, bool write) {
  auto store = app.store.read();
  const model::User* user = accounts::find_user(*store, account_id);
  if (!user) return fail("session account no longer exists");
  return accounts::check_server_access(*user, *store, server_id, model::TeamFeature::files, write,
                                       now());
}

}  // namespace

Result<std::shared_ptr<SftpSessionEntry>> sftp_open_session(state::AppState& app,
                                                            const std::string& server_id) {
  const auto generation = state::file_workspace_generation(app);
  auto account = signed_in(app);
  if (!account) return fail("sign in to continue");
  // The generation is read before and after the account, so an account that changed in between is
  // not paired with the older number.
  if (state::file_workspace_generation(app) != generation)
    return fail("the file session ended while SFTP was connecting");
  // An entry of another account, of another generation or with a broken channel is passed over,
  // and a new connection is made.
  if (auto entry = cached(app, server_id);
      entry && entry->account_id == *account && entry->generation == generation &&
      !entry->sftp->broken())
    return entry;

  auto target = ssh::resolve_ssh_target(app, server_id);
  if (!target) return fail(target.error());
  auto connection = ssh::ssh_connect(app, target->target);
  if (!connection) return fail(connection.error());
  auto channel = ssh::ssh_open_subsystem(*connection, "sftp");
  if (!channel) {
    // No entry owns the connection yet, so the failure paths close it by hand.
    ssh::close_connection(*connection);
    return fail(channel.error());
  }
  auto client = SftpClient::start(*channel);
  if (!client) {
    (*channel)->close();
    ssh::close_connection(*connection);
    return fail("could not start SFTP on the server: " + client.error());
  }
  auto entry = std::make_shared<SftpSessionEntry>();
  entry->account_id = *account;
  entry->sftp = std::move(*client);
  entry->connection = std::move(*connection);
  entry->generation = generation;

  // An account change waits for this hold, and empties the registry after
  // raising the generation: an entry inserted here is either current or gone.
  state::FileCommitHold hold(app);
  // Connecting can take long, so both values are read again under the hold. The account id alone
  // would not do: a user who signs out and in again has the same id but a higher generation.
  auto now_signed_in = signed_in(app);
  if (!now_signed_in || *now_signed_in != *account ||
      state::file_workspace_generation(app) != generation)
    return fail("the signed-in account changed while SFTP was connecting");
  state::register_session(app, state::SessionKind::sftp, server_id, entry, {*account, server_id});
  return entry;
}

// Passing entry.get() limits the removal to this very object: a newer session that another call
// registered for the server stays.
void forget_if_broken(state::AppState& app, const std::string& server_id,
                      const std::shared_ptr<SftpSessionEntry>& entry) {
  if (!entry || !entry->sftp->broken()) return;
  // Dropped here, outside the registry's lock.
  auto dropped = state::take_session_if(app, state::SessionKind::sftp, server_id, entry.get());
}

Result<FileSessionStamp> ensure_file_session(state::AppState& app, const std::string& server_id,
                                             bool write) {
  const auto generation = state::file_workspace_generation(app);
  auto account = signed_in(app);
  if (!account) return fail("sign in to continue");
  if (state::file_workspace_generation(app) != generation)
    return fail("the file session ended; reopen the file workspace");
  MV_CHECK(check_file_permission(app, *account, server_id, write));
  return FileSessionStamp{*account, generation};
}

Result<state::FileCommitHold> ensure_same_account(state::AppState& app, const std::string& server_id,
                                                  const FileSessionStamp& stamp, bool write) {
  // Taken before the checks, or the account could change between a passed check and the final
  // step. The protection lasts only while the returned hold lives.
  state::FileCommitHold hold(app);
  auto account = signed_in(app);
  if (!account || *account != stamp.account_id ||
      state::file_workspace_generation(app) != stamp.generation)
    return fail("the signed-in account changed before the file operation could finish");
  // Decided anew, since the permission may have been withdrawn during a long transfer.
  MV_CHECK(check_file_permission(app, *account, server_id, write));
  return hold;
}

// The task captures copies of the client pointer and the path, because the guard may be gone when
// it runs.
RemoteTempGuard::~RemoteTempGuard() {
  if (!armed_ || !sftp_) return;
  // One removal request, its outcome ignored, after the command answered.
  app_.runtime.spawn([sftp = sftp_, path = path_] { (void)sftp->remove(path); });
}

// A taken name fails with either value of replace, which only chooses the message; an upload's
// temporary file then stays for its guard to remove.
Status check_remote_destination(SftpClient& sftp, const std::string& from, const std::string& to,
                                bool replace) {
  if (from == to) return {};
  auto found = sftp.stat(to);
  if (found) {
    if (!replace)
      return fail(to + " already exists; choose a new name or explicitly select Replace");
    return fail(to + " already exists as a " + (found->is_dir() ? "directory" : "file") +
                "; this SFTP server does not expose an atomic replace operation, so the original "
                "was left untouched. Choose a new name.");
  }
  // Only a no-such-file answer shows the name to be free; a denied permission, for instance, ends
  // here before the rename.
  if (!found.error().no_such_file())
    return fail("could not inspect remote destination " + to + ": " + found.error().text());
  if (auto moved = sftp.rename(from, to); !moved)
    return fail("could not save " + to + ": " + moved.error().text());
  return {};
}

}  // namespace morvane::sftp
