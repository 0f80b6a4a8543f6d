#pragma once
// SSH: how to reach a server, the authenticated connection with its pinned
// host key, the remote command runner every subsystem uses, interactive
// terminals, uploads into a terminal's home and scripts on many servers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/result.hpp"
#include "model/ssh.hpp"
#include "state/app_state.hpp"

namespace morvane::model {
struct Server;
}
namespace morvane::state {
struct Command;
}
namespace morvane::store {
struct Store;
}

namespace morvane::ssh {

// ---- targets ----------------------------------------------------------------

// One host to log in to.
struct SshEndpoint {
  std::string host;  // as stored; also the host its key is pinned under
  std::uint16_t port = 22;
  std::string user;
  std::string kind;    // a credential kind; only "password" and "ssh-key" log in
  std::string secret;  // the password or the private key's text
  // When set, `secret` is left empty and read from this credential-store
  // entry only once the host has answered and its key passed the pin check:
  // a host that is down or refuses costs no keyring read, and the secret is
  // held only while the login needs it.
  std::optional<std::string> secret_entry;
};

// A server to reach, through at most one jump host. The jump host is an
// endpoint, so a jump host with a jump host of its own cannot be expressed.
struct SshTarget : SshEndpoint {
  std::optional<SshEndpoint> jump;
};

struct ResolvedTarget {
  SshTarget target;
  std::string name;  // the server's name, for messages
};

// The target of an inventory server. The store lock is taken only to copy
// the records; the credential store is read after it is released.
Result<ResolvedTarget> resolve_ssh_target(state::AppState& app, std::string_view server_id);

// The same over a copy of the store, reading secrets with store::get_secret.
Result<ResolvedTarget> resolve_ssh_target(const store::Store& store, std::string_view server_id);
// The target of `server`, found in `store` by the caller, with its jump host
// looked up in the same store and every secret left to be read at login
// (SshEndpoint::secret_entry). Only memory work: call it under the store lock.
Result<ResolvedTarget> plan_ssh_target(const store::Store& store, const model::Server& server);
Result<SshTarget> build_ssh_target(const model::Server& server, std::string_view kind,
                                   std::string user, std::string secret);

// ---- connections --------------------------------------------------------------

inline constexpr int kConnectSeconds = 15;

class Connection;  // a libssh session and the one thread that owns it

// An authenticated connection; the jump host's connection is held only so
// that the tunnel lives as long as the target's.
struct SshConnection {
  std::shared_ptr<Connection> handle;
  std::shared_ptr<Connection> jump_handle;
};

// How long the waits after the key exchange may take; the Parts set none, so
// these are generous.
struct ConnectLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(kConnectSeconds)};
  std::chrono::milliseconds requests{std::chrono::seconds(60)};  // auth, tunnel, channels
};

// Opens the connection: TCP (or the jump host's tunnel), the key exchange
// with the host-key pin checked before authentication, then exactly one
// authentication method, once.
Result<SshConnection> ssh_connect(state::AppState& app, const SshTarget& target,
                                  ConnectLimits limits = {});

// A TCP connection that the server of `conn` opens on our behalf (a
// "direct-tcpip" channel), handed over as the local end of a socket pair that
// the connection's thread relays to the channel. The caller owns the
// descriptor and closes it; the relay ends when either side closes. The
// failure is the SSH client's reason.
Result<int> open_direct_tcpip_channel(const SshConnection& conn, const std::string& host,
                                      std::uint16_t port, const std::string& originator,
                                      std::uint16_t originator_port, ConnectLimits limits = {});

// Ends the connection (and its jump host's) at once; idempotent.
void close_connection(const SshConnection& connection);

// ---- subsystem channels -------------------------------------------------------

// A session channel running one subsystem ("sftp"), as a byte stream that any
// thread may use: the connection's own thread moves the bytes, so callers
// never touch libssh. The channel keeps its connection alive.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Queues bytes for sending; false once the channel ended.
  virtual bool send(std::string_view bytes) = 0;
  enum class Read { data, ended, timed_out };
  // Appends what arrived to `into`, waiting until something did, the channel
  // ended (after every byte that came before the end was handed over) or
  // `deadline` passed.
  virtual Read receive(std::string& into, MonoTime deadline) = 0;
  // Why the channel ended; empty while it runs.
  virtual std::string end_reason() const = 0;
  // Closes the channel; pending bytes are dropped.
  virtual void close() = 0;
};

// Whether dropping the channel also ends its connection: a channel on a
// connection that serves others (a terminal's) leaves it open.
enum class ChannelOwns { connection, channel_only };

// Opens a session channel on the connection and starts `subsystem` on it.
// The texts are libssh's own.
Result<std::shared_ptr<ByteChannel>> ssh_open_subsystem(const SshConnection& connection,
                                                        const std::string& subsystem,
                                                        ConnectLimits limits = {},
                                                        ChannelOwns owns = ChannelOwns::connection);

