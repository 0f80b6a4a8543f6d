/*
 * Checks and picks apart request headers, and composes the head of a command's answer. The
 * functions keep no state; bearer_token() returns a view into the header it was given, which must
 * outlive the result.
 */
#include "app/shell/framing.hpp"

#include "core/json/writer.hpp"
#include "core/text.hpp"

namespace morvane::app::shell {

namespace http = boost::beast::http;

namespace {
// The white space around an HTTP field's value.
constexpr std::string_view kFieldSpace = " \t";
}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    auto eq = pair.find('=');
    // The key is compared undecoded. Looking for token, "a=1&token=x%41" gives xA, and a bare
    // "token" gives an empty value.
    if (pair.substr(0, eq) != key) continue;
    return percent_decode(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

std::optional<std::string_view> bearer_token(std::string_view header) {
  header = trim(header, kFieldSpace);
  constexpr std::string_view scheme = "bearer";
  // The header is trimmed first, so the scheme followed by nothing but spaces is too short and
  // yields no token.
  if (header.size() <= scheme.size() || !iequals(header.substr(0, scheme.size()), scheme) ||
      header[scheme.size()] != ' ')
    return std::nullopt;
  return trim(header.substr(scheme.size() + 1), kFieldSpace);
}

bool is_parse_fault(boost::beast::error_code ec) {
  // The two excluded errors mean that the peer closed, between messages or inside one, not that it
  // sent bad bytes.
  return ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

bool is_json_type(std::string_view content_type) {
  // Parameters are ignored: "application/json; charset=utf-8" passes.
  return iequals(trim(content_type.substr(0, content_type.find(';')), kFieldSpace), "application/json");
}

bool framing_is_sound(const http::request_header<>& req) {
  if (req.count(http::field::host) > 1) return false;
  auto te = req.equal_range(http::field::transfer_encoding);
  if (te.first == te.second) return true;
  // A second Transfer-Encoding field is refused whatever it says, and the next line refuses a
  // single "gzip, chunked".
  if (std::next(te.first) != te.second) return false;
  return iequals(trim(sv(te.first->value()), kFieldSpace), "chunked");
}

std::string json_string(std::string_view s) {
  std::string out;
  json::escape_string(out, s);
  return out;
}

std::string answer_head(const Answer& a, unsigned version, bool keep_alive) {
  std::string out;
  out.reserve(192);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += a.ok ? "200 OK\r\n" : "400 Bad Request\r\n";
  out += "Content-Type: application/json\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\n";
  // HTTP/1.0 closes by default and 1.1 stays open, so a Connection header is written only where
  // this connection departs from its version's default.
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += std::to_string(a.json.size());
  out += "\r\n\r\n";
  return out;
}

}  // namespace morvane::app::shell
