#pragma once
// tests/fakes/https_fake.py as a child process: an HTTPS stand-in for outside
// services with a certificate this test process makes, trusted through
// MORVANE_CA_FILE while a FakeTrust is alive.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "support/temp_dir.hpp"

namespace morvane::testing {

namespace https_fake_detail {
inline void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}
}  // namespace https_fake_detail

// A throwaway CA with a server certificate for 127.0.0.1 and localhost, and a
// self-signed certificate for the same names that nobody trusts.
struct FakePki {
  TempDir dir;
  std::string ca = (dir / "ca.pem").string();
  std::string cert = (dir / "server.pem").string();
  std::string key = (dir / "server.key").string();
  std::string stranger_cert = (dir / "stranger.pem").string();
  std::string stranger_key = (dir / "stranger.key").string();

  FakePki() {
    using https_fake_detail::sh;
    const std::string d = dir.path().string();
    write_file(dir / "server.ext",
               "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
               "extendedKeyUsage=serverAuth\n");
    const std::string quiet = " >" + d + "/openssl.log 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    sh("openssl req -x509" + ec + " -days 2 -subj '/CN=Fake Test CA' -keyout " + d +
       "/ca.key -out " + ca + quiet);
    sh("openssl req" + ec + " -subj /CN=127.0.0.1 -keyout " + key + " -out " + d + "/server.csr" +
       quiet);
    sh("openssl x509 -req -days 2 -in " + d + "/server.csr -CA " + ca + " -CAkey " + d +
       "/ca.key -CAcreateserial -extfile " + d + "/server.ext -out " + cert + quiet);
    sh("openssl req -x509" + ec + " -days 2 -subj /CN=127.0.0.1 -addext "
       "subjectAltName=IP:127.0.0.1,DNS:localhost -keyout " +
       stranger_key + " -out " + stranger_cert + quiet);
  }
};

inline const FakePki& fake_pki() {
  static FakePki p;
  return p;
}

// Sets MORVANE_CA_FILE to the fake CA for its lifetime.
class FakeTrust {
 public:
  FakeTrust() {
    if (const char* old = std::getenv("MORVANE_CA_FILE")) old_ = old;
    setenv("MORVANE_CA_FILE", fake_pki().ca.c_str(), 1);
  }
  ~FakeTrust() {
    if (old_)
      setenv("MORVANE_CA_FILE", old_->c_str(), 1);
    else
      unsetenv("MORVANE_CA_FILE");
  }

 private:
  std::optional<std::string> old_;
};

class HttpsFake {
 public:
  // `stranger`: serve the certificate nobody trusts.
  explicit HttpsFake(bool stranger = false) {
    const FakePki& pki = fake_pki();
    std::vector<std::string> args = {MORVANE_PYTHON, MORVANE_HTTPS_FAKE,
                                     "--cert",       stranger ? pki.stranger_cert : pki.cert,
                                     "--key",        stranger ? pki.stranger_key : pki.key};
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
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
      throw std::runtime_error("the HTTPS fake did not announce its port: " + line);
    }
  }
  ~HttpsFake() { stop(); }
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  std::uint16_t port() const { return port_; }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port_); }

  // A control call; needs the fake's CA trusted (FakeTrust).
  json::Value control(const std::string& path, const std::string& body = "{}") const {
    http::Request r{.method = "POST", .url = base() + "/_fake/" + path};
    http::set_json(r, body);
    auto a = http::send(r);
    if (!a) throw std::runtime_error("fake control " + path + ": " + a.error().message);
    auto v = json::parse(a->body);
    if (!v) throw std::runtime_error("fake control " + path + ": " + v.error());
    return *v;
  }
  void route(const std::string& method, const std::string& path, const std::string& responses) const {
    control("route", "{\"method\":\"" + method + "\",\"path\":\"" + path +
                         "\",\"responses\":" + responses + "}");
  }
  std::vector<json::Value> requests() const { return control("requests").as_array(); }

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

// A recorded request's header by name (any case), or none.
inline std::optional<std::string> header_of(const json::Value& request, std::string_view name) {
  for (const auto& h : request.find("headers")->as_array()) {
    const std::string& k = h.as_array()[0].as_string();
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(),
                   [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
      return h.as_array()[1].as_string();
  }
  return std::nullopt;
}

}  // namespace morvane::testing
