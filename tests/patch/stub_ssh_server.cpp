/*
 * Runs a small SSH server on loopback that accepts any password and answers one command per
 * connection from a script. One thread accepts connections and gives each its own session thread,
 * which logs the client in, records the command, asks the script for a reply and plays it back.
 * The mutex guards the command list and the session threads; the stop flag ends all loops. A reply
 * may hang or leave out the exit status.
 */
#include "stub_ssh_server.hpp"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace morvane::patch::testing {

// Port 0 lets the system pick a free port, which getsockname then reads back. The acceptor starts
// last because it uses bind_.
StubSshServer::StubSshServer(Script script) : script_(std::move(script)) {
  ssh_bind b = ssh_bind_new();
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) throw std::runtime_error("stub: no host key");
  // Keeps libssh from reading the machine's own server configuration.
  bool off = false;
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_PROCESS_CONFIG, &off);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT_STR, "0");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key);  // the bind owns the key now
  if (ssh_bind_listen(b) != SSH_OK) throw std::runtime_error(std::string("stub: ") + ssh_get_error(b));
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(ssh_bind_get_fd(b), reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  bind_ = b;
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The acceptor is joined first so that no session can be added afterwards. The sessions are joined
// without the lock, since they need it to record their command.
StubSshServer::~StubSshServer() {
  stop_ = true;
  acceptor_.join();
  std::vector<std::thread> sessions;
  {
    std::lock_guard lock(mutex_);
    sessions.swap(sessions_);
  }
  for (auto& t : sessions) t.join();
  ssh_bind_free(static_cast<ssh_bind>(bind_));
}

std::vector<std::string> StubSshServer::commands() {
  std::lock_guard lock(mutex_);
  return commands_;
}

void StubSshServer::accept_loop() {
  auto b = static_cast<ssh_bind>(bind_);
  while (!stop_) {
    pollfd p{ssh_bind_get_fd(b), POLLIN, 0};
    // The 50 ms limit lets the loop notice the stop flag when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    ssh_session s = ssh_new();
    if (ssh_bind_accept(b, s) != SSH_OK) {
      ssh_free(s);
      continue;
    }
    std::lock_guard lock(mutex_);
    sessions_.emplace_back([this, s] { serve(s); });
  }
}

void StubSshServer::serve(void* raw) {
  auto s = static_cast<ssh_session>(raw);
  // Disconnects and frees the session on every return path.
  struct Free {
    ssh_session s;
    ~Free() {
      ssh_disconnect(s);
      ssh_free(s);
    }
  } guard{s};
  ssh_set_auth_methods(s, SSH_AUTH_METHOD_PASSWORD);
  if (ssh_handle_key_exchange(s) != SSH_OK) return;
  ssh_channel channel = nullptr;
  std::optional<std::string> command;
  while (!command && !stop_) {
    ssh_message m = ssh_message_get(s);
    if (!m) return;
    int type = ssh_message_type(m), sub = ssh_message_subtype(m);
    if (type == SSH_REQUEST_AUTH && sub == SSH_AUTH_METHOD_PASSWORD) {
      ssh_message_auth_reply_success(m, 0);
    } else if (type == SSH_REQUEST_AUTH) {
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
      ssh_message_reply_default(m);
    } else if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_SESSION && !channel) {
      channel = ssh_message_channel_request_open_reply_accept(m);
    } else if (type == SSH_REQUEST_CHANNEL && sub == SSH_CHANNEL_REQUEST_EXEC) {
      // Copied into a string before the message that owns the text is freed.
      command = ssh_message_channel_request_command(m);
      ssh_message_channel_request_reply_success(m);
    } else {
      ssh_message_reply_default(m);
    }
    ssh_message_free(m);
  }
  if (!channel || !command) return;
  {
    std::lock_guard lock(mutex_);
    commands_.push_back(*command);
  }
  // Recorded first and called without the lock, so a test can see the command while its reply
  // hangs.
  StubReply reply = script_(*command);
  char buf[4096];
  if (reply.hang) {
    // Until the client closes or the test ends.
    while (!stop_ && ssh_channel_is_open(channel) && !ssh_channel_is_eof(channel))
      if (ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 100) == SSH_ERROR) break;
    ssh_channel_free(channel);
    return;
  }
  if (!reply.output.empty()) ssh_channel_write(channel, reply.output.data(), static_cast<uint32_t>(reply.output.size()));
  if (reply.exit_status) ssh_channel_request_send_exit_status(channel, static_cast<int>(*reply.exit_status));
  ssh_channel_send_eof(channel);
  ssh_channel_close(channel);
  // Let the client read everything and close its side.
  for (int i = 0; i < 50 && !stop_ && !ssh_channel_is_closed(channel); ++i)
    if (ssh_channel_read_timeout(channel, buf, sizeof buf, 0, 100) == SSH_ERROR) break;
  ssh_channel_free(channel);
}

}  // namespace morvane::patch::testing
