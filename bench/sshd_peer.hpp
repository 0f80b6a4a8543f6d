#pragma once
// What the benches against the test sshd (tests/peers/sshd.sh) share: a
// temporary folder the sshd can traverse, the peer started in it and stopped
// with it, and an AppState with a memory keyring, the libssh runner and a
// password credential for the peer's login.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "../tests/support/env_file.hpp"
#include "model/inventory.hpp"
#include "platform/credentials.hpp"
#include "platform/memory_credentials.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "state/app_state.hpp"
#include "store/secrets.hpp"
#include "store/store.hpp"

namespace morvane::bench {

class SshdPeer {
 public:
  // The peer started in a fresh folder, or null after a message on stderr.
  static std::unique_ptr<SshdPeer> start(const char* bench) {
    std::string tmpl = fmt::format("/tmp/morvane-{}-XXXXXX", bench);
    if (!mkdtemp(tmpl.data())) {
      std::fprintf(stderr, "%s: cannot make a temporary folder\n", bench);
      return nullptr;
    }
    std::unique_ptr<SshdPeer> p(new SshdPeer(tmpl));
    // sshd reads the test login's authorized keys below the folder as that
    // login: without search rights OpenSSH's own client (the reference)
    // cannot log in.
    namespace fs = std::filesystem;
    fs::permissions(p->dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    p->peer = (p->dir / "peer").string();
    if (std::system(fmt::format("bash {} start {} >/dev/null", MORVANE_SSHD_SCRIPT, p->peer).c_str()) != 0) {
      std::fprintf(stderr, "%s: cannot start sshd (needs root and openssh-server)\n", bench);
      return nullptr;
    }
    p->started_ = true;
    p->env = morvane::testing::peer_env(p->peer);
    p->port = static_cast<std::uint16_t>(std::stoi(p->env["PORT_A"]));
    return p;
  }

  ~SshdPeer() {
    if (started_)
      (void)std::system(fmt::format("bash {} stop {} >/dev/null", MORVANE_SSHD_SCRIPT, peer).c_str());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  SshdPeer(const SshdPeer&) = delete;
  SshdPeer& operator=(const SshdPeer&) = delete;

  // The peer's login by password, for commands the bench runs beside ours.
  ssh::SshTarget target() const {
    ssh::SshTarget t;
    t.host = "127.0.0.1";
    t.port = port;
    t.user = env.at("USER");
    t.kind = "password";
    t.secret = env.at("PASSWORD");
    return t;
  }

  // OpenSSH's own client running `remote` on the peer by key, for the
  // reference half of a bench.
  std::string ssh_command(std::string_view remote) const {
    return fmt::format(
        "ssh -o LogLevel=ERROR -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes "
        "-i {}/client -p {} {}@127.0.0.1 {}",
        peer, port, env.at("USER"), remote);
  }

  // A server reaching the peer with the credential make_app stores.
  model::Server server(std::string id, std::string name) const {
    return model::Server{
        .id = std::move(id), .name = std::move(name), .host = "127.0.0.1",
        .access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = std::string(kAuthId)}}};
  }

  // An AppState in `folder` (made when missing) with a memory keyring, the
  // libssh runner and the password credential kAuthId; its store has no server.
  std::unique_ptr<state::AppState> make_app(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    platform::set_credentials(std::make_shared<platform::MemoryCredentials>());
    auto app = std::make_unique<state::AppState>(folder, store::Store{}, 4);
    ssh::state_of(*app).known_hosts_path = folder / "known-hosts.json";
    ssh::state_of(*app).runner = ssh::make_libssh_runner(*app);
    (void)store::set_secret(kAuthId, env.at("PASSWORD"));
    auto s = app->store.lock();
    s->path = folder / "quorvel-store.json";
    s->auths.push_back(model::Authentication{.id = std::string(kAuthId), .name = "bench", .kind = "password",
                                             .hint = env.at("USER")});
    return app;
  }

  static constexpr std::string_view kAuthId = "auth-pw";
  std::filesystem::path dir;
  std::string peer;
  std::map<std::string, std::string> env;
  std::uint16_t port = 0;

 private:
  explicit SshdPeer(std::filesystem::path d) : dir(std::move(d)) {}
  bool started_ = false;
};

}  // namespace morvane::bench
