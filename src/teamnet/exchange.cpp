// A member's one request to its team host: TCP within 15 s, TLS pinned to the
// host's certificate, one frame out, one frame back, closed.
#include <fmt/format.h>

#include "core/json/reader.hpp"
#include "platform/net.hpp"
#include "teamnet/member.hpp"
#include "teamnet/member_parts.hpp"
#include "teamnet/state.hpp"
#include "teamnet/teamnet.hpp"
#include "teamnet/wire.hpp"

namespace morvane::teamnet {

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(15);
// The host ends every connection within 30 s; past this a stalled host no
// longer holds the caller.
constexpr auto kReplyLimit = std::chrono::seconds(45);

// The reply object when its "ok" is the boolean true; else the host's error
// text, or the refusal.
Result<json::Value> team_outcome(json::Value reply) {
  const json::Value* ok = reply.find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) return reply;
  const json::Value* error = reply.find("error");
  if (error && error->is_string()) return fail(error->as_string());
  return fail("the Quorvel refused the request");
}

}  // namespace

Result<json::Value> exchange_team_request(const std::string& host, const std::string& fingerprint,
                                          const json::Value& request, std::uint16_t port) {
  std::string pin = MV_TRY(parse_pin_fingerprint(fingerprint));
  SslCtx ctx = MV_TRY(team_client_tls_config(std::move(pin)));

  const std::string late = fmt::format("{}:{} did not answer in time", host, port);
  auto fd = platform::connect_tcp(host, port, Clock::now() + kConnectLimit);
  if (!fd) {
    if (fd.error().timed_out) return fail(late);
    return fail(fmt::format("could not reach {}:{}: {}", host, port, fd.error().why));
  }
  auto conn = MV_TRY(TeamTls::wrap(*fd, ctx, false, Clock::now() + kReplyLimit));
  // A wait past the connection's bound is the host's silence, whichever step it stalled.
  auto why = [&](const std::string& text) { return text == "timed out" ? late : text; };
  // The pin's refusal reaches the caller the way the TLS library reports a
  // verifier's own failure.
  if (auto shaken = conn->handshake(); !shaken) {
    if (!conn->verify_error().empty()) return fail("unexpected error: " + conn->verify_error());
    return fail(why(shaken.error()));
  }
  if (auto sent = write_team_frame(*conn, team_body(request)); !sent) return fail(why(sent.error()));
  auto body = read_team_frame(*conn);
  if (!body) return fail(why(body.error()));
  conn->close();
  conn.reset();

  auto reply = json::parse(*body);
  if (!reply) return fail("the Quorvel sent a reply we could not read: " + std::string(reply.error()));
  return team_outcome(std::move(*reply));
}

void set_team_exchange(state::AppState& app, TeamExchange exchange) {
  state_of(app).exchange = std::move(exchange);
}

Result<json::Value> exchange_team_request(state::AppState& app,
                                          const model::MemberEnrollment& enrollment,
                                          const json::Value& request) {
  Result<json::Value> outcome = [&]() -> Result<json::Value> {
    if (auto transport = state_of(app).exchange) {
      auto reply = MV_TRY(transport(enrollment, request));
      return team_outcome(std::move(reply));
    }
    return exchange_team_request(enrollment.host, enrollment.certFingerprint, request, enrollment.port);
  }();
  // Only the host's own word that it no longer knows this device ends the
  // membership; a host out of reach, or one refusing a single server, changes nothing.
  if (!outcome && outcome.error() == kNotAuthorised) {
    const json::Value* token = request.find("token");
    if (token && token->is_string())
      if (auto ended = end_revoked_membership(app, enrollment, token->as_string())) return fail(*ended);
  }
  return outcome;
}

}  // namespace morvane::teamnet
