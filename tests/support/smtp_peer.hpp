#pragma once
// A real SMTP server (aiosmtpd) on loopback, started by the test that needs
// it, and a throwaway certificate authority for its TLS modes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json/reader.hpp"
#include "support/child_peer.hpp"
#include "support/temp_dir.hpp"

namespace morvane::testing {

namespace smtp_peer_detail {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
}  // namespace smtp_peer_detail
using namespace smtp_peer_detail;

// A CA and a server certificate for the name "localhost" only, made once per
// test process.
inline const TestPki& pki() {
  static TestPki p("Mail Test CA", "localhost", "DNS:localhost");
  return p;
}

// A listening socket nobody accepts from: the kernel completes the TCP
// handshake, and not one byte ever comes back.
class SilentServer {
 public:
  SilentServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd_, 8) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { close(fd_); }
  std::uint16_t port() const { return port_; }
  // A client connected and waits in the queue the server never takes from.
  bool connected() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct PeerOptions {
  std::string security = "plain";  // plain, starttls, tls
  std::string user, password, mechanism;
  bool refuse_noop = false;
  bool auth_after_tls = false;  // AUTH offered only once TLS is on
  std::string refuse_rcpt;      // the reply line every recipient gets
};

// tests/peers/smtp_server.py as a child process; it writes one JSON file per
// accepted message and dies with its standard input.
class SmtpPeer {
 public:
  explicit SmtpPeer(const PeerOptions& o = {}) {
    Strings args = {MORVANE_PYTHON,       MORVANE_SMTP_PEER, "--out",
                    out_.path().string(), "--security",      o.security};
    if (o.security != "plain") args.insert(args.end(), {"--cert", pki().cert, "--key", pki().key});
    if (!o.user.empty()) args.insert(args.end(), {"--user", o.user, "--password", o.password});
    if (!o.mechanism.empty()) args.insert(args.end(), {"--mechanism", o.mechanism});
    if (o.refuse_noop) args.push_back("--refuse-noop");
    if (o.auth_after_tls) args.push_back("--auth-after-tls");
    if (!o.refuse_rcpt.empty()) args.insert(args.end(), {"--refuse-rcpt", o.refuse_rcpt});
    peer_.emplace(std::move(args), "the SMTP peer", std::chrono::seconds(20));
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return peer_->port(); }

  std::vector<json::Value> messages() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(out_.path()))
      if (e.path().extension() == ".json") files.push_back(e.path());
    std::sort(files.begin(), files.end());
    std::vector<json::Value> out;
    for (const auto& f : files) {
      auto v = json::parse(read_file(f));
      if (!v) throw std::runtime_error("unreadable record " + f.string() + ": " + v.error());
      out.push_back(std::move(*v));
    }
    return out;
  }

 private:
  TempDir out_;
  std::optional<ChildPeer> peer_;
};

}  // namespace morvane::testing
