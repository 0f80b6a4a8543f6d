/*
 * Decides what a request asks for, builds the pages and refusals, and starts commands. route()
 * looks at the header alone and returns a Route; page() and refusal() turn outcomes into
 * responses. A command's body goes through dispatch(), which picks raw bytes, parsing on the
 * calling thread or a turn in the DecodeBudget, and run_batch() sends each call of a batch down
 * the same path. Answers come back through the reply callbacks, which may run before dispatch()
 * returns or later on another thread.
 */
#include "app/shell/router.hpp"

#include "app/commands.hpp"
#include "app/shell/framing.hpp"
#include "core/text.hpp"

namespace morvane::app::shell {

namespace http = boost::beast::http;

namespace {

// The window's policy, with its command channel and asset sources narrowed
// to this origin.
constexpr std::string_view kCsp = kContentSecurityPolicy;

constexpr std::string_view kPlaceholderPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Morvane</title></head>"
    "<body><p>Morvane \xE2\x80\x94 the interface is not built yet</p></body></html>\n";

Route refuse(http::status status, std::string_view sentence, std::string_view allow = {}) {
  Route r;
  r.status = status;
  r.sentence = sentence;
  r.allow = allow;
  return r;
}

// Sets token_shown, so call it only after the request's token has matched.
Route to(Route::To where) {
  Route r;
  r.to = where;
  r.token_shown = true;
  return r;
}

Response plain(http::status status, std::string_view type, std::string body, const Framing& framing) {
  Response res(status, framing.version);
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.set("X-Content-Type-Options", "nosniff");
  res.keep_alive(framing.keep_alive);
  // Taken before the body is moved. For HEAD the body stays empty while the length still tells
  // what a GET would have carried.
  res.content_length(body.size());
  if (!framing.head) res.body() = std::move(body);
  return res;
}

// A command that works in memory alone, or a quick read of the store, is
// answered at once with `here` (the loop's own thread) when what the gate
// reads can be had without waiting: no trip to the pool and back for a call
// that costs less than the trip.
void deliver_json(state::AppState& app, std::string name, Bytes body, std::function<void(Answer)> reply,
                  bool here = false) {
  // An empty body stands for a call without arguments, an empty object, and is not a parse error.
  json::Value args = json::Value::object();
  std::shared_ptr<const state::LargeArgs> large;
  if (!body.empty()) {
    // A generic tree weighs many times its text; large members stay text
    // until their arguments are decoded from it.
    auto parsed = state::parse_args(std::move(body), kInlineParseLimit, large);
    // Text that does not parse is answered here, and the command never starts.
    if (!parsed) return reply(error_answer(parsed.error()));
    args = std::move(*parsed);
  }
  Invocation inv{std::move(name), std::move(args), std::move(reply), std::string("main"), std::move(large)};
  // True means the call has been answered. Otherwise inv is still needed whole, which is why it is
  // moved only on the next line.
  if (here && answer_in_place(app, inv)) return;
  invoke_handler(app, std::move(inv));
}

}  // namespace

bool Callers::host_allowed(std::string_view host) const { return iequals(host, hosts[0]) || iequals(host, hosts[1]); }

bool Callers::origin_allowed(std::string_view origin) const {
  return iequals(origin, origins[0]) || iequals(origin, origins[1]);
}

// The order matters: framing first, since nothing else in a malformed header can be relied on,
// then Host and Origin for every request, and only then the path. Commands and the event stream
// also need the token; pages do not.
Route route(const http::request_header<>& req, const Callers& callers, std::string_view token) {
  if (!framing_is_sound(req)) {
    Route r = refuse(http::status::bad_request, "malformed request");
    r.unsound = true;
    return r;
  }
  // A missing Host reads as an empty string and is compared like any other value.
  if (!callers.host_allowed(sv(req[http::field::host]))) return refuse(http::status::forbidden, "forbidden host");
  // A request without an Origin passes, as browsers leave it out of many plain GETs; one that is
  // present must match.
  if (auto origin = req.find(http::field::origin);
      origin != req.end() && !callers.origin_allowed(sv(origin->value())))
    return refuse(http::status::forbidden, "forbidden origin");

  std::string_view target = sv(req.target());
  auto q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : target.substr(q + 1);
  const bool head = req.method() == http::verb::head;

  if (path == "/ipc" || path.starts_with("/ipc/")) {
    if (req.method() != http::verb::post) return refuse(http::status::method_not_allowed, "commands are POST requests", "POST");
    auto given = bearer_token(sv(req[http::field::authorization]));
    if (!given || !same_secret(*given, token)) return refuse(http::status::unauthorized, "missing or wrong token");
    // The bare path is a batch, whose command names come in the body; under "/ipc/" the rest of
    // the path is the name.
    if (path == "/ipc") return to(Route::To::batch);
    // 5 is the length of "/ipc/". Decoding comes after the query was cut off, so an encoded
    // question mark stays part of the name: "/ipc/a%3Fb" asks for the command "a?b".
    auto name = percent_decode(path.substr(5), false);
    if (!name) {
      Route r = refuse(http::status::not_found, "no such address");
      // The token had already matched when the name failed to decode, so this refusal records
      // that, unlike the ones above.
      r.token_shown = true;
      return r;
    }
    Route r = to(Route::To::command);
    r.command = std::move(*name);
    return r;
  }
  if (req.method() == http::verb::get || head) {
    if (path == "/events") {
      if (head) return refuse(http::status::method_not_allowed, "the event stream is a GET request", "GET");
      // The token comes in the query because a browser's EventSource cannot set an Authorization
      // header.
      auto given = query_param(query, "token");
      if (!given || !same_secret(*given, token)) return refuse(http::status::unauthorized, "missing or wrong token");
      return to(Route::To::events);
    }
    Route r;
    r.to = Route::To::page;
    r.path = path;
    return r;
  }
  // POST is a method this server takes, so an unknown address is the fault here; other methods get
  // 405 with the list of those allowed.
  if (req.method() == http::verb::post) return refuse(http::status::not_found, "no such address");
  return refuse(http::status::method_not_allowed, "method not allowed", "GET, HEAD, POST");
}

Response refusal(http::status status, std::string_view sentence, std::string_view allow, const Framing& framing) {
  Response r = plain(status, "application/json", json_string(sentence), framing);
  // HTTP requires a 401 to name the scheme that would be accepted.
  if (status == http::status::unauthorized) r.set(http::field::www_authenticate, "Bearer");
  if (!allow.empty()) r.set("Allow", allow);
  return r;
}

Response page(std::string_view path, std::span<const Asset> assets, const Framing& framing) {
  // Assets passed in win over the embedded ones. If both tables are empty, any path gets the
  // placeholder with 200; if the chosen table has entries, a path not in it gets 404.
  std::span<const Asset> table = assets.empty() ? embedded_assets() : assets;
  const Asset* asset = table.empty() ? nullptr : find_asset(table, path);
  if (!table.empty() && !asset) return refusal(http::status::not_found, "no such address", {}, framing);
  Response r = asset ? plain(http::status::ok, asset->media, std::string(asset->bytes), framing)
                     : plain(http::status::ok, "text/html; charset=utf-8", std::string(kPlaceholderPage), framing);
  r.set("Content-Security-Policy", kCsp);
  r.set("Referrer-Policy", "no-referrer");  // the address carries the token
  r.set(http::field::x_frame_options, "DENY");
  return r;
}

void dispatch(state::AppState& app, const std::shared_ptr<DecodeBudget>& budget, std::string name, Bytes body,
              bool json_body, std::function<void(Answer)> reply) {
  // A body that is not JSON reaches the command as raw bytes, without parsing and without a share
  // of the budget.
  if (!json_body) {
    invoke_handler(app, Invocation{std::move(name), std::move(body), std::move(reply), std::string("main")});
  } else if (body.size() <= kInlineParseLimit) {
    deliver_json(app, std::move(name), std::move(body), std::move(reply), true);
  } else {
    // Read before the call below, whose lambda moves body away; argument order is unspecified, so
    // body.size() written there could see an emptied body.
    std::size_t size = body.size();
    budget->submit(size, [&app, name = std::move(name), body = std::move(body),
                          reply = std::move(reply)](std::shared_ptr<void> hold) mutable {
      // The call's reply keeps the share, so it returns with the tree.
      deliver_json(app, std::move(name), std::move(body),
                   [reply = std::move(reply), hold = std::move(hold)](Answer a) { reply(std::move(a)); });
    });
  }
}

void run_batch(state::AppState& app, std::shared_ptr<DecodeBudget> budget, std::shared_ptr<Bytes> body,
               std::vector<BatchCall> calls, std::function<void(std::function<void()>)> post,
               std::function<void(std::string)> deliver) {
  auto list = std::make_shared<std::vector<BatchCall>>(std::move(calls));
  const std::size_t count = list->size();
  // run is called by index, possibly after this function has returned, so it owns or shares what
  // it uses, except app, which must outlive the batch. Nothing here reads body; the capture keeps
  // the request's bytes alive while calls can still start.
  auto run = [&app, budget = std::move(budget), body = std::move(body), list,
              deliver = std::make_shared<const std::function<void(std::string)>>(std::move(deliver))](std::size_t i) {
    BatchCall& call = (*list)[i];
    // Made on the answering thread; the loop only writes it.
    std::function<void(Answer)> reply = [deliver, id = call.id](Answer a) { (*deliver)(batch_line(id, a)); };
    // dispatch() takes ownership of its body, so each call gets its own copy of its arguments.
    Bytes args(call.args.begin(), call.args.end());
    // Moves the name out of the shared list, so each index may run only once. Arguments count as
    // JSON here: small ones are parsed on this thread, those above kInlineParseLimit wait for the
    // budget one by one.
    dispatch(app, budget, std::move(call.cmd), std::move(args), true, std::move(reply));
  };
  run_in_turns(count, std::move(run), std::move(post));
}

}  // namespace morvane::app::shell