// ---- remote commands ---------------------------------------------------------

// A remote command's combined output and the exit status it reported.
struct CommandOutput {
  std::string output;
  std::optional<std::uint32_t> exit_status;
};

// What a caller keeps of a command's output, and so what the runner holds
// while the command runs. The server decides how much a command prints, so
// every run has one of these bounds besides its time bound.
enum class OutputKeep {
  // The whole text, for callers that parse it (metrics, diagnostics, package
  // scans, pvesh): past kWholeOutputLimit the command is ended as at a time
  // bound and the run fails with kOutputLimitText.
  whole,
  // The last kKeptTail bytes, for callers that keep a tail (bulk and
  // scheduled runs, patch runs): the command runs to its end.
  tail,
};
// Far above any real answer (a Proxmox cluster's resources of a few thousand
// guests are a few MiB). It counts the bytes the server sent; the text is
// held once, and as a byte that is no UTF-8 decodes to three, a run holds at
// most four times this while it reads.
inline constexpr std::size_t kWholeOutputLimit = std::size_t{16} << 20;
inline constexpr std::string_view kOutputLimitText = "the command printed more than 16 MiB and was cut off";
// Enough that a tail cut to 4000 bytes after its trailing blanks are removed
// is the same as the whole output's.
inline constexpr std::size_t kKeptTail = std::size_t{64} << 10;
// The time bound of a run whose caller sets none.
inline constexpr std::chrono::seconds kDefaultRunLimit{60};
inline constexpr std::string_view kDefaultRunLimitText = "the command did not finish within 60s and was cut off";
// Added to a bound's text when the server did not end a cut-off command
// (OpenSSH sends no signal to a forced command's session): closing the
// connection leaves such a command running until it next writes.
inline constexpr std::string_view kNotEndedText =
    " — the server did not end the command, which may still be running there";

// Runs one command on a host. The real one is installed in the SSH state's
// `runner` at set-up; tests may script another. Without one every run answers
// kSshUnavailable.
class SshCommandRunner {
 public:
  virtual ~SshCommandRunner() = default;
  virtual Result<CommandOutput> run(const SshTarget& target, std::string_view command) = 0;
  // The same, abandoned at `deadline` with `timeout_text` as its failure. A
  // scripted runner that never waits may keep this default.
  virtual Result<CommandOutput> run_until(const SshTarget& target, std::string_view command,
                                          MonoTime deadline,
                                          std::string_view timeout_text, OutputKeep keep) {
    (void)deadline;
    (void)timeout_text;
    (void)keep;
    return run(target, command);
  }
};

inline constexpr std::string_view kSshUnavailable =
    "SSH connections are not available in this build yet";

// A remote command through the application's runner, its whole output kept.
Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command);
// The same, bounded: connecting included, a run still going at `deadline`
// is ended and fails with `timeout_text`, of kind ErrorKind::timed_out.
Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command,
                                      MonoTime deadline,
                                      std::string_view timeout_text,
                                      OutputKeep keep = OutputKeep::whole);

// The same, given up after `limit`.
Result<CommandOutput> ssh_run_command(state::AppState& app, const SshTarget& target,
                                      std::string_view command, std::chrono::milliseconds limit,
                                      std::string_view timeout_text);

// The real run over a connection of its own. With a deadline (without one,
// kDefaultRunLimit), a command still running then is ended and answers
// `timeout_text` (kDefaultRunLimitText); one that passes the
// bound of `keep` answers kOutputLimitText. Either text gains kNotEndedText
// when the server did not confirm the end.
Result<CommandOutput> exec_command(state::AppState& app, const SshTarget& target,
                                   std::string_view command,
                                   std::optional<MonoTime> deadline = {},
                                   std::string_view timeout_text = {},
                                   OutputKeep keep = OutputKeep::whole);

// The runner over libssh, for the SSH state's `runner`.
std::shared_ptr<SshCommandRunner> make_libssh_runner(state::AppState& app);

// Set-up: the pin file at `known_hosts` and the runner over libssh.
void set_up_ssh(state::AppState& app, std::filesystem::path known_hosts);
// The SSH pin file the set-up gave (empty before it).
std::filesystem::path known_hosts_path(const state::AppState& app);

// ---- host-key pins ------------------------------------------------------------

// The one lock of the pin files: every read, compare and write of the SSH
// pin file and of the RDP certificate pins holds it, here, in rdp/ and in a
// backup's export and restore, so no two of them interleave.
std::mutex& known_hosts_lock();

// The pin file's whole text as it stands, read under the pin lock (a backup
// seals it unchanged). Fails when it is missing or not a regular file.
Result<std::string> read_known_hosts_text(const std::filesystem::path& path);
// Replaces the pin file with `text` unchanged, under the pin lock, and forgets
// the pins whose save had failed: they belonged to the state a restore replaces.
Status restore_known_hosts_text(state::AppState& app, const std::filesystem::path& path,
                               std::string_view text);

