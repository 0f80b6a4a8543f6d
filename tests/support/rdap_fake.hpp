#pragma once
// tests/fakes/rdap_fake.py twice: a bootstrap redirector in front of a
// registry, both over HTTPS with the fake CA, the redirector named by
// MORVANE_RDAP_URL while the pair is alive.
#include <optional>
#include <string>

#include "support/https_fake.hpp"

namespace morvane::testing {

class RdapFake {
 public:
  explicit RdapFake(const std::string& program, const std::string& role, const std::string& registry = {}) {
    const FakePki& pki = fake_pki();
    std::vector<std::string> args{MORVANE_PYTHON, program, "--cert", pki.cert, "--key", pki.key, "--role", role};
    if (!registry.empty()) {
      args.push_back("--registry");
      args.push_back(registry);
    }
    peer_.emplace(args, "the RDAP " + role);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(peer_->port()); }

  json::Value control(const std::string& path, const std::string& body = "{}") const {
    http::Request r{.method = "POST", .url = base() + "/_fake/" + path};
    http::set_json(r, body);
    auto a = http::send(r);
    if (!a) throw std::runtime_error("rdap fake " + path + ": " + a.error().message);
    return *json::parse(a->body);
  }
  // Queues answers (a JSON array) for GET /domain/<name>.
  void script(const std::string& name, const std::string& answers) const {
    control("domain", "{\"name\":\"" + name + "\",\"answers\":" + answers + "}");
  }
  std::vector<std::string> paths() const {
    http::Request r{.url = base() + "/_fake/requests"};
    auto a = http::send(r);
    if (!a) throw std::runtime_error("rdap fake requests: " + a.error().message);
    std::vector<std::string> out;
    json::Value all = *json::parse(a->body);
    for (const auto& q : all.as_array()) out.push_back(q.find("path")->as_string());
    return out;
  }
  json::Value requests() const {
    http::Request r{.url = base() + "/_fake/requests"};
    return *json::parse(http::send(r)->body);
  }

 private:
  std::optional<ChildPeer> peer_;
};

// The pair, with the fake CA trusted and the redirector as the bootstrap base.
struct RdapFakes {
  FakeTrust trust;
  RdapFake registry{MORVANE_RDAP_FAKE, "registry"};
  RdapFake redirector{MORVANE_RDAP_FAKE, "redirector", registry.base()};
  ScopedEnv base{"MORVANE_RDAP_URL", redirector.base()};
};

}  // namespace morvane::testing
