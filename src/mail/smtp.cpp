#include "mail/smtp.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>

#include "core/clock.hpp"
#include "core/http.hpp"
#include "core/port.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace morvane::mail {
namespace {

bool blank(std::string_view s) {
  return trim(s).empty();
}

std::string unbracketed(std::string_view host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    return std::string(host.substr(1, host.size() - 2));
  return std::string(host);
}

bool is_ipv6(const std::string& text) {
  in6_addr a;
  return inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

// Only these hosts may see a password without TLS: the bytes never leave
// the machine.
bool is_loopback(std::string_view host) {
  if (iequals(host, "localhost")) return true;
  std::string h(host);
  in_addr a4;
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  h = unbracketed(host);
  in6_addr a6;
  if (inet_pton(AF_INET6, h.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

// The host is pasted into a URL, where "/", "@", "?", "#" or a space would
// move the connection somewhere else; only name characters and IP literals
// get through.
std::optional<std::string> url_host(std::string_view host) {
  std::string inner = unbracketed(host);
  if (is_ipv6(inner)) return "[" + inner + "]";
  if (host.empty() || host.front() == '[') return std::nullopt;
  for (unsigned char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c >= 0x80;
    if (!ok) return std::nullopt;
  }
  return std::string(host);
}

const char* extra_ca_file() {
  const char* f = std::getenv("MORVANE_CA_FILE");
  return f && *f ? f : nullptr;
}

std::optional<std::string> tls_setup_error(std::string_view host) {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!(info->features & CURL_VERSION_SSL)) return "the SMTP client was built without TLS";
  if (!url_host(host)) return fmt::format("\"{}\" is not a valid host name", host);
  if (const char* ca = extra_ca_file(); ca && !std::ifstream(ca)) {
    return fmt::format("cannot read the CA file {}", ca);
  }
  return std::nullopt;
}

// The value goes back to the user inside one line of text.
std::string one_line(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string invalid_address(std::string_view role, std::string_view value, std::string_view why) {
  return fmt::format("mail: invalid {} address \"{}\": {}", role, one_line(value), why);
}

struct Failure {
  bool timed_out = false;
  std::string message;
};

struct Upload {
  std::string_view data;
  std::size_t pos = 0;
};

std::size_t read_upload(char* buf, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  std::size_t n = std::min(size * count, up->data.size() - up->pos);
  std::memcpy(buf, up->data.data() + up->pos, n);
  up->pos += n;
  return n;
}

// libcurl's global set-up is the process's, run once.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Clock = MonotonicClock;

// The client's transfer limit ends the transfer but not its farewell: after
// the wait for an answer ran out, and after a mail went through, it still
// sends QUIT and waits a whole step for the reply. Its progress check runs in
// every wait, at least once a second, and ends them all at the one deadline.
int past_deadline(void* deadline, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return Clock::now() >= *static_cast<const Clock::time_point*>(deadline) ? 1 : 0;
}

// What the server said, as the client hands it over: its last refusal's line
// (the farewell after it must not replace it), and what its last EHLO reply
// offered. Of what the client sends only the start of an EHLO is looked at;
// nothing sent (an AUTH line least of all) is kept.
struct ServerWords {
  std::string refusal;  // one line, printable, bounded
  bool greeted = false;  // an EHLO reply came
  bool offered_auth = false;
  bool offered_starttls = false;

  void take_line(std::string_view line) {
    if (line.size() < 3) return;
    if (line[0] == '4' || line[0] == '5') {
      refusal.clear();
      for (char ch : line.substr(0, kRefusalLimit))
        refusal.push_back(static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F ? ' ' : ch);
      return;
    }
    if (!line.starts_with("250") || line.size() < 5 || (line[3] != '-' && line[3] != ' ')) return;
    greeted = true;
    std::string keyword(line.substr(4, line.find_first_of(" =", 4) - 4));
    for (char& ch : keyword) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (keyword == "AUTH") offered_auth = true;
    if (keyword == "STARTTLS") offered_starttls = true;
  }

  static constexpr std::size_t kRefusalLimit = 300;
};

int on_exchange_text(CURL*, curl_infotype type, char* data, size_t size, void* words) {
  auto& w = *static_cast<ServerWords*>(words);
  std::string_view text(data, size);
  if (type == CURLINFO_HEADER_OUT) {
    // A new EHLO (after STARTTLS, say): what the server offers is what it answers now.
    if (text.size() >= 4 && (text.substr(0, 4) == "EHLO" || text.substr(0, 4) == "ehlo")) {
      w.greeted = w.offered_auth = w.offered_starttls = false;
    }
    return 0;
  }
  if (type != CURLINFO_HEADER_IN) return 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    w.take_line(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return 0;
}

// libcurl's refusal of a step says only the code ("RCPT failed: 550"): the
// server's own words follow it, when its last reply carries that code.
std::string with_server_words(std::string why, const ServerWords& w) {
  const std::size_t colon = why.rfind(": ");
  if (colon == std::string::npos || why.size() != colon + 5) return why;
  const std::string code = why.substr(colon + 2);
  if (!std::all_of(code.begin(), code.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) ||
      !w.refusal.starts_with(code))
    return why;
  why.resize(colon + 2);
  return why + w.refusal;
}

// A user is set and the server's EHLO offered no AUTH: libcurl then goes on
// without signing in, which must not pass for a sign-in.
std::optional<std::string> no_way_to_sign_in(const SmtpConnection& c, const ServerWords& w) {
  if (!c.credentials || !w.greeted || w.offered_auth) return std::nullopt;
  if (c.tls == SmtpConnection::Tls::none && w.offered_starttls)
    return "the server offers no way to sign in without TLS (its EHLO reply lists no AUTH) — "
           "choose STARTTLS, which it offers";
  return "the server offers no way to sign in (its EHLO reply lists no AUTH)";
}

// The options every SMTP exchange shares: where to connect, TLS as the
// connection asks, the waits, and the sign-in.
CURLcode set_connection_options(CURL* e, const SmtpConnection& c, const std::string& host,
                                char* errbuf, const Clock::time_point& deadline,
                                std::chrono::milliseconds limit, std::shared_ptr<void>& trust,
                                ServerWords& words) {
  const std::string url = fmt::format(
      "{}://{}:{}", c.tls == SmtpConnection::Tls::implicit ? "smtps" : "smtp", host, c.port);
  const long step = static_cast<long>(c.step_limit.count());
  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(e, o, v);
  };
  opt(CURLOPT_ERRORBUFFER, errbuf);
  // The exchange's text goes to on_exchange_text alone, which keeps only the
  // server's replies: printed, it would show the AUTH line, credentials included.
  opt(CURLOPT_DEBUGFUNCTION, &on_exchange_text);
  opt(CURLOPT_DEBUGDATA, &words);
  opt(CURLOPT_VERBOSE, 1L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_NOPROGRESS, 0L);
  opt(CURLOPT_XFERINFOFUNCTION, &past_deadline);
  opt(CURLOPT_XFERINFODATA, const_cast<Clock::time_point*>(&deadline));
  opt(CURLOPT_URL, url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // Mail goes straight to the configured server, never through a proxy
  // picked up from the environment.
  opt(CURLOPT_PROXY, "");
  opt(CURLOPT_USE_SSL,
      c.tls == SmtpConnection::Tls::none ? long(CURLUSESSL_NONE) : long(CURLUSESSL_ALL));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  // The same certificates as every HTTPS call: the system's store and the
  // extra bundle beside it (naming the bundle alone would replace the store).
  if (set == CURLE_OK) {
    auto held = http::trust_as_send_does(e);
    if (held) trust = std::move(*held);
    else set = CURLE_SSL_CACERT_BADFILE;
  }
  opt(CURLOPT_CONNECTTIMEOUT, step);
  opt(CURLOPT_SERVER_RESPONSE_TIMEOUT, step);
  opt(CURLOPT_LOW_SPEED_LIMIT, 1L);
  opt(CURLOPT_LOW_SPEED_TIME, step);
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  if (c.credentials) {
    opt(CURLOPT_USERNAME, c.credentials->first.c_str());
    opt(CURLOPT_PASSWORD, c.credentials->second.c_str());
  }
  return set;
}

std::string curl_failure_text(CURLcode rc, const char* errbuf) {
  std::string why(trim(errbuf));
  return why.empty() ? std::string(curl_easy_strerror(rc)) : why;
}

std::optional<Failure> exchange(const SmtpConnection& c, const Mailbox& from,
                                const std::vector<Mailbox>& to, const std::string& message,
                                std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  init_curl_once();
  auto host = url_host(c.host);
  if (!host) return Failure{false, "invalid host name"};
  CurlHandle h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Failure{false, "the SMTP client could not start"};
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt(nullptr, curl_slist_free_all);
  for (const auto& m : to) {
    curl_slist* next = curl_slist_append(rcpt.get(), ("<" + m.address + ">").c_str());
    if (!next) return Failure{false, "out of memory"};
    rcpt.release();
    rcpt.reset(next);
  }

  const std::string mail_from = "<" + from.address + ">";
  Upload upload{message};
  char errbuf[CURL_ERROR_SIZE] = {};

  CURL* e = h.get();
  std::shared_ptr<void> trust;
  ServerWords words;
  CURLcode set = set_connection_options(e, c, *host, errbuf, deadline, limit, trust, words);
  auto opt = [&](CURLoption o, auto v) {
    if (set == CURLE_OK) set = curl_easy_setopt(e, o, v);
  };
  // The connection closes, farewell included, inside the bounded call rather
  // than when the handle goes.
  opt(CURLOPT_FORBID_REUSE, 1L);
  opt(CURLOPT_MAIL_FROM, mail_from.c_str());
  opt(CURLOPT_MAIL_RCPT, rcpt.get());
  opt(CURLOPT_UPLOAD, 1L);
  opt(CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  opt(CURLOPT_READFUNCTION, &read_upload);
  opt(CURLOPT_READDATA, &upload);
  if (set != CURLE_OK) return Failure{false, curl_easy_strerror(set)};

  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OK) return std::nullopt;
  const bool timed_out = rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_ABORTED_BY_CALLBACK;
  std::string why = with_server_words(curl_failure_text(rc, errbuf), words);
  if (auto unsigned_in = no_way_to_sign_in(c, words)) why += " — " + *unsigned_in;
  return Failure{timed_out, std::move(why)};
}

int wait_socket(curl_socket_t fd, short events, Clock::time_point deadline) {
  if (Clock::now() >= deadline) return 0;
  pollfd p{fd, events, 0};
  return clock::poll_until(&p, 1, deadline);
}

// One command on an open connection and the code of its (last) reply line;
// none when the deadline passed first.
std::optional<Result<int>> command_reply(CURL* e, std::string_view command,
                                         Clock::time_point deadline) {
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
    return Result<int>(fail("the connection was closed"));
  for (std::size_t sent = 0; sent < command.size();) {
    std::size_t n = 0;
    CURLcode rc = curl_easy_send(e, command.data() + sent, command.size() - sent, &n);
    if (rc == CURLE_AGAIN) {
      if (wait_socket(fd, POLLOUT, deadline) <= 0) return std::nullopt;
      continue;
    }
    if (rc != CURLE_OK) return Result<int>(fail(curl_easy_strerror(rc)));
    sent += n;
  }
  std::string reply;
  for (;;) {
    // A reply ends with a line whose code is followed by a space (or nothing).
    for (std::size_t start = 0, end; (end = reply.find("\r\n", start)) != std::string::npos;
         start = end + 2) {
      std::string_view line(reply.data() + start, end - start);
      if (line.size() >= 3 && (line.size() == 3 || line[3] == ' ')) {
        int code = 0;
        for (char ch : line.substr(0, 3)) {
          if (ch < '0' || ch > '9') return Result<int>(fail("the server's reply is not SMTP"));
          code = code * 10 + (ch - '0');
        }
        return Result<int>(code);
      }
    }
    if (reply.size() > 64 * 1024) return Result<int>(fail("the server's reply is too long"));
    char buf[1024];
    std::size_t n = 0;
    CURLcode rc = curl_easy_recv(e, buf, sizeof buf, &n);
    if (rc == CURLE_AGAIN) {
      if (wait_socket(fd, POLLIN, deadline) <= 0) return std::nullopt;
      continue;
    }
    if (rc != CURLE_OK) return Result<int>(fail(curl_easy_strerror(rc)));
    if (n == 0) return Result<int>(fail("the server closed the connection"));
    reply.append(buf, n);
  }
}

}  // namespace

SmtpSettings read_smtp_settings(const std::map<std::string, std::string>& config) {
  auto get = [&](const char* key) -> const std::string* {
    auto it = config.find(key);
    return it == config.end() ? nullptr : &it->second;
  };
  SmtpSettings s;
  const std::string* v = get("mode");
  s.mode = v ? *v : "smtp";
  v = get("host");
  s.host = v && !blank(*v) ? *v : s.gmail() ? std::string(kGmailHost) : std::string();
  std::optional<std::uint16_t> port;
  if ((v = get("port"))) port = parse_port(*v);
  s.port = port ? *port : s.gmail() ? 587 : 25;
  v = get("security");
  s.security = v && !blank(*v) ? *v : "starttls";
  if ((v = get("user"))) s.user = *v;
  if ((v = get("from"))) s.from = *v;
  if ((v = get("to"))) {
    std::string_view rest = *v;
    while (true) {
      std::size_t cut = rest.find_first_of(",;");
      std::string_view entry = trim(rest.substr(0, cut));
      if (!entry.empty()) s.to.emplace_back(entry);
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
  }
  return s;
}

Result<SmtpConnection> resolve_smtp_password(const SmtpSettings& s,
                                             const std::optional<std::string>& password) {
  std::string host(trim(s.host));
  if (host.empty()) return fail("mail: host not configured");
  SmtpConnection c{host, s.port, SmtpConnection::Tls::none, kSendLimit, std::nullopt};
  if (s.security == "tls") {
    c.tls = SmtpConnection::Tls::implicit;
  } else if (s.security == "starttls") {
    c.tls = SmtpConnection::Tls::starttls;
  } else if (s.security != "none") {
    return fail(fmt::format("mail: unknown security mode \"{}\"", s.security));
  }
  if (c.tls != SmtpConnection::Tls::none) {
    if (auto why = tls_setup_error(host)) return fail("mail: TLS setup failed: " + *why);
  }
  if (!blank(s.user)) {
    if (!password) {
      return fail("mail: no password stored for this account — reconnect the integration");
    }
    if (c.tls == SmtpConnection::Tls::none && !is_loopback(host)) {
      return fail(
          "mail: refusing to send the password over an unencrypted connection — use TLS or "
          "STARTTLS");
    }
    c.credentials.emplace(s.user, *password);
  }
  return c;
}

Status send_mail(const std::optional<std::string>& password, const SmtpSettings& s,
                 const std::vector<std::string>& recipients, std::string_view subject,
                 std::string_view body, std::chrono::seconds limit) {
  if (recipients.empty()) return fail("mail: no recipients");
  auto conn = MV_TRY(resolve_smtp_password(s, password));
  auto from = parse_mailbox(trim(s.from));
  if (!from) return fail(invalid_address("from", s.from, from.error()));
  std::vector<Mailbox> to;
  to.reserve(recipients.size());
  for (const auto& r : recipients) {
    auto m = parse_mailbox(trim(r));
    if (!m) return fail(invalid_address("recipient", r, m.error()));
    to.push_back(std::move(*m));
  }
  auto message = compose_message(*from, to, subject, body, now());
  if (!message) return fail("mail: failed to build message: " + message.error());

  auto failure = exchange(conn, *from, to, *message, limit);
  if (!failure) return {};
  std::string text = failure->timed_out ? fmt::format("mail: send to {}:{} timed out after {}s",
                                                      s.host, s.port, limit.count())
                                        : fmt::format("mail: send to {}:{} failed: {}", s.host,
                                                      s.port, failure->message);
  if (s.gmail()) {
    text += fmt::format(
        " — for Gmail this must be an App Password from {} (2-Step Verification required), not "
        "the normal account password",
        kGmailAppPasswordsUrl);
  }
  return fail(std::move(text));
}

SmtpCheckResult check_smtp_connection(const SmtpConnection& c, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  init_curl_once();
  auto host = url_host(c.host);
  if (!host) return {SmtpCheck::failed, "invalid host name"};
  CurlHandle h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return {SmtpCheck::failed, "the SMTP client could not start"};
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h.get();
  std::shared_ptr<void> trust;
  ServerWords words;
  CURLcode set = set_connection_options(e, c, *host, errbuf, deadline, limit, trust, words);
  // Greeting, EHLO, STARTTLS and AUTH happen in the connection phase; the
  // check itself is sent by hand on the open connection.
  if (set == CURLE_OK) set = curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
  if (set != CURLE_OK) return {SmtpCheck::failed, curl_easy_strerror(set)};
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_OPERATION_TIMEDOUT || Clock::now() >= deadline) return {SmtpCheck::timed_out, {}};
  if (rc != CURLE_OK) return {SmtpCheck::failed, with_server_words(curl_failure_text(rc, errbuf), words)};
  if (auto unsigned_in = no_way_to_sign_in(c, words)) return {SmtpCheck::failed, *unsigned_in};
  auto noop = command_reply(e, "NOOP\r\n", deadline);
  if (!noop) return {SmtpCheck::timed_out, {}};
  if (!*noop) return {SmtpCheck::failed, noop->error()};
  if (**noop / 100 != 2) return {SmtpCheck::refused, {}};
  // A polite end; its answer changes nothing.
  (void)command_reply(e, "QUIT\r\n", std::min(deadline, Clock::now() + std::chrono::seconds(1)));
  return {SmtpCheck::ok, {}};
}

std::string test_mail_body() {
  return fmt::format("This is a test email from Morvane, sent {}.", now_rfc3339());
}

}  // namespace morvane::mail
