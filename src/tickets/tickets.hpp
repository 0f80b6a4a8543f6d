#pragma once
#include <span>
// Support tickets: stored first, then posted to the maker's web service;
// an undelivered ticket stays "queued" with the reason until it is retried.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "model/support.hpp"
#include "state/app_state.hpp"

namespace morvane::state {
struct Command;
}

namespace morvane::tickets {

inline constexpr std::size_t kMaxSubject = 120;  // code points
inline constexpr std::size_t kMaxBody = 4000;
inline constexpr std::string_view kUserAgentApp = "morvane/1.1.34";
// The lastError of a ticket filed while no address for the service is set.
inline constexpr std::string_view kServiceNotConfigured =
    "could not reach support: the maker's web service is not configured on this installation";

// What one delivery attempt came to.
struct Outcome {
  bool delivered = false;
  std::optional<std::string> remote_id;  // when delivered
  std::string error;                     // when not
};

// Text with Unicode White_Space removed at both ends, and its length in code points.
std::string trim_unicode(std::string_view text);
std::size_t code_points(std::string_view text);

// Checks the input, makes the ticket, appends it and saves; on a failed save
// the ticket is taken out again. The caller holds the store lock.
Result<model::Ticket> validate_ticket_input(store::Store& store, std::string_view subject,
                                            std::string_view body, std::string category);
// The JSON body of the request: seven texts, keys in ascending order.
std::string ticket_request_body(const std::string& org, const model::Ticket& ticket);
// One POST to <service>/api/tickets, bounded by `limit`. Touches no state.
Outcome send_ticket(const std::string& org, const model::Ticket& ticket,
                    std::chrono::milliseconds limit = std::chrono::seconds(20));
// Records the outcome on the ticket of that id and saves. The caller holds the store lock.
Result<model::Ticket> apply_ticket_outcome(store::Store& store, const std::string& id,
                                           const Outcome& outcome);
model::SupportSummary build_support_summary(const store::Store& store);

Result<std::string> cmd_submit_ticket(state::AppState& app, std::string subject, std::string body,
                                      std::string category);
Result<std::string> cmd_retry_ticket(state::AppState& app, std::string ticket_id);
Result<std::string> cmd_support_summary(state::AppState& app);

// The declarations of the commands above.
std::span<const state::Command> commands();

}  // namespace morvane::tickets
