/*
 * Asks an RDAP service about a domain and turns the JSON reply into an expiry record. The steps
 * are making a client, looking up the name, and reading the returned text. The lookup reports
 * trouble as a failed result, while the reader always returns a record and puts trouble in its
 * error field. The current time is passed in, so reading a reply needs no clock.
 */
#include <fmt/format.h>

#include <fstream>

#include "core/endpoints.hpp"
#include "core/http.hpp"
#include "core/json/reader.hpp"
#include "core/text.hpp"
#include "rdap/rdap.hpp"

namespace morvane::rdap {

Result<Client> rdap_client() {
  // Requests are built afresh each time; the one thing that can stop every
  // one of them is a CA bundle that cannot be read.
  if (auto ca = endpoints::extra_ca_file(); ca && !std::ifstream(*ca))
    return fail("cannot read the CA file " + *ca);
  return Client{};
}

// Accepts labels of 1 to 63 letters, digits and inner hyphens, 253 characters in all. Non-ASCII
// names must already be in their "xn--" form.
bool is_ldh_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    // Without a further dot the label runs to the end. A trailing dot leaves an empty last label,
    // so "example.com." is refused.
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
        return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Returns the reply text only for a successful status. The limits come from the client, so one
// client gives all its lookups the same timeout, redirect and size bounds.
Result<std::string> rdap_lookup(const Client& client, std::string_view name) {
  // The name goes into the request path as it is; only plain host names may.
  if (!is_ldh_name(name))
    return fail("RDAP request failed: the zone name is not a domain name of letters, digits and "
                "hyphens");
  http::Request r{.url = *endpoints::url(endpoints::Id::rdap) + "/domain/" + std::string(name)};
  r.headers.push_back({"Accept", "application/rdap+json"});
  r.timeout = client.timeout;
  r.max_redirects = client.max_redirects;
  r.max_body = client.max_body;
  r.user_agent = client.user_agent;
  auto answer = http::send(r);
  if (!answer) {
    const http::Error& e = answer.error();
    // The stage tells whether the size limit, reading the body or the request itself failed, and
    // the message follows it.
    switch (e.stage) {
      case http::Error::Stage::too_large: return fail("RDAP response too large");
      case http::Error::Stage::body: return fail("RDAP read failed: " + e.message);
      default: return fail("RDAP request failed: " + e.message);
    }
  }
  std::string text = state::lossy_utf8(answer->body);
  if (answer->ok()) return text;
  // An empty 404 is taken to mean that no server was found for the ending, one with a body that a
  // server answered about the domain. Both carry the not_found kind, so callers can tell them from
  // other failures.
  if (answer->status == 404)
    return fail(ErrorKind::not_found,
                trim(text).empty() ? "no RDAP server for this TLD" : "no RDAP record for this domain");
  return fail(fmt::format("RDAP lookup failed (HTTP {})", answer->status));
}

namespace {


// Gives null for anything but an object, so callers can probe replies of unexpected shape.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? v.find(key) : nullptr;
}

bool has_registrar_role(const json::Value& entity) {
  const json::Value* roles = member(entity, "roles");
  if (!roles || !roles->is_array()) return false;
  for (const auto& r : roles->as_array())
    if (r.is_string() && r.as_string() == "registrar") return true;
  return false;
}

// A jCard is an array of the word "vcard" and a list of properties, each holding name, parameters,
// type and value. In ["fn", {}, "text", "Example Registrar"] the name is therefore at index 3.
std::optional<std::string> vcard_name(const json::Value& entity) {
  const json::Value* card = member(entity, "vcardArray");
  if (!card || !card->is_array() || card->as_array().size() < 2) return std::nullopt;
  const json::Value& props = card->as_array()[1];
  if (!props.is_array()) return std::nullopt;
  for (const auto& p : props.as_array()) {
    if (!p.is_array() || p.as_array().size() < 4) continue;
    const auto& a = p.as_array();
    if (!a[0].is_string() || a[0].as_string() != "fn" || !a[3].is_string()) continue;
    // A blank name does not end the search; a later "fn" property may still have one.
    std::string_view fn = trim(a[3].as_string());
    if (!fn.empty()) return std::string(fn);
  }
  return std::nullopt;
}

}  // namespace

// Returns the date text unparsed, from the first event that matches without regard to case and has
// a string date. Events of another shape are passed over.
std::optional<std::string> rdap_event_date(const json::Value& reply, std::string_view action) {
  const json::Value* events = member(reply, "events");
  if (!events || !events->is_array()) return std::nullopt;
  for (const auto& e : events->as_array()) {
    const json::Value* a = member(e, "eventAction");
    const json::Value* d = member(e, "eventDate");
    if (a && a->is_string() && iequals(a->as_string(), action) && d && d->is_string())
      return d->as_string();
  }
  return std::nullopt;
}

