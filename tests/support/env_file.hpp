#pragma once
// The KEY=value lines a test peer's start script writes (tests/peers/*.sh).
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace morvane::testing {

inline std::map<std::string, std::string> read_env_file(const std::string& path) {
  std::map<std::string, std::string> env;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

// What the peer whose fixture folder is `dir` announced ("env" in it): its
// ports, user and password. Empty when the fixture did not run.
inline std::map<std::string, std::string> peer_env(const std::filesystem::path& dir) {
  return read_env_file((dir / "env").string());
}

}  // namespace morvane::testing
