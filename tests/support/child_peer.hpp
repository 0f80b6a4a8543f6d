#pragma once
// What the loopback peers written in Python have in common: a scoped
// environment variable, a throwaway certificate authority made with the
// openssl tool, and a child process that prints its port on its first line
// and dies with its standard input.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace morvane::testing {

inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Sets (or, given nothing, unsets) one environment variable for its lifetime.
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
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A CA and one server certificate it signed, with the given subject names
// (for example "DNS:localhost" or "IP:127.0.0.1,DNS:localhost").
struct TestPki {
  TempDir dir;
  std::string ca = (dir / "ca.pem").string();
  std::string cert = (dir / "server.pem").string();
  std::string key = (dir / "server.key").string();

  TestPki(const std::string& ca_name, const std::string& server_name, const std::string& alt_names) {
    const std::string d = dir.path().string();
    write_file(dir / "server.ext", "basicConstraints=CA:FALSE\nsubjectAltName=" + alt_names +
                                       "\nextendedKeyUsage=serverAuth\n");
    run("openssl req -x509" + kNewKey + " -days 2 -subj '/CN=" + ca_name + "' -keyout " + d +
        "/ca.key -out " + ca + quiet());
    run("openssl req" + kNewKey + " -subj /CN=" + server_name + " -keyout " + key + " -out " + d +
        "/server.csr" + quiet());
    run("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
        "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + cert + quiet());
  }

  // A self-signed certificate for the same names that nobody trusts.
  std::pair<std::string, std::string> stranger(const std::string& server_name,
                                                const std::string& alt_names) const {
    std::string c = (dir / "stranger.pem").string(), k = (dir / "stranger.key").string();
    run("openssl req -x509" + kNewKey + " -days 2 -subj /CN=" + server_name +
        " -addext subjectAltName=" + alt_names + " -keyout " + k + " -out " + c + quiet());
    return {c, k};
  }

 private:
  static inline const std::string kNewKey = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
  std::string quiet() const { return " >" + dir.path().string() + "/openssl.log 2>&1"; }
};

// A peer program as a child process. It announces its port on the first line
// of its standard output and exits when its standard input closes.
class ChildPeer {
 public:
  ChildPeer(std::vector<std::string> args, const std::string& what,
            std::chrono::seconds patience = kBackstop) {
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
    auto deadline = std::chrono::steady_clock::now() + patience;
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
      throw std::runtime_error(what + " did not announce its port: " + line);
    }
  }
  ~ChildPeer() { stop(); }
  ChildPeer(const ChildPeer&) = delete;
  ChildPeer& operator=(const ChildPeer&) = delete;

  std::uint16_t port() const { return port_; }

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

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace morvane::testing
