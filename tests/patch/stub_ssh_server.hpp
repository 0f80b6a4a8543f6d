#pragma once
// An SSH server of the test's own on loopback (libssh's server side): it
// accepts any password and answers each exec request as the test scripts it,
// also in ways OpenSSH's sshd never does: closing the channel without an exit
// status, or never answering at all.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace morvane::patch::testing {

struct StubReply {
  std::string output;
  std::optional<std::uint32_t> exit_status;
  bool hang = false;  // says nothing until the client goes away
};

class StubSshServer {
 public:
  using Script = std::function<StubReply(const std::string& command)>;
  explicit StubSshServer(Script script);
  ~StubSshServer();
  StubSshServer(const StubSshServer&) = delete;
  StubSshServer& operator=(const StubSshServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::vector<std::string> commands();

 private:
  void accept_loop();
  void serve(void* session);

  Script script_;
  void* bind_ = nullptr;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> sessions_;
  std::vector<std::string> commands_;
};

}  // namespace morvane::patch::testing
