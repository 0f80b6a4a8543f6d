/*
 * Makes the callback-style command road block: the entry points each turn one form of input into a
 * Payload, and call() sends it through invoke_handler and waits on a future that the reply
 * fulfils. Input that does not parse is answered with an error before anything reaches the gate.
 */
#include "app/driver.hpp"

#include <future>

#include "app/commands.hpp"
#include "core/json/reader.hpp"

namespace morvane::app {

namespace {
Answer call(state::AppState& app, std::string name, Payload payload, std::chrono::milliseconds timeout,
            std::shared_ptr<const state::LargeArgs> large = nullptr) {
  // Shared with the reply, which may run after this function has timed out and returned.
  auto promise = std::make_shared<std::promise<Answer>>();
  // Setting a promise twice throws, so the first answer claims this flag.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto future = promise->get_future();
  Invocation inv{std::move(name), std::move(payload),
                 [promise, answered](Answer a) {
                   // A second answer would be a bug of the road; keep the first.
                   if (!answered->exchange(true)) promise->set_value(std::move(a));
                 },
                 std::string("main"), std::move(large)};
  invoke_handler(app, std::move(inv));
  // Giving up does not cancel the command: it may still be running on the pool, so `app` has to
  // outlive it.
  if (future.wait_for(timeout) != std::future_status::ready)
    return error_answer("no answer within the time limit");
  return future.get();
}
}  // namespace

Answer invoke(state::AppState& app, std::string name, const json::Value& args,
              std::chrono::milliseconds timeout) {
  return call(app, std::move(name), args, timeout);
}

Answer invoke_text(state::AppState& app, std::string name, std::string_view args_json) {
  auto v = json::parse(args_json);
  if (!v) return error_answer("test driver: " + v.error());
  return call(app, std::move(name), std::move(*v), kAnswerBackstop);
}

Answer invoke_bytes(state::AppState& app, std::string name, Bytes bytes) {
  return call(app, std::move(name), std::move(bytes), kAnswerBackstop);
}

Answer invoke_body(state::AppState& app, std::string name, Bytes body, std::size_t large,
                   std::chrono::milliseconds timeout) {
  std::shared_ptr<const state::LargeArgs> kept;
  // Members over `large` bytes end up in `kept`, which must travel with the tree.
  auto args = state::parse_args(std::move(body), large, kept);
  if (!args) return error_answer(args.error());
  return call(app, std::move(name), std::move(*args), timeout, std::move(kept));
}

}  // namespace morvane::app
