#pragma once
// The browser shell's router: what a request asks for and who may ask, the
// plain responses (refusals and the interface's files), and the road from a
// call's body to its command, for a call of its own and a batch's calls. It
// writes nothing: the connection sends what it answers.
#include <boost/beast/http.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/invocation.hpp"
#include "app/shell/batch.hpp"
#include "app/shell/decode_budget.hpp"
#include "app/shell/writer.hpp"
#include "state/app_state.hpp"

namespace morvane::app::shell {

// Bodies above this are parsed on the pool: parsing megabytes on the loop
// thread would stall every other connection.
inline constexpr std::size_t kInlineParseLimit = 64 * 1024;

// The names this server answers to and the origins of its own pages.
struct Callers {
  std::array<std::string, 2> hosts, origins;
  bool host_allowed(std::string_view host) const;
  bool origin_allowed(std::string_view origin) const;
};

struct Route {
  enum class To { refusal, command, batch, events, page };
  To to = To::refusal;
  // A refusal: its status, sentence and the methods allowed, if it names them.
  boost::beast::http::status status{};
  std::string_view sentence;
  std::string_view allow;
  bool unsound = false;  // the request's framing: the connection takes no further request
  bool token_shown = false;
  std::string command;    // of a call of its own
  std::string_view path;  // of a page, within the request
};

// Host first: a page on another name that resolves here (DNS rebinding) gets
// no further than that. Commands and the event stream need the token.
Route route(const boost::beast::http::request_header<>& req, const Callers& callers, std::string_view token);

// What a plain response is framed with.
struct Framing {
  unsigned version = 11;
  bool keep_alive = false;
  bool head = false;  // a HEAD request: the length alone
};

Response refusal(boost::beast::http::status status, std::string_view sentence, std::string_view allow,
                 const Framing& framing);

// GET of `path`: the file of `assets` (empty: the embedded interface; a build
// without one answers with a short page), or a refusal when there is none.
Response page(std::string_view path, std::span<const Asset> assets, const Framing& framing);

// The one road from a call's body to its command, for a call of its own and
// for each call of a batch alike. On the loop's own thread: a small JSON call
// of a command that works in memory alone, or a quick read of the store, is
// answered there when what the gate reads can be had without waiting.
void dispatch(state::AppState& app, const std::shared_ptr<DecodeBudget>& budget, std::string name, Bytes body,
              bool json_body, std::function<void(Answer)> reply);

// Starts a batch's calls, one per turn (`post` hands the next turn to the
// loop); each answer's line goes to `deliver` on the thread that answered.
// The calls still to go keep `body` (whose text their arguments are in), not
// the connection: a client that leaves does not take back what it asked.
void run_batch(state::AppState& app, std::shared_ptr<DecodeBudget> budget, std::shared_ptr<Bytes> body,
               std::vector<BatchCall> calls, std::function<void(std::function<void()>)> post,
               std::function<void(std::string)> deliver);

}  // namespace morvane::app::shell
