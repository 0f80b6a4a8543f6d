#pragma once
// One call of the interface as a shell delivers it, answered exactly once.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "core/result.hpp"

namespace morvane::state {

using Bytes = std::vector<unsigned char>;
using Payload = std::variant<json::Value, Bytes>;

// The members of a large JSON body that are themselves large, kept as their
// text: each is decoded straight into its argument, so neither a generic tree
// of it nor a copy of a long string is ever made.
struct LargeArgs {
  Bytes text;  // the body the views point into
  std::vector<std::pair<std::string, std::string_view>> members;
  const std::string_view* find(std::string_view key) const;
};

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
  // Members left out of the JSON payload's tree; gone once the arguments are decoded.
  std::shared_ptr<const LargeArgs> large;

  const json::Value* json() const { return std::get_if<json::Value>(&payload); }
  bool is_bytes() const { return std::holds_alternative<Bytes>(payload); }
};

// A JSON body as a call's arguments: the tree of its top-level members,
// except that when it is an object, members whose text is longer than
// `large` bytes go to `large_out` instead (the body with them). A repeated
// key keeps its last value; faults are the reader's, with their positions.
Result<json::Value> parse_args(Bytes body, std::size_t large, std::shared_ptr<const LargeArgs>& large_out);

Answer ok_answer(std::string json_text);
Answer error_answer(std::string_view sentence);

}  // namespace morvane::state