// Looks at each entity itself, then at the entities inside it. The nested call passes false, so
// the search goes one level down and no further. A registrar without a usable name does not stop
// it.
std::optional<std::string> read_rdap_registrar(const json::Value* entities, bool top_level) {
  if (!entities || !entities->is_array()) return std::nullopt;
  for (const auto& entity : entities->as_array()) {
    if (has_registrar_role(entity))
      if (auto name = vcard_name(entity)) return name;
    if (top_level)
      if (auto nested = read_rdap_registrar(member(entity, "entities"), false)) return nested;
  }
  return std::nullopt;
}

model::DomainExpiry domain_expiry_failure(const std::string& domain, const std::string& zone_id,
                                          Instant now, std::string message) {
  model::DomainExpiry r;
  r.domain = domain;
  r.zoneId = zone_id;
  // A time that cannot be written leaves the field empty rather than failing the record.
  r.checkedAt = format_instant(now).value_or("");
  r.error = std::move(message);
  return r;
}

// Checks run from coarse to fine: empty body, invalid JSON, not an object, an RDAP error object.
// Only then are the fields read, and most of those may be absent without an error.
model::DomainExpiry read_rdap_reply(std::string_view body, const std::string& domain,
                                    const std::string& zone_id, Instant now) {
  if (trim(body).empty())
    return domain_expiry_failure(domain, zone_id, now,
                                 "empty RDAP response (was the bootstrap redirect followed?)");
  auto parsed = json::parse(body);
  if (!parsed) return domain_expiry_failure(domain, zone_id, now, "unreadable RDAP response: " + parsed.error());
  const json::Value& v = *parsed;
  if (!v.is_object()) return domain_expiry_failure(domain, zone_id, now, "unexpected RDAP response shape");
  // An error object can arrive as the body of a successful HTTP answer, so it is recognised by its
  // code: title "Not Found" with code 404 gives "Not Found (RDAP 404)".
  if (const json::Value* code = v.find("errorCode"); code && code->is_integer()) {
    const json::Value* title = v.find("title");
    // The parser keeps signed and unsigned integers apart, so the accessor has to fit the stored
    // type.
    std::string number = code->type() == json::Value::Type::uint ? std::to_string(code->as_uint())
                                                                 : std::to_string(code->as_sint());
    return domain_expiry_failure(
        domain, zone_id, now,
        fmt::format("{} (RDAP {})", title && title->is_string() ? title->as_string() : "no RDAP record",
                    number));
  }

  model::DomainExpiry r;
  r.domain = domain;
  r.zoneId = zone_id;
  r.checkedAt = format_instant(now).value_or("");
  if (const json::Value* s = v.find("status"); s && s->is_array())
    for (const auto& e : s->as_array())
      if (e.is_string()) r.statuses.push_back(e.as_string());
  r.registrar = read_rdap_registrar(v.find("entities"), true);
  // An unreadable registration date is simply left out; an unreadable expiration date below is
  // reported.
  if (auto reg = rdap_event_date(v, "registration"))
    if (auto t = parse_instant(*reg)) r.registeredOn = format_instant(*t);
  if (auto exp = rdap_event_date(v, "expiration")) {
    auto t = parse_instant(*exp);
    // A date can parse and still not be writable: 9999-12-31T23:59:59-01:00 falls in year 10000 in
    // UTC. Both cases end in the same error.
    std::optional<std::string> text = t ? format_instant(*t) : std::nullopt;
    if (!text) {
      r.error = fmt::format("unreadable RDAP expiration date \"{}\"", *exp);
    } else {
      r.expiresOn = std::move(text);
      // Set together with the expiry date, and negative once a full day has passed since it.
      r.daysLeft = whole_days(now, *t);
    }
  }
  return r;
}

std::optional<std::string> registrable_parent(std::string_view name) {
  static constexpr std::string_view kSuffixes[] = {
      "co.uk",  "me.uk",  "co.nz",  "co.jp",  "co.za",  "co.in",  "org.uk", "com.tr", "net.tr",
      "org.tr", "gen.tr", "com.au", "net.au", "org.au", "com.br", "com.mx", "com.cn"};
  std::vector<std::string_view> labels;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) {
      labels.push_back(name.substr(start));
      break;
    }
    labels.push_back(name.substr(start, dot - start));
    start = dot + 1;
  }
  if (labels.size() <= 2) return std::nullopt;
  auto join = [&](std::size_t count) {
    std::string out;
    for (std::size_t i = labels.size() - count; i < labels.size(); ++i) {
      // The separator depends on the position, not only on the text so far, so an empty first
      // label keeps its dot.
      if (!out.empty() || i != labels.size() - count) out += '.';
      out += labels[i];
    }
    return out;
  };
  // For "shop.example.co.uk" the last two labels are the listed "co.uk", so three are kept:
  // "example.co.uk".
  std::string last_two = join(2);
  bool listed = false;
  for (auto s : kSuffixes) listed = listed || s == last_two;
  if (!listed) return last_two;
  // With a listed ending and three labels, as in "example.co.uk", the name is already the
  // registered one.
  if (labels.size() == 3) return std::nullopt;
  return join(3);
}

}  // namespace morvane::rdap
