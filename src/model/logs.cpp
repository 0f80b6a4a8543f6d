/*
 * Gives keyed access to an event's details and converts them to and from JSON. Lookups scan the
 * entries from the front, and a new key is appended at the end. Both readers fill the result
 * through insert_or_assign, so a key repeated in the input keeps its first place and takes its
 * last value.
 */
#include "core/json/record.hpp"
#include "model/logs.hpp"

#include <stdexcept>

namespace morvane::model {

const json::Value& EventMeta::at(std::string_view key) const {
  auto it = find(key);
  if (it == end()) throw std::out_of_range("event meta has no key " + std::string(key));
  return it->second;
}

json::Value& EventMeta::operator[](std::string_view key) {
  auto it = find(key);
  if (it != end()) return it->second;
  // Appending may move the entries, so references and iterators obtained earlier must not be used
  // after a new key is added.
  return entries_.emplace_back(std::string(key), json::Value()).second;
}

bool EventMeta::emplace(std::string_view key, json::Value value) {
  if (contains(key)) return false;
  entries_.emplace_back(std::string(key), std::move(value));
  return true;
}

}  // namespace morvane::model

namespace morvane::json {

model::EventMeta Codec<model::EventMeta>::read(const Value& v) {
  if (!v.is_object()) throw invalid_type(describe(v), "a map");
  model::EventMeta out;
  for (const auto& m : v.as_object()) out.insert_or_assign(m.key, m.value);
  return out;
}

model::EventMeta Codec<model::EventMeta>::read(TextReader& r) {
  if (detail::peek_value(r) != '{') detail::throw_invalid_type_here(r, "a map");
  r.enter();
  r.eat();
  model::EventMeta out;
  bool first = true;
  while (r.next_key(first)) {
    std::string key = r.parse_string();
    r.colon();
    // The input {"a":1,"b":2,"a":3} ends as a=3, b=2, in that order.
    out.insert_or_assign(key, Codec<Value>::read(r));
  }
  r.end_object();
  r.leave();
  return out;
}

void Codec<model::EventMeta>::write(Writer& w, const model::EventMeta& m) {
  w.begin_object();
  for (const auto& [k, v] : m) {
    w.key(k);
    Codec<Value>::write(w, v);
  }
  w.end_object();
}

}  // namespace morvane::json
