// Mailboxes and the message text. Nothing here may let a CR or LF from a
// caller's value into a header: addresses and names refuse them, the subject
// turns them into spaces, and the body's line breaks are all rewritten.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "mail/smtp.hpp"

namespace morvane::mail {
namespace {

// Expects a nonzero byte, since strchr also matches the terminator for 0. parse_mailbox and
// needs_encoding turn control characters away before this is reached.
bool is_atext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_printable_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= 0x20 && c < 0x7f; });
}

// The part must not be empty, as front() and back() need a character; check_address tests that
// first. Dots may only stand between other characters: "a.b" passes, ".a" and "a..b" do not.
bool valid_local_part(std::string_view s) {
  if (s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == '.' || is_atext(c); });
}

bool valid_domain(std::string_view d) {
  if (d.front() == '[') {
    // An address literal needs at least one character between the brackets. Only its character set
    // is checked, not whether it forms a real IP address.
    if (d.size() < 3 || d.back() != ']') return false;
    return std::all_of(d.begin() + 1, d.end() - 1, [](unsigned char c) {
      return std::isalnum(c) || c == '.' || c == ':' || c == '-';
    });
  }
  // Takes one label per round; without a further dot, substr runs to the end and the label is the
  // last. A trailing dot, as in "example.", leaves an empty label and is refused.
  while (true) {
    std::size_t dot = d.find('.');
    std::string_view label = d.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (unsigned char c : label)
      if (!std::isalnum(c) && c != '-') return false;
    if (dot == std::string_view::npos) return true;
    d.remove_prefix(dot + 1);
  }
}

Status check_address(std::string_view a) {
  if (a.empty()) return fail("the address is empty");
  for (unsigned char c : a) {
    if (c >= 0x80) return fail("only ASCII addresses are supported");
    if (c == ' ') return fail("the address contains a space");
  }
  // Splits at the last @, so "a@b@c" has the local part "a@b", which then fails because is_atext
  // does not accept an @.
  std::size_t at = a.rfind('@');
  if (at == std::string_view::npos) return fail("the address has no @");
  std::string_view local = a.substr(0, at), domain = a.substr(at + 1);
  if (local.empty()) return fail("nothing before the @");
  if (domain.empty()) return fail("nothing after the @");
  if (!valid_local_part(local)) return fail("the part before the @ is not valid");
  if (!valid_domain(domain)) return fail("the domain is not valid");
  return {};
}

Result<std::string> parse_display_name(std::string_view n) {
  std::string name;
  if (n.size() >= 2 && n.front() == '"' && n.back() == '"') {
    std::string_view inner = n.substr(1, n.size() - 2);
    for (std::size_t i = 0; i < inner.size(); ++i) {
      char c = inner[i];
      if (c == '"') return fail("unbalanced quote in the display name");
      if (c == '\\') {
        // A backslash takes the next character literally, so "\"" inside the quotes yields a plain
        // quote. If the backslash is the last inner character, it escapes the closing quote and
        // the name never ends.
        if (++i == inner.size()) return fail("unbalanced quote in the display name");
        c = inner[i];
      }
      name += c;
    }
  } else {
    if (n.find('"') != std::string_view::npos) return fail("unbalanced quote in the display name");
    if (n.find_first_of("<>") != std::string_view::npos) {
      return fail("angle bracket in the display name (quote the name)");
    }
    name = n;
  }
  // encoded_words depends on this check when it looks for character boundaries.
  if (!is_valid_utf8(name)) return fail("the display name is not valid UTF-8");
  return name;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes become one 24-bit number, read out as four 6-bit indexes from the top: "Man" is
    // 0x4D616E and gives "TWFu".
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kB64[(v >> s) & 63];
  }
  // One or two bytes left over are padded to four characters: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  if (std::size_t rest = in.size() - i) {
    unsigned v = b(i) << 16 | (rest == 2 ? b(i + 1) << 8 : 0);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// RFC 2047 "B" words of at most 45 bytes each (75 characters encoded), cut
// only between characters, on folded lines.
std::string encoded_words(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // 45 bytes make 60 base64 characters, 72 with the markers around them. The text must be valid
    // UTF-8: stepping back over continuation bytes then costs at most 3, so n stays at 42 or more
    // when a cut is needed and the loop advances.
    std::size_t n = std::min<std::size_t>(45, text.size() - i);
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) --n;
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?B?" + base64(text.substr(i, n)) + "?=";
    i += n;
  }
  return out;
}

// A plain word that merely looks like an encoded word would be decoded by
// the reader's program, so it is encoded too.
bool needs_encoding(std::string_view s) {
  return !is_printable_ascii(s) || s.find("=?") != std::string_view::npos;
}

