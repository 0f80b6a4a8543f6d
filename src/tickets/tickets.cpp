/*
 * Takes a support ticket from typed text to a stored record, posts it over HTTP and writes the
 * result back into the store. A submit validates and saves under the store lock, lets the lock go
 * while the request runs, then locks again to record the outcome. A retry joins the same path
 * after looking up a ticket that is still queued. Tickets are matched by id across the two locked
 * stretches, because the list may change in between.
 */
#include "tickets/tickets.hpp"

#include <algorithm>

#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/time.hpp"
#include "store/store.hpp"

namespace morvane::tickets {
namespace {

// Zero-width space U+200B is not in the set, so a subject made only of those counts as text.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at `i` and its length; a stray byte stands for itself.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The lead byte's high bits give the length: E2 80 83 has lead 1110, so n is
  // 3 and the bits join to 0x2003, an em space.
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  // A sequence cut off by the end of the text is taken as one stray byte, which keeps the reads
  // below in bounds.
  if (i + n > s.size()) return {b, 1};
  char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (cb & 0x3F);
  }
  return {c, n};
}

// Needs a non-empty text, since size() - 1 would wrap. Steps back over continuation bytes, at most
// three, as a UTF-8 character has at most four bytes.
std::size_t start_of_last(std::string_view s) {
  std::size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80 && s.size() - i < 4) --i;
  return i;
}

// The request body, members in ascending key order.
struct TicketRequest {
  std::string addedAt, app, body, category, clientId, org, subject;
};

}  // namespace
}  // namespace morvane::tickets

namespace morvane::json {
template <>
struct Record<tickets::TicketRequest> {
  using T = tickets::TicketRequest;
  static constexpr std::string_view name = "TicketRequest";
  static constexpr auto fields =
      FieldTable{req("addedAt", &T::addedAt), req("app", &T::app),           req("body", &T::body),
                 req("category", &T::category), req("clientId", &T::clientId), req("org", &T::org),
                 req("subject", &T::subject)};
};
}  // namespace morvane::json

