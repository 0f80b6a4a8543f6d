#pragma once
// The browser shell's HTTP framing: what a request must look like before it
// reaches a route, and the bytes of a command's answer.
#include <boost/beast/http.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/invocation.hpp"

namespace morvane::app::shell {

inline constexpr std::size_t kMaxHeader = 64 * 1024;  // room for cookies other local servers set

inline std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

// The value of the first `key=` pair of a query string, percent-decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view key);

// The credentials of an `Authorization: Bearer …` header.
std::optional<std::string_view> bearer_token(std::string_view header);

// A request we can answer: the bytes arrived but are not HTTP as we take it.
bool is_parse_fault(boost::beast::error_code ec);

bool is_json_type(std::string_view content_type);

// One Host, and no body framing but a length or chunks alone: where two
// readers of this request could disagree on its end or its target, there
// is no answer but a refusal.
bool framing_is_sound(const boost::beast::http::request_header<>& req);

// A sentence as the JSON text of a refusal's body.
std::string json_string(std::string_view s);

// The head of a command's answer, as the connection's own writer would make
// it, so that the answering thread can send it itself; the answer's JSON text
// is the body that follows.
std::string answer_head(const Answer& a, unsigned version, bool keep_alive);

}  // namespace morvane::app::shell