// Tries three forms in turn: encoded words, bare text, then a quoted string. "Ops (EU)" ends up
// quoted because parentheses are not atom characters.
std::string phrase(std::string_view name) {
  if (needs_encoding(name)) return encoded_words(name);
  if (std::all_of(name.begin(), name.end(),
                  [](unsigned char c) { return c == ' ' || is_atext(c); }))
    return std::string(name);
  std::string q = "\"";
  for (char c : name) {
    // The mirror of the unescaping in parse_display_name, so a quoted name reads back unchanged.
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + '"';
}

std::string render(const Mailbox& m) {
  if (m.name.empty()) return m.address;
  return phrase(m.name) + " <" + m.address + ">";
}

std::string subject_text(std::string_view subject) {
  std::string s;
  for (std::size_t i = 0; i < subject.size(); ++i) {
    char c = subject[i];
    if (c == '\r' || c == '\n') {
      s += ' ';
      // A CRLF pair counts as one break and becomes one space, while "\n\n" becomes two.
      if (c == '\r' && i + 1 < subject.size() && subject[i + 1] == '\n') ++i;
    } else {
      s += c;
    }
  }
  // Long plain subjects are encoded too: encoded words fold, a plain line
  // would break the 998-byte line limit.
  if (s.size() > 900 || needs_encoding(s)) return encoded_words(s);
  return s;
}

std::string rfc5322_date(SysTime t) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const sys_seconds secs = whole_seconds(t);
  const sys_days day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  // c_encoding() counts from Sunday as 0, matching kDays; months count from 1, hence the
  // subtraction. The offset is fixed because the system clock's time is UTC.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", kDays[weekday{day}.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::string message_id(std::string_view from_address) {
  std::array<unsigned char, 16> r;
  os_random_bytes(r.data(), r.size());
  std::string hex;
  for (unsigned char c : r) hex += fmt::format("{:02x}", c);
  // The sender's address must have passed parse_mailbox, so that the domain is not empty when
  // front() reads it.
  std::string_view domain = from_address.substr(from_address.rfind('@') + 1);
  if (domain.front() == '[') domain = "localhost";
  return fmt::format("<{}@{}>", hex, domain);
}

// Splits at CRLF, CR or LF alike; a final line break ends the last line
// rather than starting an empty one.
std::vector<std::string_view> body_lines(std::string_view body) {
  // The views point into body, which must outlive them. "a\r\n\r\nb\n" gives "a", "" and "b"; an
  // empty body gives no lines.
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\r' && body[i] != '\n') continue;
    lines.push_back(body.substr(start, i - start));
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < body.size()) lines.push_back(body.substr(start));
  return lines;
}

bool seven_bit(const std::vector<std::string_view>& lines) {
  return std::all_of(lines.begin(), lines.end(), [](std::string_view l) {
    // 998 is the line limit without its CRLF. One longer line, or one byte outside tab and
    // printable ASCII, switches the whole body to quoted-printable.
    return l.size() <= 998 && std::all_of(l.begin(), l.end(), [](unsigned char c) {
             return c == '\t' || (c >= 0x20 && c < 0x7f);
           });
  });
}

void quoted_printable_line(std::string_view line, std::string& out) {
  std::size_t col = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    bool last = i + 1 == line.size();
    std::string token;
    // A space or tab at the end of a line is encoded, since mail systems may strip or add trailing
    // blanks. "a=b " becomes "a=3Db=20".
    if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
      token = static_cast<char>(c);
    } else {
      token = fmt::format("={:02X}", c);
    }
    // Stopping at 75 leaves room for the "=" of a soft break within the 76-character limit. The
    // whole token moves to the next line, so an escape such as "=E9" is never split.
    if (col + token.size() > 75) {
      out += "=\r\n";
      col = 0;
    }
    out += token;
    col += token.size();
  }
  out += "\r\n";
}

}  // namespace

Result<Mailbox> parse_mailbox(std::string_view text) {
  text = trim(text);
  // Runs over the whole text before it is split, so the name and the address are both covered,
  // quoted parts included. Tabs are refused too.
  for (unsigned char c : text) {
    if (c == '\r' || c == '\n') return fail("line breaks are not allowed");
    if (c < 0x20 || c == 0x7f) return fail("control characters are not allowed");
  }
  if (text.empty()) return fail("the address is empty");
  Mailbox m;
  std::string_view address = text;
  if (text.back() == '>') {
    // The last "<" opens the address, so a quoted name may contain one: "a<b" in quotes followed
    // by <x@y> still yields x@y.
    std::size_t lt = text.rfind('<');
    if (lt == std::string_view::npos) return fail("missing the opening angle bracket");
    // The 2 stands for both brackets: in "A <x@y>" the size is 7 and lt is 2, which leaves 3
    // characters.
    address = text.substr(lt + 1, text.size() - lt - 2);
    auto name = MV_TRY(parse_display_name(trim(text.substr(0, lt))));
    m.name = std::move(name);
  } else if (text.find('>') != std::string_view::npos) {
    return fail("unexpected text after the closing angle bracket");
  } else if (text.find('<') != std::string_view::npos) {
    return fail("missing the closing angle bracket");
  }
  MV_CHECK(check_address(address));
  m.address = std::string(address);
  return m;
}

Result<std::string> compose_message(const Mailbox& from, const std::vector<Mailbox>& to,
                                    std::string_view subject, std::string_view body, SysTime date) {
  if (!is_valid_utf8(subject)) return fail("the subject is not valid UTF-8");
  if (!is_valid_utf8(body)) return fail("the body is not valid UTF-8");
  if (to.empty()) return fail("no recipients");
  std::string m;
  m += "Date: " + rfc5322_date(date) + "\r\n";
  m += "From: " + render(from) + "\r\n";
  m += "To: ";
  for (std::size_t i = 0; i < to.size(); ++i) {
    // Each further recipient starts a folded line; the leading space marks it as a continuation of
    // the To header.
    if (i) m += ",\r\n ";
    m += render(to[i]);
  }
  m += "\r\n";
  m += "Subject: " + subject_text(subject) + "\r\n";
  m += "Message-ID: " + message_id(from.address) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=utf-8\r\n";
  auto lines = body_lines(body);
  // The encoding is chosen before any body line is written, because the header that names it comes
  // first.
  bool plain = seven_bit(lines);
  m += plain ? "Content-Transfer-Encoding: 7bit\r\n\r\n"
             : "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
  for (std::string_view line : lines) {
    if (plain) {
      // Each line gets a CRLF whatever break it had, so a body without a final line break gains
      // one.
      m.append(line);
      m += "\r\n";
    } else {
      quoted_printable_line(line, m);
    }
  }
  return m;
}

}  // namespace morvane::mail
