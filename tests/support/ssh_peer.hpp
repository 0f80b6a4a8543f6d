#pragma once
// A test on an application of its own that reaches a real sshd pair
// (tests/peers/sshd.sh) started by a ctest fixture: its ports and user, the
// SSH runner, a pin file of the test's own, and the stored password login.
#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "accounts/accounts_fixture.hpp"
#include "model/inventory.hpp"
#include "store/store.hpp"
#include "support/wait.hpp"
#include "ssh/ssh.hpp"
#include "ssh/state.hpp"
#include "support/env_file.hpp"

namespace morvane::testing {

class SshPeerTest : public accounts::testing::AccountsTest {
 protected:
#ifdef MORVANE_SSHD_DIR
  SshPeerTest() : peer_dir(MORVANE_SSHD_DIR) {}
#endif
  // A test that starts a peer of its own names its folder before SetUp.
  explicit SshPeerTest(std::filesystem::path peer) : peer_dir(std::move(peer)) {}

  void SetUp() override {
    AccountsTest::SetUp();
    env = peer_env(peer_dir);
    ASSERT_FALSE(env["PORT_A"].empty()) << "the sshd fixture did not run: no " << (peer_dir / "env");
    port_a = static_cast<std::uint16_t>(std::stoi(env["PORT_A"]));
    port_b = static_cast<std::uint16_t>(std::stoi(env["PORT_B"]));
    ssh::state_of(*app).known_hosts_path = dir / "known-hosts.json";
    ssh::state_of(*app).runner = ssh::make_libssh_runner(*app);
  }

  // The password login "auth-pw" as the test user, stored once.
  void add_password_auth(state::AppState& a) {
    if (store::get_secret("auth-pw")) {
      auto store = a.store.lock();
      for (const auto& auth : store->auths)
        if (auth.id == "auth-pw") return;
    } else {
      EXPECT_TRUE(store::set_secret("auth-pw", env["PASSWORD"]));
    }
    a.store.lock()->auths.push_back(
        model::Authentication{.id = "auth-pw", .name = "pw", .kind = "password", .hint = env["USER"]});
  }
  // `server` of `a`, reached over SSH on `port` by that login.
  void add_ssh_server(state::AppState& a, model::Server server, std::uint16_t port) {
    add_password_auth(a);
    server.access = {model::AccessMethod{.protocol = "ssh", .port = port, .authId = "auth-pw"}};
    a.store.lock()->servers.push_back(std::move(server));
  }
  void add_ssh_server(model::Server server, std::uint16_t port) { add_ssh_server(*app, std::move(server), port); }

  std::filesystem::path peer_dir;
  std::map<std::string, std::string> env;
  std::uint16_t port_a = 0;
  std::uint16_t port_b = 0;
};

}  // namespace morvane::testing
