// The Google sign-in of the installed-app flow: the browser shows Google's
// consent page and comes back to a one-shot listener on 127.0.0.1, whose code
// is exchanged with a PKCE verifier for the refresh token that is the whole
// connection. No lock is held anywhere here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "backup/gdrive.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/endpoints.hpp"
#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "logs/logs.hpp"
#include "platform/files.hpp"
#include "platform/listen.hpp"
#include "platform/opener.hpp"
#include "store/secrets.hpp"
#include "platform/fd.hpp"

namespace morvane::backup::gdrive {

namespace {

using Clock = MonotonicClock;

// Manages the Drive connection from sign-in to removal, with the refresh token as its centre.
// gdrive_sign_in binds the listener before it opens the browser, because the port is part of the
// redirect address, then waits on the listener and the opener together and hands the first real
// request to finish_sign_in. That checks the state, exchanges the code through post_token_form,
// stores the token with keep and answers the browser. gdrive_access_token uses the same token
// request with the stored token, and gdrive_status and gdrive_disconnect work on that same
// credential entry.
constexpr std::string_view kRevokeHint =
    "the local connection was removed anyway; the access can be revoked on your Google "
    "account's permissions page (https://myaccount.google.com/permissions)";

using platform::Fd;

// Answers are written in full; a browser that went away is no failure.
void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would by default end the whole process. The call may take only part of the bytes, hence the
    // loop.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The request's first line, line end included; none when the browser sent
// nothing usable in time. The whole read has one bound, however the bytes
// trickle in.
std::optional<std::string> read_request_line(int fd, Clock::time_point until) {
  // 16384 bytes, line end included. A longer line leaves the loop without its newline and is
  // refused by the check at the end.
  constexpr std::size_t kMaxLine = 16u << 10;
  std::string line;
  char c = 0;
  while (line.size() < kMaxLine) {
    pollfd p{fd, POLLIN, 0};
    int ready = clock::poll_until(&p, 1, until);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    // One byte at a time, so reading stops exactly at the newline and the request's headers are
    // left in the socket.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line += c;
    if (c == '\n') break;
  }
  if (line.empty() || line.back() != '\n' || !is_valid_utf8(line)) return std::nullopt;
  return line;
}

// Splits on runs of whitespace and yields no empty words: "GET /?code=x HTTP/1.1" gives three. The
// views point into the caller's text, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (i < line.size()) {
    while (i < line.size() && space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string query_decode(std::string_view v) {
  return path_text(std::filesystem::path(*percent_decode(v, true, true)));
}

// The page can show text that came in with the redirect, such as its error value, which would
// otherwise be read as markup. Going byte by byte is fine for UTF-8, since no byte of a multi-byte
// character equals one of these five.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The opener runs beside the wait for the redirect: a handler that is the
// browser itself may only return once the page it fetched was answered.
struct OpenerRun {
  // Becomes readable once the opener has written to it, which lets one poll wait for the opener
  // and the listener together.
  Fd done{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::mutex lock;
  // Empty until the opener has returned. Written on the opener's thread and read by the waiting
  // one, so both take the lock.
  std::optional<Status> result;
};

// Picks the most telling text the answer offers: the description, then the error code, then the
// bare HTTP status. A body of {"error":"invalid_grant"} gives "invalid_grant", and one that is not
// a JSON object gives the status.
std::string token_detail(int status, std::string_view body) {
  if (auto v = json::parse(body); v && v->is_object()) {
    if (const json::Value* d = v->find("error_description"); d && d->is_string())
      return d->as_string();
    if (const json::Value* e = v->find("error"); e && e->is_string()) return e->as_string();
  }
  return "HTTP " + http::status_text(status);
}

}  // namespace

Result<OAuthClient> oauth_client() {
  auto id = endpoints::setting(kClientIdVar);
  auto secret = endpoints::setting(kClientSecretVar);
  // One setting without the other counts as not configured.
  if (!id || !secret) return fail(std::string(kNotConfigured));
  return OAuthClient{std::move(*id), std::move(*secret)};
}

// The length is in bytes, and the text comes out a third longer: 24 bytes give 32 characters, 64
// give 86. The raw bytes are wiped, while the returned text is the caller's to clear.
std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  os_random_bytes(raw.data(), raw.size());
  std::string out = base64url_encode(raw);
  wipe(raw);
  return out;
}

Pkce pkce_pair() {
  Pkce p;
  p.verifier = random_token(64);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // S256 hashes the verifier as the text that is later sent, not the 64 random bytes behind it.
  // Hashing those would make the token exchange fail.
  SHA256(reinterpret_cast<const unsigned char*>(p.verifier.data()), p.verifier.size(), digest);
  p.challenge = base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return p;
}

// Takes the second word of the request line as the target and reads code, state and error from its
// query. Other names and pieces without "=" are skipped, and a repeated name keeps its last value.
// For "GET /?code=x&state=y HTTP/1.1" the loop runs twice and yields code "x" and state "y".
Result<Redirect> parse_oauth_redirect(std::string_view line) {
  auto w = words(line);
  if (w.size() < 2) return fail("the browser sent a request we could not read");
  std::string_view target = w[1];
  std::string_view query;
  // A target without "?" leaves the query empty; the loop then finds nothing and the result is the
  // missing-code error.
  if (auto q = target.find('?'); q != std::string_view::npos) query = target.substr(q + 1);
  std::optional<std::string> code, state, error;
  while (true) {
    std::size_t amp = query.find('&');
    // With no "&" left, amp is npos and substr takes the whole rest, so the last piece is still
    // handled before the break.
    std::string_view piece = query.substr(0, amp);
    if (std::size_t eq = piece.find('='); eq != std::string_view::npos) {
      std::string_view name = piece.substr(0, eq);
      std::string value = query_decode(piece.substr(eq + 1));
      if (name == "code") code = std::move(value);
      else if (name == "state") state = std::move(value);
      else if (name == "error") error = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Looked at before the code, so a declined consent is reported as such and not as a missing
  // code.
  if (error) {
    if (*error == "access_denied") return fail("you declined the Google sign-in");
    return fail("Google refused the sign-in: " + *error);
  }
  if (!code || !state) return fail("Google's answer carried no authorization code");
  return Redirect{std::move(*code), std::move(*state)};
}

std::string oauth_answer_page(std::string_view message, bool success) {
  std::string body = fmt::format(
      "<!doctype html><meta charset=utf-8><title>Morvane</title>"
      "<body style=\"font-family:-apple-system,system-ui,sans-serif;background:#0a0d11;"
      "color:#e7ebf0;display:flex;align-items:center;justify-content:center;height:100vh;"
      "margin:0\">"
      "<div style=\"text-align:center;max-width:30rem;padding:2rem\">"
      "<div style=\"width:9px;height:9px;border-radius:50%;background:{};margin:0 auto 1rem\">"
      "</div>"
      "<h1 style=\"font-size:1.1rem;font-weight:600;margin:0 0 .5rem\">{}</h1>"
      "<p style=\"color:#8b97a6;font-size:.9rem;margin:0\">You can close this tab and go back to "
      "Morvane.</p></div>",
      success ? "#0a7d55" : "#b23b2e", html_escape(message));
  // The HTTP status is 200 for failures too; the page's text and the colour of its dot carry the
  // outcome. The length is counted in bytes after escaping, as Content-Length requires.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
}

Result<TokenResponse> post_token_form(const http::Pairs& pairs) {
  http::Request r{.method = "POST", .url = *endpoints::url(endpoints::Id::google_oauth) + "/token"};
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += percent_encode(name) + "=" + percent_encode(value);
  }
  r.body = std::move(body);
  r.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
  r.timeout = std::chrono::seconds(30);
  auto answer = http::send(r);
  // The form holds the client secret and a code or refresh token in encoded form, so it is cleared
  // before any of the returns below.
  wipe(*r.body);
  // Status 0 is treated as no answer at all. An error that does carry a status goes on, so a 400
  // whose body was lost is still reported as a refusal, and a 200 without a body fails at the
  // parsing.
  if (!answer && answer.error().status == 0)
    return fail("could not reach Google to exchange the sign-in: " + answer.error().message);
  // A body that could not be read counts as empty.
  const int status = answer ? answer->status : answer.error().status;
  std::string text = answer ? std::move(answer->body) : std::string();
  if (status < 200 || status > 299)
    return fail("Google refused the token exchange: " + token_detail(status, text));
  auto v = json::parse(text);
  if (!v) return fail("Google's token answer could not be read: " + v.error());
  if (!v->is_object()) return fail("Google's token answer could not be read: not a JSON object");
  TokenResponse t;
  const json::Value* access = v->find("access_token");
  if (!access || !access->is_string())
    return fail("Google's token answer could not be read: missing field `access_token`");
  t.access_token = access->as_string();
  // Only access_token is required. A missing or wrongly typed refresh_token, or an expires_in that
  // is negative or no integer, is left unset, and the caller decides whether that matters.
  if (const json::Value* rt = v->find("refresh_token"); rt && rt->is_string())
    t.refresh_token = rt->as_string();
  if (const json::Value* e = v->find("expires_in"); e && e->is_integer() && e->as_sint() >= 0)
    t.expires_in = e->as_uint();
  return t;
}

namespace {

// The one-shot listener the browser comes back to, on a port the system chose.
struct RedirectListener {
  Fd listener;
  // Goes into both the consent address and the token exchange. OAuth requires the two to match, so
  // build it once and pass it on.
  std::string redirect_uri;
};

Result<RedirectListener> open_redirect_listener() {
  // Port 0 lets the system pick a free port, which is read back from the result for the address.
  auto bound = platform::listen_tcp("127.0.0.1", 0, {.backlog = 16});
  if (!bound)
    return fail("could not open a local port for the Google redirect: " + bound.error().why);
  return RedirectListener{std::move(bound->fd), fmt::format("http://127.0.0.1:{}", bound->port)};
}

// access_type=offline is what asks Google for a refresh token, and prompt=consent makes it issue
// one again for an account that has already agreed. Without them a repeated sign-in could end with
// an access token only.
std::string consent_url(const OAuthClient& client, const std::string& redirect_uri,
                        const Pkce& pkce, const std::string& state) {
  return *endpoints::url(endpoints::Id::google_auth) + "/o/oauth2/v2/auth" +
         "?client_id=" + percent_encode(client.id) +
         "&redirect_uri=" + percent_encode(redirect_uri) +
         "&response_type=code&scope=" + percent_encode(kScope) +
         "&code_challenge=" + percent_encode(pkce.challenge) +
         "&code_challenge_method=S256&state=" + percent_encode(state) +
         "&access_type=offline&prompt=consent";
}

// Opens the browser on one of the app's threads; `done` tells when it is through.
Result<std::shared_ptr<OpenerRun>> open_browser(state::AppState& app, const std::string& url) {
  // Shared with the spawned task, which may still be inside open_url when the sign-in has already
  // returned. Its own reference keeps the descriptor and the lock alive until then.
  auto opener = std::make_shared<OpenerRun>();
  if (opener->done.fd < 0) return fail(platform::os_error_text(errno));
  app.runtime.spawn([opener, url] {
    Status opened = platform::open_url(url);
    {
      // The result is stored before the eventfd is written, so a waiter woken by it finds the
      // result in place.
      std::lock_guard lock(opener->lock);
      opener->result = std::move(opened);
    }
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(opener->done.fd, &one, sizeof one);
  });
  return opener;
}

// The sign-in ended by the redirect the browser brought: its code is
// exchanged for the refresh token, which `keep` stores.
Result<std::string> finish_sign_in(const Fd& conn, const std::string& line, OAuthClient& client,
                                   Pkce& pkce, const std::string& state,
                                   const std::string& redirect_uri,
                                   const std::function<Status(const std::string&)>& keep) {
  // Whatever happens next, the browser learns it from this page.
  auto finish = [&](Result<std::string> outcome) -> Result<std::string> {
    if (outcome)
      send_all(conn.fd, oauth_answer_page(kConnectedPage, true));
    else
      send_all(conn.fd, oauth_answer_page(outcome.error(), false));
    return outcome;
  };
  auto redirect = parse_oauth_redirect(line);
  if (!redirect) return finish(fail(redirect.error()));
  // The state ties the redirect to this sign-in. Checking it before the exchange means that a code
  // arriving with a different state is never sent to Google.
  if (!same_secret(redirect->state, state))
    return finish(fail("the sign-in did not come back the way it went out — it was not completed"));
  auto tokens = post_token_form({{"client_id", client.id},
                                 {"client_secret", client.secret},
                                 {"code", redirect->code},
                                 {"code_verifier", pkce.verifier},
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", redirect_uri}});
  // Both are references to gdrive_sign_in's own strings, so this clears the originals. The one
  // exchange is done by now; nothing after this point may need them.
  wipe(client.secret);
  wipe(pkce.verifier);
  if (!tokens) return finish(fail(tokens.error()));
  // The sign-in is only after the refresh token; gdrive_access_token requests a new access token
  // when one is needed.
  wipe(tokens->access_token);
  if (!tokens->refresh_token)
    return finish(fail(
        "Google did not return a refresh token — revoke Morvane's access on your Google "
        "account's permissions page (https://myaccount.google.com/permissions) and connect "
        "again"));
  // The token is stored before the success page goes out, so a failing store shows up in the
  // browser as an error and not as a connection.
  if (auto kept = keep(*tokens->refresh_token); !kept) return finish(fail(kept.error()));
  return finish(std::move(*tokens->refresh_token));
}

}  // namespace

Result<std::string> gdrive_sign_in(state::AppState& app,
                                   const std::function<Status(const std::string&)>& keep,
                                   SignInLimits limits) {
  auto client = MV_TRY(oauth_client());
  auto [listener, redirect_uri] = MV_TRY(open_redirect_listener());
  Pkce pkce = pkce_pair();
  const std::string state = random_token(24);
  const std::string url = consent_url(client, redirect_uri, pkce, state);
  // The listener is already accepting by now, so even an immediate redirect finds an open port.
  auto opener = MV_TRY(open_browser(app, url));

  // A fixed end point for the whole wait, so stray connections and interrupted polls do not extend
  // it.
  const auto until = Clock::now() + limits.deadline;
  bool watch_opener = true;
  while (true) {
    pollfd p[2] = {{listener.fd, POLLIN, 0}, {opener->done.fd, POLLIN, 0}};
    // Once the opener is through, only the first entry is polled and the listener alone can wake
    // the loop.
    int ready = clock::poll_until(p, watch_opener ? 2 : 1, until);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return fail("the Google redirect never arrived: " + platform::os_error_text(errno));
    if (ready == 0) return fail("the Google sign-in was not finished in time");
    if (watch_opener && (p[1].revents & POLLIN)) {
      // The eventfd is never read and would stay readable, making each further poll return at
      // once. Dropping it from the set prevents a busy loop.
      watch_opener = false;
      std::lock_guard lock(opener->lock);
      // Only a failed opener ends the sign-in here. After a successful one the wait for the
      // redirect goes on.
      if (opener->result && !*opener->result)
        return fail("could not open your browser: " + opener->result->error());
    }
    // The wake-up came from the opener alone, so accepting now could block past the deadline.
    if (!(p[0].revents & POLLIN)) continue;
    Fd conn{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (conn.fd < 0) {
      // These errors concern one connection or one interrupted call, not the listener, so the wait
      // goes on.
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      return fail("the Google redirect never arrived: " + platform::os_error_text(errno));
    }
    // The read gets the shorter of the two limits: with 4 seconds left of the deadline and a read
    // limit of 10, it may take 4.
    auto line = read_request_line(conn.fd, std::min(until, Clock::now() + limits.read_timeout));
    // A connection that brought no usable line is not the redirect. Passing it on would end the
    // sign-in before the real one arrived.
    if (!line || trim(*line).empty()) continue;
    auto w = words(*line);
    // Browsers ask for the icon on their own. Treated as the redirect, that request would fail for
    // its missing code and use up the sign-in.
    if (w.size() >= 2 && w[1].starts_with("/favicon")) {
      send_all(conn.fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      continue;
    }

    // The first request that gets this far decides the sign-in, whether it succeeds or fails;
    // there is no second try on the same listener.
    return finish_sign_in(conn, *line, client, pkce, state, redirect_uri, keep);
  }
}

Result<std::string> gdrive_access_token() {
  auto refresh = store::get_secret(kRefreshTokenEntry);
  if (!refresh) return fail(std::string(kNotConnected));
  auto client = oauth_client();
  if (!client) {
    wipe(*refresh);
    return fail(client.error());
  }
  auto t = post_token_form({{"client_id", client->id},
                            {"client_secret", client->secret},
                            {"refresh_token", *refresh},
                            {"grant_type", "refresh_token"}});
  // Both secrets are cleared before the answer is checked, so a failed request leaves neither
  // behind in these strings.
  wipe(*refresh);
  wipe(client->secret);
  if (!t) return fail(t.error());
  if (t->refresh_token) wipe(*t->refresh_token);
  return std::move(t->access_token);
}

// Looks only at local state and sends nothing to Google: connected means that a token could be
// read, not that Google still accepts it. Connected and configured are found separately, so a
// stored token without client settings shows as connected but not configured.
GdriveStatus gdrive_status() {
  GdriveStatus s;
  auto token = store::get_secret(kRefreshTokenEntry);
  s.connected = token.has_value();
  if (token) wipe(*token);
  if (auto client = oauth_client(); !client) {
    s.configured = false;
    s.reason = client.error();
  } else {
    wipe(client->secret);
  }
  return s;
}

// The token is read first because the revocation needs it, and the local entry is deleted whatever
// Google answers. Without a stored token no request is sent.
GdriveStatus gdrive_disconnect(state::AppState& app) {
  std::optional<std::string> revoke_failure;
  if (auto token = store::get_secret(kRefreshTokenEntry)) {
    http::Request r{.method = "POST",
                    .url = *endpoints::url(endpoints::Id::google_oauth) + "/revoke"};
    r.headers.push_back({"content-type", "application/x-www-form-urlencoded"});
    r.body = "token=" + percent_encode(*token);
    r.timeout = std::chrono::seconds(30);
    wipe(*token);
    auto answer = http::send(r);
    wipe(*r.body);
    // A 400 counts as done, since Google gives that answer for a token it no longer accepts and
    // there is nothing left to revoke. Other refusals and an unreachable server are logged and
    // become the reason in the returned status.
    if (!answer)
      revoke_failure = "could not reach Google to revoke access: " + answer.error().message;
    else if (!answer->ok() && answer->status != 400)
      revoke_failure = "Google refused to revoke the token: HTTP " + http::status_text(answer->status);
    if (revoke_failure)
      logs::log_event(app, "integration", model::Severity::warn, "Google Drive access could not be revoked",
                      *revoke_failure + " — " + std::string(kRevokeHint));
  }
  // A token the keyring kept shows in the status read next, still connected.
  (void)store::delete_secret(kRefreshTokenEntry);
  GdriveStatus s = gdrive_status();
  // Only a failed revocation is this answer's reason.
  s.reason = std::move(revoke_failure);
  return s;
}

}  // namespace morvane::backup::gdrive