// The pins of the file; a missing file holds none. An unreadable or
// unparsable file is an error, never "no pins".
Result<std::vector<model::KnownHost>> load_known_hosts(const std::filesystem::path& path);
Status save_known_hosts_file(const std::filesystem::path& path,
                             const std::vector<model::KnownHost>& list);

struct HostKeyOutcome {
  enum class Kind { known, pinned, mismatch, refused } kind = Kind::known;
  model::KnownHost entry;   // pinned
  bool saved = false;       // pinned
  std::string expected;     // mismatch
  std::string presented;    // mismatch
  std::string reason;       // refused: the pin file cannot be read
};

// Compares a presented key with the pins of `path`, pinning it on first use,
// and writes the outcome's event.
HostKeyOutcome check_known_host(state::AppState& app, const std::filesystem::path& path,
                                const std::string& host, std::uint16_t port,
                                const std::string& algorithm, const std::string& fingerprint);

// The refusal text of a key other than the pinned one.
std::string mismatch_text(const std::string& host, std::uint16_t port, const std::string& expected,
                          const std::string& presented);

// ---- terminals -----------------------------------------------------------------

// Output events carry at most this many bytes and wait at most kFlushDelay;
// past state::kTerminalUnackedBound unacknowledged, the channel is not read.
inline constexpr std::size_t kTerminalEventBytes = 8192;
inline constexpr std::chrono::milliseconds kFlushDelay{4};

// The longest prefix of `bytes` that does not end inside a UTF-8 sequence
// that more bytes could complete; the rest waits for the next read.
std::size_t complete_utf8_prefix(std::string_view bytes);

// ---- shells for other subsystems -----------------------------------------------

// What a shell channel tells its owner; both run on the connection's thread
// and must not block.
struct ShellHandlers {
  std::function<void(std::string_view)> output;  // standard output and error alike
  std::function<void()> ended;                   // once: end of data, close or failure
};

// An interactive shell on a pseudo-terminal over an open connection.
class ShellChannel {
 public:
  virtual ~ShellChannel() = default;
  // Queue input for the shell (room for 256 pieces; waits while full);
  // false once the shell is gone.
  virtual bool write(std::string data) = 0;
  virtual void resize(std::uint16_t cols, std::uint16_t rows) = 0;
  // Closes the channel, then the connection; idempotent.
  virtual void close() = 0;
};

// Opens a session channel, a pseudo-terminal of `term` with `cols` x `rows`
// and a shell on it; the connection then belongs to the shell.
Result<std::shared_ptr<ShellChannel>> open_shell(SshConnection connection, std::string term,
                                                 std::uint16_t cols, std::uint16_t rows,
                                                 ShellHandlers handlers,
                                                 ConnectLimits limits = {});

// The connection under an open terminal of this process, for work beside
// its shell (an upload dropped on it); none when no such terminal is open.
std::optional<SshConnection> terminal_connection(state::AppState& app, std::string_view session_id);

// ---- commands ------------------------------------------------------------------

Result<std::string> cmd_list_known_hosts(state::AppState& app);
Result<std::string> cmd_remove_known_host(state::AppState& app, std::string host,
                                          std::uint16_t port);
Result<std::string> cmd_open_terminal(state::AppState& app, std::string server_id,
                                      model::TermSize size);
Result<std::string> cmd_write_terminal(state::AppState& app, std::string session_id,
                                       std::string data);
Result<std::string> cmd_resize_terminal(state::AppState& app, std::string session_id,
                                        model::TermSize size);
Result<std::string> cmd_close_terminal(state::AppState& app, std::string session_id);
// The page's emulator took in the terminal's output before `through`.
Result<std::string> cmd_ack_terminal(state::AppState& app, std::string session_id, std::uint64_t through);
// The output still kept from `from` on, for a page that missed events.
Result<std::string> cmd_resume_terminal(state::AppState& app, std::string session_id, std::uint64_t from);
Result<std::string> cmd_bulk_run(state::AppState& app, std::vector<std::string> server_ids,
                                 std::string script);

// One server's part of a bulk run: connect, run the script until `deadline`,
// and the result with the last 4000 bytes of output. A target that did not
// resolve gives its error as the output.
model::BulkRunResult bulk_run_target(state::AppState& app, std::string id, std::string name,
                                     const Result<SshTarget>& target, const std::string& script,
                                     MonoTime deadline);

// The declarations of the commands above.
std::span<const state::Command> commands();

// bulk_run's bounds: each server's run, and how many run at once.
inline constexpr std::chrono::seconds kBulkRunLimit{600};
inline constexpr std::size_t kBulkRunParallel = 16;

}  // namespace morvane::ssh
