/*
 * Reads the envelope of a batch, paces its calls and frames the answers. read_batch checks the
 * whole body before returning any call, run_in_turns then starts the calls one by one through the
 * caller's `post`, and batch_line and chunk shape each answer for the wire. The calls returned
 * still point into the body, so its bytes must stay alive and unmoved until the arguments have
 * been used.
 */
#include "app/shell/batch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "core/json/reader.hpp"

namespace morvane::app::shell {

namespace {

// Ids are echoed to a page that reads them as numbers: past 2^53 two would
// read alike.
constexpr std::uint64_t kMaxId = (std::uint64_t(1) << 53) - 1;

}  // namespace

Result<std::vector<BatchCall>> read_batch(std::string_view body) {
  std::vector<BatchCall> calls;
  try {
    json::TextReader r(body);
    if (r.peek_ws() != '[') return fail("a batch is a JSON array of calls");
    r.enter();
    r.eat();
    std::unordered_set<std::uint64_t> ids;
    bool first = true;
    while (r.next_element(first)) {
      // Tested before the element is read: with 64 calls kept, a 65th is refused unparsed.
      if (calls.size() == kMaxBatchCalls) return fail(fmt::format("a batch holds at most {} calls", kMaxBatchCalls));
      const std::size_t k = calls.size() + 1;
      if (r.peek_ws() != '{') return fail(fmt::format("call {} of the batch is not an object", k));
      r.enter();
      r.eat();
      std::optional<std::uint64_t> id;
      std::optional<std::string> cmd;
      std::optional<std::string_view> args;
      bool first_key = true;
      while (r.next_key(first_key)) {
        std::string key = r.parse_string();
        r.colon();
        int c = r.peek_ws();
        // A repeated member would let the last one win unseen (a harmless
        // command shown, another one run): the batch is refused instead.
        if ((key == "id" && id) || (key == "cmd" && cmd) || (key == "args" && args))
          return fail(fmt::format("call {} of the batch has the member \"{}\" twice", k, key));
        if (key == "id") {
          bool number = c == '-' || (c >= '0' && c <= '9');
          json::Number n = number ? r.parse_number() : json::Number{json::Number::Kind::real};
          if (!number || n.kind != json::Number::Kind::uint || n.u > kMaxId)
            return fail(fmt::format("call {} of the batch needs an \"id\" that is a whole number from 0 to {}", k, kMaxId));
          id = n.u;
        } else if (key == "cmd") {
          if (c != '"') return fail(fmt::format("call {} of the batch needs a \"cmd\" that is a text", k));
          cmd = r.parse_string();
        } else if (key == "args") {
          if (c != '{') return fail(fmt::format("call {} of the batch needs \"args\" that are an object", k));
          // A slice of `body`, not a copy; the arguments are decoded later.
          args = r.value_text();
        } else {
          return fail(fmt::format("call {} of the batch has a member \"{}\" besides \"id\", \"cmd\" and \"args\"", k,
                                  key.size() > 40 ? key.substr(0, 40) + "…" : key));
        }
      }
      r.end_object();
      r.leave();
      if (!id || !cmd || !args)
        return fail(fmt::format("call {} of the batch needs \"{}\"", k, !id ? "id" : !cmd ? "cmd" : "args"));
      // Answers go out in the order calls finish, so the id is all that ties one to its call.
      if (!ids.insert(*id).second) return fail(fmt::format("the batch has two calls with the id {}", *id));
      calls.push_back(BatchCall{*id, std::move(*cmd), *args});
    }
    r.end_array();
    r.leave();
    r.end();
  } catch (json::DecodeError& e) {
    return fail("the batch is not JSON: " + e.text());
  }
  if (calls.empty()) return fail("a batch holds at least one call");
  return calls;
}

namespace {

// Shared by the turns of one batch; the closure waiting in `post` keeps it alive between them.
struct Turns {
  std::size_t next = 0, count = 0;
  std::function<void(std::size_t)> run;
  std::function<void(std::function<void()>)> post;
};

void take_turn(const std::shared_ptr<Turns>& t) {
  // Advanced before the run, so the test below already sees the next index: with a count of 3,
  // runs 0 and 1 each post another turn and run 2 posts none.
  const std::size_t i = t->next++;
  t->run(i);
  if (t->next < t->count) t->post([t] { take_turn(t); });
}

}  // namespace

void run_in_turns(std::size_t count, std::function<void(std::size_t)> run,
                  std::function<void(std::function<void()>)> post) {
  // take_turn runs before it looks at the count, so an empty batch must stop here.
  if (count == 0) return;
  take_turn(std::make_shared<Turns>(Turns{0, count, std::move(run), std::move(post)}));
}

std::string batch_line(std::uint64_t id, const Answer& a) {
  std::string out;
  // The frame takes at most 44 bytes with a 16-digit id, and an empty answer adds 4 for null.
  out.reserve(a.json.size() + 48);
  out += "{\"id\":";
  out += std::to_string(id);
  out += a.ok ? ",\"ok\":true,\"value\":" : ",\"ok\":false,\"error\":";
  const std::size_t at = out.size();
  out += a.json.empty() ? std::string_view("null") : std::string_view(a.json);
  // A line break in JSON text can only be white space between tokens (one
  // inside a string is escaped): as a space, the answer stays on its line.
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                  [](char c) { return c == '\n' || c == '\r'; }, ' ');
  out += "}\n";
  return out;
}

std::string chunk(std::string_view bytes) {
  // The size is in hexadecimal: 26 bytes are preceded by "1a". Empty input would give "0\r\n\r\n",
  // which ends a chunked reply, so pass at least one byte.
  return fmt::format("{:x}\r\n", bytes.size()).append(bytes).append("\r\n");
}

}  // namespace morvane::app::shell
