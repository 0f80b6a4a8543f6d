#include "state/invocation.hpp"

#include "core/json/writer.hpp"

namespace morvane::state {

Answer ok_answer(std::string json_text) { return {true, std::move(json_text)}; }

Answer error_answer(std::string_view sentence) {
  std::string out;
  json::escape_string(out, sentence);
  return {false, std::move(out)};
}

}  // namespace morvane::state
