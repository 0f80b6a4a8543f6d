// Sign in with Apple through the maker's relay: the browser shows Apple's
// page, Apple posts its answer to the relay, and the core polls the relay for
// the identity token of its own attempt.
#include <atomic>
#include <future>
#include <memory>

#include "accounts/accounts.hpp"
#include "accounts/state.hpp"
#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "logs/logs.hpp"
#include "platform/opener.hpp"
#include "store/store.hpp"

namespace morvane::accounts {
namespace {

using namespace std::chrono_literals;

// The stored count is in milliseconds and zero stands for the 2 s default, so 50 gives 50 ms. It
// is read before each wait, so a change reaches a running attempt at its next pause.
std::chrono::milliseconds pause(state::AppState& app) {
  auto v = state_of(app).apple_pause.load();
  return v ? std::chrono::milliseconds(v) : std::chrono::milliseconds(2s);
}
// Read once, when an attempt is built; a later change leaves a running attempt's end where it was.
std::chrono::milliseconds deadline(state::AppState& app) {
  auto v = state_of(app).apple_deadline.load();
  return v ? std::chrono::milliseconds(v) : std::chrono::milliseconds(180s);
}

// 32 lower-case hex digits of a fresh version-4 UUID, without hyphens.
std::string simple_uuid() {
  std::string id = new_prefixed_id("x").substr(2);
  std::erase(id, '-');
  return id;
}

// What one poll of the relay decided.
struct Poll {
  // Pending leads to another poll, the other two end the attempt. The text is filled in for a
  // token alone and may be empty even then.
  enum class Kind { pending, token, abandoned } kind;
  std::string token;
};

// A failure here ends the attempt, as poll() does not try again. Just a 404 means "no answer yet",
// and it is tested before the body is parsed because its body does not matter.
Result<Poll> poll_relay(const std::string& url) {
  http::Request r{.url = url};
  r.timeout = 15s;
  r.max_body = 1u << 20;
  auto answer = http::send(r);
  if (!answer) return fail("could not reach the membership service: " + answer.error().message);
  if (answer->status == 404) return Poll{Poll::Kind::pending, {}};
  auto body = json::parse(answer->body);
  if (answer->ok()) {
    if (!body) return fail("unexpected answer from the membership service: " + body.error());
    const json::Value* error = body->is_object() ? body->find("error") : nullptr;
    // In a successful answer a non-empty error text means the attempt was abandoned. An empty one
    // is passed over: {"error":"","idToken":"abc"} yields the token "abc".
    if (error && error->is_string() && !error->as_string().empty())
      return Poll{Poll::Kind::abandoned, {}};
    const json::Value* token = body->is_object() ? body->find("idToken") : nullptr;
    // A missing idToken becomes an empty text, which split_token later refuses because it has no
    // dots.
    return Poll{Poll::Kind::token, token && token->is_string() ? token->as_string() : ""};
  }
  // An error status may carry a body that is not JSON; it then falls through to the plain status
  // text.
  if (body && body->is_object())
    if (const json::Value* error = body->find("error"); error && error->is_string())
      return fail(error->as_string());
  return fail("membership service returned HTTP " + http::status_text(answer->status));
}

}  // namespace

void set_apple_timing_for_testing(state::AppState& app, std::chrono::milliseconds p,
                                  std::chrono::milliseconds d) {
  state_of(app).apple_pause = p.count();
  state_of(app).apple_deadline = d.count();
}

namespace {

// The linked account of a relay's token, signed in.
AppleOutcome finish_sign_in(state::AppState& app, const std::string& token, const std::string& nonce) {
  // A token that fails verification returns here, before the current session is touched.
  auto claims = MV_TRY(verify_apple_token(token, nonce));

  std::optional<model::User> user;
  {
    // The user is copied out, so the record stays usable once this block has released the store
    // lock; the account switch runs after that.
    auto store = app.store.lock();
    for (const auto& u : store->users)
      if (u.appleUserId && *u.appleUserId == claims.sub) {
        user = u;
        break;
      }
  }
  if (!user) return fail("No local account is linked to that Apple identity.");
  MV_CHECK(switch_signed_in_account(app, user->id));
  logs::log_event(app, "team", model::Severity::info, "Signed in with Apple", user->username);
  return user;
}

// One attempt between its polls: each pause is a timer, each poll a bounded
// request on the pool.
struct Attempt : std::enable_shared_from_this<Attempt> {
  Attempt(state::AppState& app, std::string nonce, std::string poll_url,
          std::function<void(AppleOutcome)> done)
      : app(app), nonce(std::move(nonce)), poll_url(std::move(poll_url)),
        until(MonotonicClock::now() + deadline(app)), done(std::move(done)) {}

  void wait_then_poll() {
    // The deadline is tested before the pause, not after it, so the last poll may start late: with
    // a 2 s pause and 180 s allowed, a check at 179 s still polls at 181 s, and a pending answer
    // then times out.
    if (MonotonicClock::now() >= until) return done(fail("Apple sign-in timed out."));
    app.runtime.after(pause(app), [self = shared_from_this()] { self->poll(); });
  }

  void poll() {
    auto answer = poll_relay(poll_url);
    if (!answer) return done(fail(answer.error()));
    if (answer->kind == Poll::Kind::pending) return wait_then_poll();
    // An empty user inside a successful result tells an abandoned sign-in apart from a failed one.
    if (answer->kind == Poll::Kind::abandoned) return done(std::optional<model::User>());
    done(finish_sign_in(app, answer->token, nonce));
  }

  state::AppState& app;
  const std::string nonce, poll_url;
  const MonoTime until;
  std::function<void(AppleOutcome)> done;
};

}  // namespace

void apple_sign_in_start(state::AppState& app, std::function<void(AppleOutcome)> done) {
  std::optional<std::string> service = endpoints::url(endpoints::Id::service);
  std::optional<std::string> apple = endpoints::url(endpoints::Id::apple);
  // This failure and the browser's below call done on the caller's thread, before the function
  // returns.
  if (!service || !apple) return done(fail(std::string(kAppleNotConfigured)));

  // The state picks this attempt's answer at the relay, while the nonce must come back inside the
  // signed token. Each is 64 hex digits, so neither needs escaping in the address.
  const std::string state = simple_uuid() + simple_uuid();
  const std::string nonce = simple_uuid() + simple_uuid();
  const std::string account = *service + "/api/account";
  const std::string authorize = *apple + "/auth/authorize?client_id=" + std::string(kAppleClientId) +
                                "&redirect_uri=" + http::percent_encode(account + "/apple-return") +
                                "&response_type=code%20id_token&scope=name%20email"
                                "&response_mode=form_post&state=" +
                                state + "&nonce=" + nonce;
  if (auto opened = platform::open_url(authorize); !opened)
    return done(fail("could not open your browser: " + opened.error()));

  auto attempt = std::make_shared<Attempt>(app, nonce, account + "/apple-session/" + state,
                                           std::move(done));
  attempt->wait_then_poll();
}

AppleOutcome apple_sign_in_flow(state::AppState& app) {
  std::promise<AppleOutcome> outcome;
  auto future = outcome.get_future();
  // The callback refers to a promise on this stack frame, which get() keeps in place by blocking
  // until the outcome is set.
  apple_sign_in_start(app, [&outcome](AppleOutcome r) { outcome.set_value(std::move(r)); });
  return future.get();
}

}  // namespace morvane::accounts
