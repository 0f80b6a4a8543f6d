// A member's request to its team host, over the transport AppState carries.
#include "teamnet/teamnet.hpp"

namespace morvane::teamnet {

Result<json::Value> exchange_team_request(state::AppState& app,
                                          const model::MemberEnrollment& enrollment,
                                          const json::Value& request) {
  auto transport = app.team_exchange;
  if (!transport) return fail("the team network is not available in this build yet");
  auto reply = transport(enrollment, request);
  if (!reply) return fail(reply.error());
  const json::Value* ok = reply->find("ok");
  if (ok && ok->is_bool() && ok->as_bool()) return std::move(*reply);
  const json::Value* error = reply->find("error");
  if (error && error->is_string()) return fail(error->as_string());
  return fail("the Quorvel refused the request");
}

}  // namespace morvane::teamnet
