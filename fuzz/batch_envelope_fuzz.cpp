// The browser shell's batch envelope: any bytes as the body of a batch. A
// batch read whole holds 1 to the bound of calls with distinct ids, each
// call's arguments an object that reads back; and each answer line made for
// it is one line of JSON whatever text the answer carries.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "app/shell/batch.hpp"
#include "core/json/reader.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto calls = app::shell::read_batch(body);
  if (!calls) {
    if (calls.error().text.empty()) std::abort();
    return 0;
  }
  if (calls->empty() || calls->size() > app::shell::kMaxBatchCalls) std::abort();
  std::set<std::uint64_t> ids;
  for (const auto& c : *calls) {
    if (!ids.insert(c.id).second) std::abort();
    auto args = json::parse(c.args);
    if (!args || !args->is_object()) std::abort();
    // The arguments' text as a value of an answer, ok or not.
    for (bool ok : {true, false}) {
      std::string line = app::shell::batch_line(c.id, app::Answer{ok, std::string(c.args)});
      if (line.find('\n') != line.size() - 1 || !json::parse(std::string_view(line).substr(0, line.size() - 1)))
        std::abort();
    }
  }
  return 0;
}