namespace morvane::tickets {

std::string trim_unicode(std::string_view s) {
  while (!s.empty()) {
    auto [c, n] = decode_at(s, 0);
    if (!is_white_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t i = start_of_last(s);
    auto [c, n] = decode_at(s, i);
    // The decoded character must reach exactly to the end. For "a" followed by a stray 0x80, i is
    // 0 and n is 1 of 2 bytes, so trimming stops there.
    if (i + n != s.size() || !is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

std::size_t code_points(std::string_view s) {
  std::size_t count = 0;
  // decode_at returns a length of at least 1, so the loop ends on malformed text too, with each
  // stray byte counted as one.
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).second) ++count;
  return count;
}

Result<model::Ticket> validate_ticket_input(store::Store& store, std::string_view subject_in,
                                            std::string_view body_in, std::string category) {
  std::string subject = trim_unicode(subject_in);
  std::string body = trim_unicode(body_in);
  // Both checks see the trimmed text: a subject of spaces is refused as empty, and 120 characters
  // with spaces around them still pass.
  if (body.empty() || subject.empty()) return fail("A ticket needs a subject and a description.");
  if (code_points(subject) > kMaxSubject) return fail("Keep the subject under 120 characters.");
  if (code_points(body) > kMaxBody) return fail("Keep the description under 4000 characters.");
  model::Ticket t{.id = new_prefixed_id("tkt"),
                  .subject = std::move(subject),
                  .body = std::move(body),
                  .category = std::move(category),
                  .addedAt = now_rfc3339(),
                  .status = "queued"};
  store.support.tickets.push_back(t);
  // The caller's lock keeps the new ticket last in the list, so pop_back removes this one and
  // memory again matches what was saved before.
  if (auto saved = store::save_store(store); !saved) {
    store.support.tickets.pop_back();
    return fail(saved.error());
  }
  return t;
}

std::string ticket_request_body(const std::string& org, const model::Ticket& t) {
  // The values are matched by position to the fields of TicketRequest, all of them strings, so a
  // swapped pair would still compile. The ticket's own id goes out as clientId.
  return json::to_text(TicketRequest{t.addedAt, std::string(kUserAgentApp), t.body, t.category, t.id,
                                     org, t.subject});
}

Outcome send_ticket(const std::string& org, const model::Ticket& ticket,
                    std::chrono::milliseconds limit) {
  std::optional<std::string> base = endpoints::url(endpoints::Id::service);
  if (!base) return {.error = std::string(kServiceNotConfigured)};
  http::Request r{.method = "POST", .url = *base + "/api/tickets"};
  r.timeout = limit;
  http::set_json(r, ticket_request_body(org, ticket));
  auto answer = http::send(r);
  auto refused = [](int status) { return Outcome{.error = "support returned HTTP " + http::status_text(status)}; };
  if (!answer) {
    const http::Error& e = answer.error();
    // Once the head has come, the status decides; a body that could not be
    // read only loses the identifier.
    const bool head_came = e.stage == http::Error::Stage::body || e.stage == http::Error::Stage::too_large;
    if (head_came && e.status != 0) {
      if (e.status < 200 || e.status > 299) return refused(e.status);
      // Delivered without a remote id. Counting this as a failure would leave the ticket queued,
      // and a retry would post it a second time.
      return {.delivered = true};
    }
    return {.error = "could not reach support: " + e.message};
  }
  if (!answer->ok()) return refused(answer->status);
  Outcome out{.delivered = true};
  // A 2xx answer counts as delivered even if its body is not JSON or its id is not a string;
  // remote_id then stays empty.
  if (auto v = json::parse(answer->body); v && v->is_object())
    if (const json::Value* id = v->find("id"); id && id->is_string()) out.remote_id = id->as_string();
  return out;
}

Result<model::Ticket> apply_ticket_outcome(store::Store& store, const std::string& id,
                                           const Outcome& outcome) {
  auto& list = store.support.tickets;
  auto it = std::find_if(list.begin(), list.end(), [&](const model::Ticket& t) { return t.id == id; });
  if (it == list.end()) return fail("No such ticket.");
  if (outcome.delivered) {
    it->status = "sent";
    it->remoteId = outcome.remote_id;
    it->lastError.reset();
  } else {
    // The status is left alone, so a queued ticket stays open to cmd_retry_ticket.
    it->lastError = outcome.error;
  }
  model::Ticket updated = *it;
  MV_CHECK(store::save_store(store));
  return updated;
}

model::SupportSummary build_support_summary(const store::Store& store) {
  model::SupportSummary s{store.support.tickets};
  // Sorts a copy, newest first, leaving the stored order as it is. The times are compared as text,
  // which follows time as long as they share one format and offset; equal times keep their stored
  // order.
  std::stable_sort(s.tickets.begin(), s.tickets.end(),
                   [](const model::Ticket& a, const model::Ticket& b) { return a.addedAt > b.addedAt; });
  return s;
}

namespace {
// Sends a copy of the ticket with no lock held, then records the outcome.
Result<std::string> deliver(state::AppState& app, const model::Ticket& ticket, const std::string& org) {
  Outcome outcome = send_ticket(org, ticket);
  auto store = app.store.lock();
  // A failed delivery is not an error here: the caller gets the ticket with lastError set. Errors
  // come from a ticket that is gone or a save that failed.
  auto updated = MV_TRY(apply_ticket_outcome(*store, ticket.id, outcome));
  return json::to_text(updated);
}
}  // namespace

Result<std::string> cmd_submit_ticket(state::AppState& app, std::string subject, std::string body,
                                      std::string category) {
  model::Ticket ticket;
  std::string org;
  {
    auto store = app.store.lock();
    auto made = MV_TRY(validate_ticket_input(*store, subject, body, std::move(category)));
    ticket = std::move(made);
    // The organisation's name is copied while the lock is held, because deliver runs after this
    // block has released it and takes the lock itself.
    org = store->org.name;
  }
  return deliver(app, ticket, org);
}

Result<std::string> cmd_retry_ticket(state::AppState& app, std::string ticket_id) {
  model::Ticket ticket;
  std::string org;
  {
    auto store = app.store.lock();
    const auto& list = store->support.tickets;
    auto it = std::find_if(list.begin(), list.end(), [&](const model::Ticket& t) { return t.id == ticket_id; });
    if (it == list.end()) return fail("No such ticket.");
    // A ticket that has already been sent is returned as it stands, with no second post.
    if (it->status != "queued") return json::to_text(*it);
    ticket = *it;
    org = store->org.name;
  }
  return deliver(app, ticket, org);
}

Result<std::string> cmd_support_summary(state::AppState& app) {
  // The temporary lock lasts to the end of the full expression, so the summary is built under it.
  return json::to_text(build_support_summary(*app.store.lock()));
}

}  // namespace morvane::tickets
