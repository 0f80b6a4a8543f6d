#include "state/invocation.hpp"

#include <unordered_map>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace morvane::state {

const std::string_view* LargeArgs::find(std::string_view key) const {
  for (const auto& [k, text] : members)
    if (k == key) return &text;
  return nullptr;
}

namespace {

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_space(std::string_view t, std::size_t at) {
  while (at < t.size() && json_space(t[at])) ++at;
  return at;
}

// In text already checked to be JSON: the end of the value that starts at `at`.
std::size_t value_end(std::string_view t, std::size_t at) {
  if (t[at] == '"') {
    for (++at; t[at] != '"';) at += t[at] == '\\' ? 2 : 1;
    return at + 1;
  }
  if (t[at] == '[' || t[at] == '{') {
    int depth = 0;
    for (;; ++at) {
      char c = t[at];
      if (c == '"')
        at = value_end(t, at) - 1;
      else if (c == '[' || c == '{')
        ++depth;
      else if ((c == ']' || c == '}') && --depth == 0)
        return at + 1;
    }
  }
  while (at < t.size() && !json_space(t[at]) && t[at] != ',' && t[at] != '}' && t[at] != ']') ++at;
  return at;
}

}  // namespace

Result<json::Value> parse_args(Bytes body, std::size_t large, std::shared_ptr<const LargeArgs>& large_out) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  std::size_t at = skip_space(text, 0);
  if (text.size() <= large || at == text.size() || text[at] != '{') return json::parse(text);
  // Checked whole first, so that a fault is reported where a full reading
  // meets it; checking builds nothing.
  try {
    json::TextReader check(text);
    check.ignore_value();
    check.end();
  } catch (json::DecodeError& e) {
    return fail(e.text());
  }
  json::Object small;
  // A large member's text, and how many small members came before it: a
  // small one of the same key before it is replaced, one after it replaces it.
  std::unordered_map<std::string, std::pair<std::string_view, std::size_t>> big;
  for (++at;;) {
    at = skip_space(text, at);
    if (text[at] == '}') break;
    if (text[at] == ',') {
      ++at;
      continue;
    }
    std::size_t key_end = value_end(text, at);
    std::string key = *json::from_text<std::string>(text.substr(at, key_end - at));
    at = skip_space(text, skip_space(text, key_end) + 1);  // past the colon
    std::size_t end = value_end(text, at);
    std::string_view member = text.substr(at, end - at);
    at = end;
    if (member.size() > large) {
      big.insert_or_assign(std::move(key), std::pair{member, small.size()});
      continue;
    }
    big.erase(key);
    small.push_back(json::Member{std::move(key), *json::parse(member)});
  }
  if (big.empty()) return json::Value(std::move(small));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < small.size(); ++i) {
    auto b = big.find(small[i].key);
    if (b != big.end() && i < b->second.second) continue;
    if (kept != i) small[kept] = std::move(small[i]);
    ++kept;
  }
  small.resize(kept);
  auto out = std::make_shared<LargeArgs>();
  for (auto& [key, member] : big) out->members.emplace_back(key, member.first);
  out->text = std::move(body);  // the views stay valid: the bytes do not move
  large_out = std::move(out);
  return json::Value(std::move(small));
}

Answer ok_answer(std::string json_text) { return {true, std::move(json_text)}; }

Answer error_answer(std::string_view sentence) {
  std::string out;
  json::escape_string(out, sentence);
  return {false, std::move(out)};
}

}  // namespace morvane::state
