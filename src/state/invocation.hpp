#pragma once
// One call of the interface as a shell delivers it, answered exactly once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"

namespace morvane::state {

using Bytes = std::vector<unsigned char>;
using Payload = std::variant<json::Value, Bytes>;

struct Answer {
  bool ok;
  std::string json;  // the result's JSON text, or the error as a JSON string
};

struct Invocation {
  std::string name;
  Payload payload;
  std::function<void(Answer)> reply;
  // The web view the call came from; absent for calls that have none.
  std::optional<std::string> window;

  const json::Value* json() const { return std::get_if<json::Value>(&payload); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(payload); }
};

Answer ok_answer(std::string json_text);
Answer error_answer(std::string_view sentence);

}  // namespace morvane::state
