#pragma once
// tests/fakes/https_fake.py as a child process: an HTTPS stand-in for outside
// services with a certificate this test process makes, trusted through
// MORVANE_CA_FILE while a FakeTrust is alive.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/http.hpp"
#include "core/json/reader.hpp"
#include "core/json/writer.hpp"
#include "support/child_peer.hpp"

namespace morvane::testing {

// A throwaway CA with a server certificate for 127.0.0.1 and localhost, and a
// self-signed certificate for the same names that nobody trusts.
struct FakePki {
  TestPki pki{"Fake Test CA", "127.0.0.1", kNames};
  std::string& ca = pki.ca;
  std::string& cert = pki.cert;
  std::string& key = pki.key;
  std::pair<std::string, std::string> stranger = pki.stranger("127.0.0.1", kNames);
  static inline const std::string kNames = "IP:127.0.0.1,DNS:localhost";
};

inline const FakePki& fake_pki() {
  static FakePki p;
  return p;
}

// Trusts the fake CA through MORVANE_CA_FILE for its lifetime.
class FakeTrust {
 public:
  FakeTrust() : env_("MORVANE_CA_FILE", fake_pki().ca) {}

 private:
  ScopedEnv env_;
};

class HttpsFake {
 public:
  // `stranger`: serve the certificate nobody trusts. `script`: another
  // stand-in of the same command line and control calls.
  explicit HttpsFake(bool stranger = false, const char* script = MORVANE_HTTPS_FAKE) {
    const FakePki& pki = fake_pki();
    peer_.emplace(std::vector<std::string>{MORVANE_PYTHON, script, "--cert",
                                           stranger ? pki.stranger.first : pki.cert, "--key",
                                           stranger ? pki.stranger.second : pki.key},
                  "the HTTPS fake");
  }
  HttpsFake(const HttpsFake&) = delete;
  HttpsFake& operator=(const HttpsFake&) = delete;

  std::uint16_t port() const { return peer_->port(); }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port()); }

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
  std::optional<ChildPeer> peer_;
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
