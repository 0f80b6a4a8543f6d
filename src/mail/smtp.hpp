#pragma once
// The SMTP side of alert and test mails: settings from the mail integration,
// the prepared connection, one blocking send, and the test mail's body.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/time.hpp"

namespace morvane::mail {

inline constexpr std::string_view kGmailHost = "smtp.gmail.com";
inline constexpr std::string_view kGmailAppPasswordsUrl =
    "https://myaccount.google.com/apppasswords";

struct SmtpSettings {
  std::string mode, host;
  std::uint16_t port = 25;
  std::string security, user, from;
  std::vector<std::string> to;
  bool gmail() const { return mode == "gmail"; }
};

// Never fails: missing or unusable keys take their defaults.
SmtpSettings read_smtp_settings(const std::map<std::string, std::string>& config);

struct SmtpConnection {
  std::string host;  // trimmed
  std::uint16_t port;
  enum class Tls { implicit, starttls, none } tls;
  std::chrono::seconds step_limit{20};
  std::optional<std::pair<std::string, std::string>> credentials;  // user, password
};

// Checks what can be checked without the network. Credentials are refused on
// a connection without TLS unless the host is a loopback address.
Result<SmtpConnection> resolve_smtp_password(const SmtpSettings& s,
                                             const std::optional<std::string>& password);

inline constexpr std::chrono::seconds kSendLimit{20};

// Blocking; the whole exchange, from connecting to the farewell, ends within
// `limit`, whatever the server's pace.
// CR and LF in the sender or a recipient refuse the mail; in the subject they
// become spaces. The envelope carries only the parsed addresses.
Status send_mail(const std::optional<std::string>& password, const SmtpSettings& s,
                 const std::vector<std::string>& recipients, std::string_view subject,
                 std::string_view body, std::chrono::seconds limit = kSendLimit);

// The connection check of the mail integration: connect with TLS and sign-in
// as the connection asks, send NOOP, close; all of it within `limit`.
enum class SmtpCheck { ok, refused, failed, timed_out };
struct SmtpCheckResult {
  SmtpCheck outcome;
  std::string message;  // the client's error text when it failed
};
SmtpCheckResult check_smtp_connection(const SmtpConnection& c, std::chrono::milliseconds limit);

std::string test_mail_body();

// A bare address or "Display Name <addr>" (the name may be quoted). The error
// is the parser's message, to follow "mail: invalid … address "…": ".
struct Mailbox {
  std::string name;  // empty when none was given
  std::string address;
};
Result<Mailbox> parse_mailbox(std::string_view text);

// The whole message as it goes after DATA: headers, a blank line and the
// body, every line ended by CRLF. A subject that is not plain ASCII is
// RFC 2047-encoded; the body is 7bit when it can be, quoted-printable
// otherwise. Fails when the subject or body is not valid UTF-8.
Result<std::string> compose_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                    std::string_view subject, std::string_view body, SysTime date);

}  // namespace morvane::mail
