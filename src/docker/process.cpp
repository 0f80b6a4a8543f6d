// The docker client as a child process: its program, its environment, the
// "-H" option with its checked engine address, and the start itself (an
// argument vector, never a shell).
#include "docker/process.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/text.hpp"

extern char** environ;

namespace morvane::docker {

namespace {

// A test's or benchmark's docker program (set_docker_program), in place of
// MORVANE_DOCKER_PROGRAM, which is the process's too; unset: that or the system's.
std::mutex g_program_mutex;
std::optional<std::filesystem::path> g_program;

bool ascii_alnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool has_control_or_space(std::string_view s) {
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7f) return true;
  return false;
}

// The host part of tcp:// and ssh://: an optional user, a name or a bracketed
// address, an optional port; nothing of it may read as an option.
bool good_authority(std::string_view authority) {
  if (authority.empty()) return false;
  for (unsigned char c : authority)
    if (!(ascii_alnum(c) || c == '.' || c == '-' || c == '_' || c == ':' || c == '[' ||
          c == ']' || c == '@' || c == '%'))
      return false;
  std::string_view host = authority;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view user = authority.substr(0, at);
    if (user.empty() || user.front() == '-') return false;
    host = authority.substr(at + 1);
  }
  return !host.empty() && host.front() != '-' && host.front() != ':';
}

}  // namespace

void set_docker_program(std::optional<std::filesystem::path> program) {
  std::lock_guard lock(g_program_mutex);
  g_program = std::move(program);
}

Status check_engine_host(std::string_view host) {
  constexpr std::string_view kRefused =
      "the Docker engine address must be unix:// with a socket path, or tcp:// or ssh:// with a "
      "host name";
  if (has_control_or_space(host)) return fail(std::string(kRefused));
  if (host.starts_with("unix://")) {
    if (host.size() > 7 && host[7] == '/') return {};
    return fail(std::string(kRefused));
  }
  for (std::string_view scheme : {"tcp://", "ssh://"}) {
    if (!host.starts_with(scheme)) continue;
    std::string_view rest = host.substr(scheme.size());
    if (good_authority(rest.substr(0, rest.find('/')))) return {};
    return fail(std::string(kRefused));
  }
  return fail(std::string(kRefused));
}

bool is_container_name(std::string_view name) {
  auto word = ascii_alnum;
  if (name.size() < 2 || !word(static_cast<unsigned char>(name.front()))) return false;
  for (unsigned char c : name.substr(1))
    if (!(word(c) || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

Result<DockerCommand> docker_command(std::optional<std::string_view> host) {
  DockerCommand cmd;
  {
    std::lock_guard lock(g_program_mutex);
    if (g_program) cmd.program = g_program->string();
  }
  if (cmd.program.empty()) {
    const char* chosen = std::getenv("MORVANE_DOCKER_PROGRAM");
    cmd.program = chosen && *chosen ? chosen : "docker";
  }
  for (char** e = environ; e && *e; ++e) {
#if defined(__APPLE__)
    // Desktop apps there start without the shell's PATH; the client lives in
    // one of these two places.
    if (std::strncmp(*e, "PATH=", 5) == 0) continue;
#endif
    cmd.env.emplace_back(*e);
  }
#if defined(__APPLE__)
  {
    const char* inherited = std::getenv("PATH");
    std::string path = "PATH=/opt/homebrew/bin:/usr/local/bin";
    if (inherited && is_valid_utf8(inherited)) path += std::string(":") + inherited;
    cmd.env.push_back(std::move(path));
  }
#endif
  if (host && !host->empty()) {
    MV_CHECK(check_engine_host(*host));
    cmd.args = {"-H", std::string(*host)};
  }
  return cmd;
}

Result<Started> start_client(const DockerCommand& command, bool input) {
  platform::ProcessCommand c{command.program, {"docker"}, command.env};
  c.argv.insert(c.argv.end(), command.args.begin(), command.args.end());
  return platform::start_process(c, input);
}

Result<Finished> run_client(const DockerCommand& command, std::chrono::milliseconds limit) {
  platform::ProcessCommand c{command.program, {"docker"}, command.env};
  c.argv.insert(c.argv.end(), command.args.begin(), command.args.end());
  return platform::run_process(c, {limit, kOutputLimit, kErrorTail});
}

}  // namespace morvane::docker
