#pragma once
// The KEY=value lines a test peer's start script writes (tests/peers/*.sh).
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

}  // namespace morvane::testing
