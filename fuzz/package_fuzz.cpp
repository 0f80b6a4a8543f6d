// Any bytes as what a package manager prints when it lists its updates, for
// every manager the scan reads: the parsers never crash, and the updates they
// find write out as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "state/events.hpp"
#include "patch/patch.hpp"

using namespace morvane;
using namespace morvane::patch;

namespace {

void writes_back(const std::vector<model::PatchUpdate>& updates) {
  if (!json::parse(json::to_text(updates))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The command runner hands on a server's output as text, as here.
  const std::string text = state::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  writes_back(parse_apt_upgradable(text));
  auto dnf = parse_dnf_check_update(text);
  mark_dnf_security_updates(dnf, text);
  writes_back(dnf);
  writes_back(parse_zypper_updates(text));
  writes_back(parse_apk_updates(text));
  writes_back(parse_pacman_updates(text));
  writes_back(parse_brew_outdated(text));
  writes_back(parse_winget_upgrades(text));
  (void)list_command_error("apt", 100, text);
  // The whole scan, every command answering with these bytes.
  const RunCommand run = [&](std::string_view) -> Result<ssh::CommandOutput> {
    return ssh::CommandOutput{std::string(text), 0};
  };
  for (std::string_view os : {"linux", "windows"})
    if (auto scan = scan_server_patches(run, os); !scan && scan.error().text.empty()) std::abort();
  return 0;
}
