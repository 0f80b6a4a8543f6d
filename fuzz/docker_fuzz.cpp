// Any bytes as what the docker client prints for its container listing: the
// reader never crashes, keeps only container names it can use, and what it
// hands on writes out as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "state/events.hpp"
#include "docker/docker.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The listing's output is handed on as text, as here.
  const std::string text = state::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));
  auto found = docker::read_docker_ps_line(text, "int-1");
  if (!json::parse(json::to_text(found))) std::abort();
  return 0;
}
