// How the host reads a request body, and the failure reply.
#include <algorithm>
#include <utility>

#include "core/json/reader.hpp"
#include "teamnet/host.hpp"

namespace morvane::teamnet {

namespace {

// Selects the JSON type a field must have: text takes a string, events takes an array whose
// elements are not examined here.
enum class Kind { text, events };

// A text field needs a non-null `text`, because take() writes through it without a check; an
// events field leaves it null and goes to Request::events.
struct Field {
  std::string_view name;
  Kind kind = Kind::text;
  bool required = true;
  std::string Request::* text = nullptr;
};

// An optional field belongs after the required ones: the array form fills by position and can
// leave out only a tail.
struct OpShape {
  std::string_view name;
  Op op;
  std::vector<Field> fields;  // in the order of the array form
};

// Built on the first call and kept for the life of the program, so the pointers find_op() hands
// out into it stay valid.
const std::vector<OpShape>& op_shapes() {
  static const std::vector<OpShape> shapes = {
      {"hello", Op::hello, {}},
      {"enroll",
       Op::enroll,
       {{"code", Kind::text, true, &Request::code},
        {"username", Kind::text, true, &Request::username},
        {"password", Kind::text, true, &Request::password},
        {"device", Kind::text, false, &Request::device}}},
      {"sync",
       Op::sync,
       {{"token", Kind::text, true, &Request::token}, {"have", Kind::text, false, &Request::have}}},
      {"metrics",
       Op::metrics,
       {{"token", Kind::text, true, &Request::token},
        {"server_id", Kind::text, true, &Request::server_id}}},
      {"file-open",
       Op::file_open,
       {{"token", Kind::text, true, &Request::token},
        {"server_id", Kind::text, true, &Request::server_id}}},
      {"file-list",
       Op::file_list,
       {{"token", Kind::text, true, &Request::token},
        {"server_id", Kind::text, true, &Request::server_id},
        {"path", Kind::text, false, &Request::path}}},
      {"file-download",
       Op::file_download,
       {{"token", Kind::text, true, &Request::token},
        {"server_id", Kind::text, true, &Request::server_id},
        {"path", Kind::text, true, &Request::path}}},
      {"logs",
       Op::logs,
       {{"token", Kind::text, true, &Request::token}, {"events", Kind::events, true, nullptr}}},
  };
  return shapes;
}

// Names match exactly, case included; a non-string or unknown name gives null, which both body
// forms turn into "bad request".
const OpShape* find_op(const json::Value& name) {
  if (!name.is_string()) return nullptr;
  for (const auto& s : op_shapes())
    if (s.name == name.as_string()) return &s;
  return nullptr;
}

// The members of the body in the order they came; a repeated key is refused.
std::optional<std::vector<json::Member>> read_members(json::TextReader& r) {
  std::vector<json::Member> out;
  r.enter();
  r.eat();
  bool first = true;
  while (r.next_key(first)) {
    std::string key = r.parse_string();
    r.colon();
    json::Value v = r.parse_value();
    // Keys are compared as spelled, so "server_id" beside "serverId" passes here and is caught by
    // read_request().
    for (const auto& m : out)
      if (m.key == key) return std::nullopt;
    out.push_back({std::move(key), std::move(v)});
  }
  r.end_object();
  r.leave();
  return out;
}

std::vector<json::Value> read_elements(json::TextReader& r) {
  std::vector<json::Value> out;
  r.enter();
  r.eat();
  bool first = true;
  while (r.next_element(first)) out.push_back(r.parse_value());
  r.end_array();
  r.leave();
  return out;
}

// False means the wrong JSON type, with the request left untouched. An empty string is accepted
// even for a required field, while an explicit null is refused even for an optional one.
bool take(Request& req, const Field& f, json::Value value) {
  if (f.kind == Kind::events) {
    if (!value.is_array()) return false;
    req.events = std::move(value.as_array());
    return true;
  }
  if (!value.is_string()) return false;
  req.*(f.text) = std::move(value.as_string());
  return true;
}

// The first character after white space picks the form: an object matches fields by name and
// ignores unknown members, an array matches them by position and refuses extras.
Result<Request> read_request(std::string_view body) {
  json::TextReader r(body);
  int c = r.peek_ws();
  Request req;
  if (c == '{') {
    auto members = read_members(r);
    r.end();
    if (!members) return fail("bad request");
    const json::Value* op_name = nullptr;
    for (const auto& m : *members)
      if (m.key == "op") op_name = &m.value;
    const OpShape* shape = op_name ? find_op(*op_name) : nullptr;
    if (!shape) return fail("bad request");
    req.op = shape->op;
    for (const auto& f : shape->fields) {
      // All matches are gathered so that both spellings of the server id in one body count as two
      // and are refused, rather than one silently winning.
      std::vector<const json::Value*> given;
      for (const auto& m : *members)
        if (m.key == f.name || (f.name == "server_id" && m.key == "serverId")) given.push_back(&m.value);
      if (given.size() > 1) return fail("bad request");
      if (given.empty()) {
        if (f.required) return fail("bad request");
        continue;
      }
      if (!take(req, f, *given.front())) return fail("bad request");
    }
    return req;
  }
  if (c == '[') {
    auto elements = read_elements(r);
    r.end();
    if (elements.empty()) return fail("bad request");
    const OpShape* shape = find_op(elements.front());
    // The operation name is not a field, hence the minus one, which cannot wrap because an empty
    // array was refused above. ["hello", 1] has 1 argument against 0 fields and fails.
    if (!shape || elements.size() - 1 > shape->fields.size()) return fail("bad request");
    req.op = shape->op;
    for (std::size_t i = 0; i < shape->fields.size(); ++i) {
      const Field& f = shape->fields[i];
      // Field i sits at element i + 1. For ["sync", "t"], i = 0 takes "t" as the token; at i = 1,
      // 2 >= 2 holds and the optional `have` stays unset.
      if (i + 1 >= elements.size()) {
        if (f.required) return fail("bad request");
        continue;
      }
      if (!take(req, f, std::move(elements[i + 1]))) return fail("bad request");
    }
    return req;
  }
  return fail("bad request");
}

}  // namespace

// Malformed JSON surfaces as a DecodeError and becomes the same "bad request" as a wrong shape, so
// the sender cannot tell which it was. Other exceptions pass through.
Result<Request> parse_team_request(std::string_view body) {
  try {
    return read_request(body);
  } catch (json::DecodeError&) {
    return fail("bad request");
  }
}

json::Value team_error_reply(std::string text) {
  json::Value reply = json::Value::object();
  reply.set("ok", false);
  reply.set("error", std::move(text));
  return reply;
}

}  // namespace morvane::teamnet
