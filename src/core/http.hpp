#pragma once
// The one HTTP(S) client of the core, for every outside call. Each send() is
// one blocking exchange on its own connection; it is safe to call from any
// number of threads at once.
//
//   http::Request r{.method = "POST", .url = *endpoints::url(endpoints::Id::service) + "/api/x"};
//   r.timeout = std::chrono::seconds(12);
//   r.headers.push_back({"Authorization", "Bearer " + key});
//   http::set_json(r, body_text);
//   auto answer = http::send(r);
//   if (!answer) return fail("could not reach x: " + answer.error().message);
//   if (!answer->ok()) return fail("x returned HTTP " + http::status_text(answer->status));
//
// Fixed for every request, whatever the caller asks:
// - certificates are always verified (peer and host name) against the
//   system's store plus the bundle named by MORVANE_CA_FILE, if any, parsed
//   once per process and again whenever either file changes;
// - the transport's diagnostic output is never on, so request headers
//   (credentials included) are printed nowhere, and error texts carry only the
//   transport's own words;
// - only https leaves this machine: plain http is refused (Stage::setup) for
//   any host but a loopback one, and redirects are followed to https only;
// - no Accept-Encoding and no "Expect: 100-continue" are sent, and no
//   User-Agent unless the request names one.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/text.hpp"

namespace morvane::http {

struct Header {
  std::string name;
  std::string value;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Connections kept open between the exchanges that name the same pool, for
// a client that makes many requests to one host. Safe to share between
// threads: each exchange borrows a connection of its own, so as many stay open
// as were ever in use at once. Without a pool every exchange opens and closes
// its own connection.
class ConnectionPool;
std::shared_ptr<ConnectionPool> make_connection_pool();

// read(offset, buffer, room) copies up to `room` bytes of the body, starting
// at `offset`, into `buffer` and says how many; none (or 0 before the end)
// fails the exchange (Stage::request, or Stage::body once an answer began).
// The offset may go back to 0 when the body must be sent again (a redirect).
struct BodySource {
  std::uint64_t size = 0;
  std::function<std::optional<std::size_t>(std::uint64_t offset, char* buffer, std::size_t room)> read;
};

struct Request {
  std::string method = "GET";  // any token; HEAD reads no body
  std::string url;
  std::vector<Header> headers;  // sent in this order; an empty value removes a default header
  std::optional<std::string> body;  // sent as is; see the set_* helpers for the usual kinds
  // A body too large to hold, drawn piece by piece while it is sent, in place
  // of `body`. Its size is declared up front (Content-Length), so read() must
  // deliver exactly that many bytes in all.
  std::optional<BodySource> body_source;

  // Bound of the whole exchange: connecting, redirects, sending and reading
  // the whole body. Always in force.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // A shorter bound for connecting alone; zero leaves it to `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  // For transfers whose whole bound must be long: the exchange fails as timed
  // out once it moved fewer than `low_speed_bytes` a second for
  // `low_speed_time` on end. Zero time: off.
  std::size_t low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // Zero: a redirect is the answer, as any other status. Otherwise at most
  // this many are followed and one more fails the request.
  unsigned max_redirects = 0;
  // Largest body accepted, counted in the bytes delivered; a declared
  // Content-Length above it fails before any of the body is read. Zero: no cap
  // (only sensible with a sink).
  std::size_t max_body = 8u << 20;
  std::string user_agent;  // empty: none sent

  // When set, the body goes here piece by piece instead of into
  // Response::body; returning false stops the exchange (Stage::body).
  std::function<bool(std::string_view)> sink;
  // With a sink: only a 2xx answer's body goes to it; any other answer's body
  // is kept in Response::body, at most 64 KiB of it, so a refusal can be read.
  bool sink_success_only = false;

  std::shared_ptr<ConnectionPool> pool;  // none: a connection of its own
};

// These set the body and its Content-Type header.
void set_json(Request& r, std::string json_text);  // application/json
void set_form(Request& r, const Pairs& fields);    // application/x-www-form-urlencoded

struct Part {
  std::string name;
  std::string data;
  std::string filename;      // empty: a plain field
  std::string content_type;  // empty: none written
};
// multipart/form-data. An empty boundary draws a random one.
void set_multipart(Request& r, const std::vector<Part>& parts, std::string boundary = {});
// The body set_multipart sends, for callers that need its exact bytes.
std::string multipart_body(const std::vector<Part>& parts, std::string_view boundary);

// "a=1&b=x+y": application/x-www-form-urlencoded, pairs in order.
std::string form_encode(const Pairs& fields);
// Percent-encodes everything but the unreserved characters A-Z a-z 0-9 - . _ ~.
using morvane::percent_encode;

struct Response {
  int status = 0;
  Pairs headers;     // of the final answer, names in lower case, in order
  std::string body;  // empty when a sink took it
  std::string url;   // where the final answer came from

  bool ok() const { return status >= 200 && status <= 299; }
  // The first header of that name (any case), or none.
  const std::string* header(std::string_view name) const;
};

struct Error {
  enum class Stage {
    setup,      // the client could not be built (bad URL, unreadable CA file)
    request,    // nothing came back, or not the whole head of the final answer
    body,       // the head came, reading the body failed (time-out included)
    too_large,  // the body (declared or delivered) is over max_body
  };
  Stage stage;
  bool timed_out = false;
  std::string message;  // the transport's text
  int status = 0;       // the final answer's status once its head came (body, too_large)
};

Expected<Response, Error> send(const Request& request);

// For a transport handle of another protocol (mail): makes `curl_handle` (a
// CURL*) trust exactly what send() trusts. The result keeps the store alive
// and is held as long as the handle; an error is why the store cannot be had.
Result<std::shared_ptr<void>> trust_as_send_does(void* curl_handle);

// The standard reason phrase, "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);
// "503 Service Unavailable".
std::string status_text(int status);

}  // namespace morvane::http
