#pragma once
// A real SMTP server (aiosmtpd) on loopback, started by the test that needs
// it, and a throwaway certificate authority for its TLS modes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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
#include "support/temp_dir.hpp"

namespace morvane::testing {

namespace smtp_peer_detail {
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
}  // namespace smtp_peer_detail
using namespace smtp_peer_detail;

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// A CA and a server certificate for the name "localhost" only, made once per
// test process with the openssl tool.
struct Pki {
  TempDir dir;
  std::string ca = (dir / "ca.pem").string();
  std::string cert = (dir / "server.pem").string();
  std::string key = (dir / "server.key").string();

  Pki() {
    const std::string d = dir.path().string();
    write_file(dir / "server.ext",
               "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost\n"
               "extendedKeyUsage=serverAuth\n");
    const std::string quiet = " >" + d + "/openssl.log 2>&1";
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2"
        " -subj '/CN=Mail Test CA' -keyout " +
        d + "/ca.key -out " + ca + quiet);
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost"
        " -keyout " +
        key + " -out " + d + "/server.csr" + quiet);
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + cert + quiet);
  }
};

inline const Pki& pki() {
  static Pki p;
  return p;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

struct PeerOptions {
  std::string security = "plain";  // plain, starttls, tls
  std::string user, password, mechanism;
  bool refuse_noop = false;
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
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[64];
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    try {
      port_ = static_cast<std::uint16_t>(std::stoi(line));
    } catch (...) {
      stop();
      throw std::runtime_error("the SMTP peer did not announce its port: " + line);
    }
  }
  ~SmtpPeer() { stop(); }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  std::uint16_t port() const { return port_; }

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
  void stop() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }

  TempDir out_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace morvane::testing
