// Container discovery: the client's listing of every container, one JSON
// object per line, read into discovered-guest rows.
#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "docker/docker.hpp"
#include "docker/process.hpp"
#include "state/events.hpp"

namespace morvane::docker {

namespace {

// The length of the Unicode white-space character at the start of `s`, or 0.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto starts = [&](std::string_view seq) { return s.starts_with(seq); };
  if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
  if (starts("\xe1\x9a\x80") || starts("\xe2\x80\xa8") || starts("\xe2\x80\xa9") ||
      starts("\xe2\x80\xaf") || starts("\xe2\x81\x9f") || starts("\xe3\x80\x80"))
    return 3;
  // U+2000 to U+200A
  if (s.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(s[1]) == 0x80 &&
      static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0x8a)
    return 3;
  return 0;
}

// The length of the Unicode white-space character that ends `s`, or 0.
std::size_t white_space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (white_space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  while (std::size_t n = white_space_before_end(s)) s.remove_suffix(n);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

}  // namespace

std::vector<model::PveDiscoveredVm> read_docker_ps_line(std::string_view output,
                                                         const std::string& integration_id) {
  std::vector<model::PveDiscoveredVm> out;
  while (!output.empty()) {
    auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Bytes that are not UTF-8 are replaced line by line, which reads the same
    // as replacing them in the whole output and copies only that line.
    std::string decoded;
    if (!is_valid_utf8(line)) {
      decoded = state::lossy_utf8(line);
      line = decoded;
    }
    line = trim_unicode(line);
    if (line.empty()) continue;
    auto v = json::parse(line);
    if (!v || !v->is_object()) continue;

    std::string name;
    if (auto names = string_member(*v, "Names"); names && !names->empty())
      name = *names;
    else if (auto id = string_member(*v, "ID"))
      name = *id;
    // The name becomes a server's container and an argument of docker exec;
    // a name Docker would never give (an engine may be someone else's) is left out.
    if (!is_container_name(name)) continue;

    bool running = false;
    if (auto state = string_member(*v, "State"); state && ascii_lower(*state) == "running")
      running = true;
    else if (auto status = string_member(*v, "Status"); status && ascii_lower(*status).starts_with("up"))
      running = true;

    out.push_back(model::PveDiscoveredVm{.id = name,
                                         .integrationId = integration_id,
                                         .name = name,
                                         .os = "linux",
                                         .ip = std::nullopt,
                                         .powerState = running ? "running" : "stopped",
                                         .imported = false});
  }
  return out;
}

Result<std::vector<model::PveDiscoveredVm>> list_docker_containers(
    const Config& config, const std::string& integration_id, std::chrono::milliseconds limit) {
  std::optional<std::string_view> host;
  if (auto it = config.find("host"); it != config.end()) host = it->second;
  auto command = MV_TRY(docker_command(host));
  for (const char* a : {"ps", "-a", "--format", "{{json .}}"}) command.args.emplace_back(a);

  auto run = run_client(command, limit);
  if (!run) return fail("could not run docker (is it installed + on PATH?): " + run.error());
  if (run->timed_out)
    return fail(fmt::format("docker ps did not finish within {} s",
                            std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
  if (run->over_limit)
    return fail(fmt::format("docker ps printed more than {} MiB and was cut off", kOutputLimit >> 20));
  if (run->end.code != 0)
    return fail("docker ps failed: " + std::string(trim_unicode(state::lossy_utf8(run->err))));
  return read_docker_ps_line(run->out, integration_id);
}

}  // namespace morvane::docker
