#include "cloudflare/readers.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "core/http.hpp"
#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace morvane::cloudflare {

namespace {

constexpr std::string_view kUnknownError = "unknown Cloudflare error";
constexpr std::string_view kScopeWords[] = {"unauthorized", "not authorized", "permission",
                                            "access denied", "authentication error"};

std::uint32_t low32(std::uint64_t v) { return static_cast<std::uint32_t>(v); }

std::uint32_t clamp32(std::uint64_t v) {
  return v > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(v);
}

// One scalar value of UTF-8 at `i`: its code point and length; a byte that
// starts no valid form reads as itself with length 1 and code point -1.
struct Scalar {
  char32_t cp;
  std::size_t len;
  bool valid;
};

Scalar decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1, true};
  std::size_t n = 0;
  char32_t cp = 0, min = 0;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return {0, 1, false};
  }
  if (i + n > s.size()) return {0, 1, false};
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 1, false};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 1, false};
  return {cp, n, true};
}

bool space_at(std::string_view s, std::size_t i, std::size_t* len) {
  Scalar sc = decode_at(s, i);
  *len = sc.len;
  return sc.valid && is_unicode_space(sc.cp);
}

// The start of the last scalar value ending at `end` (a stray byte stands alone).
std::size_t last_scalar_start(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  for (std::size_t back = 0; back < 3 && start > 0 &&
                             (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
       ++back)
    --start;
  Scalar sc = decode_at(s, start);
  return sc.valid && start + sc.len == end ? start : end - 1;
}

std::string_view trim_end_unicode(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = last_scalar_start(s, end), len = 0;
    if (!space_at(s, start, &len) || start + len != end) break;
    end = start;
  }
  return s.substr(0, end);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- the envelope ----------------------------------------------------------

const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::optional<std::uint64_t> count_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  if (m && m->type() == json::Value::Type::uint) return m->as_uint();
  return std::nullopt;
}

std::string cf_error_text(const json::Value* first) {
  std::int64_t code = 0;
  std::string message(kUnknownError);
  if (first) {
    if (const json::Value* c = first->find("code")) {
      if (c->type() == json::Value::Type::sint)
        code = c->as_sint();
      else if (c->type() == json::Value::Type::uint &&
               c->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        code = static_cast<std::int64_t>(c->as_uint());
    }
    if (const std::string* m = text_member(*first, "message")) message = *m;
  }
  // The words are plain ASCII, and no other letter lower-cases into one of
  // them, so an ASCII fold finds exactly what a full Unicode fold would.
  const std::string lower = lower_ascii(message);
  for (std::string_view w : kScopeWords)
    if (lower.find(w) != std::string::npos)
      return "insufficient token scope (needs the relevant Edit permission) [" +
             std::to_string(code) + "]: " + message;
  return "cloudflare error [" + std::to_string(code) + "]: " + message;
}

Result<json::Value> cf_read_envelope(const json::Value& reply) {
  const json::Value* success = reply.find("success");
  if (success && success->is_bool() && success->as_bool()) {
    const json::Value* result = reply.find("result");
    return result ? *result : json::Value();
  }
  const json::Value* errors = reply.find("errors");
  const json::Value* first =
      errors && errors->is_array() && !errors->as_array().empty() ? &errors->as_array()[0] : nullptr;
  return fail(cf_error_text(first));
}

std::string cf_path_segment(std::string_view id) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(id.size());
  for (unsigned char c : id) {
    if (std::isalnum(c) || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// ---- DNS records -----------------------------------------------------------

bool is_plain_record_type(std::string_view type) {
  for (std::string_view t : {"A", "AAAA", "CNAME", "MX", "NS", "PTR", "TXT", "SPF"})
    if (type == t) return true;
  return false;
}

model::DnsRecord read_cf_dns_record(const json::Value& item, std::string_view zone_id) {
  model::DnsRecord r;
  const std::string* type = text_member(item, "type");
  r.type = type ? *type : "A";
  if (!is_plain_record_type(r.type))
    if (const json::Value* data = item.find("data"); data && data->is_object() && !data->as_object().empty())
      r.data = *data;
  if (const std::string* s = text_member(item, "id")) r.id = *s;
  if (const std::string* s = text_member(item, "name")) r.name = *s;
  if (const std::string* s = text_member(item, "content")) r.content = *s;
  r.zoneId = std::string(zone_id);
  if (const json::Value* p = item.find("proxied"); p && p->is_bool()) r.proxied = p->as_bool();
  r.ttl = 1;
  if (auto ttl = count_member(item, "ttl")) r.ttl = low32(*ttl);
  if (auto prio = count_member(item, "priority")) r.priority = low32(*prio);
  return r;
}

json::Value write_dns_record_body(const std::string& type, const std::string& name,
                                  const std::string& content, std::uint32_t ttl, bool proxied,
                                  std::optional<std::uint32_t> priority) {
  json::Value body = json::Value::object();
  body.set("type", type);
  body.set("name", name);
  body.set("content", content);
  body.set("ttl", ttl);
  if (type == "A" || type == "AAAA" || type == "CNAME") body.set("proxied", proxied);
  if (type == "MX" || type == "SRV" || type == "URI") body.set("priority", priority.value_or(10));
  return body;
}

json::Value write_dns_record_update_body(const model::DnsRecord& r) {
  json::Value body = write_dns_record_body(r.type, r.name, r.content, r.ttl, r.proxied, r.priority);
  if (r.data && !is_plain_record_type(r.type) && r.data->is_object() && !r.data->as_object().empty()) {
    body.erase("content");
    if (r.type == "SRV") body.erase("priority");
    body.set("data", *r.data);
  }
  return body;
}

// ---- zone settings ---------------------------------------------------------

std::optional<json::Value> find_zone_setting_value(const json::Value& settings, std::string_view id) {
  if (!settings.is_array()) return std::nullopt;
  for (const auto& s : settings.as_array()) {
    const std::string* sid = text_member(s, "id");
    if (!sid || *sid != id) continue;
    const json::Value* v = s.find("value");
    return v ? *v : json::Value();
  }
  return std::nullopt;
}

ZoneSettingsSummary summarize_zone_settings(const Result<json::Value>& settings) {
  ZoneSettingsSummary out;
  if (!settings) return out;
  auto is_on = [&](std::string_view id) {
    auto v = find_zone_setting_value(*settings, id);
    return v && v->is_string() && v->as_string() == "on";
  };
  if (auto ssl = find_zone_setting_value(*settings, "ssl"); ssl && ssl->is_string())
    out.sslMode = ssl->as_string();
  out.wafEnabled = is_on("waf");
  out.alwaysHttps = is_on("always_use_https");
  return out;
}

// ---- BIND ------------------------------------------------------------------

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t start = 0, len = 0;
  while (start < s.size() && space_at(s, start, &len)) start += len;
  return trim_end_unicode(s.substr(start));
}

std::uint32_t count_bind_records(std::string_view text) {
  std::uint32_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (trim_end_unicode(line).empty()) continue;
    std::size_t len = 0;
    if (space_at(line, 0, &len)) continue;
    if (line.front() == ';' || line.front() == '$') continue;
    if (trim_unicode(line) == ")") continue;
    if (count < std::numeric_limits<std::uint32_t>::max()) ++count;
  }
  return count;
}

std::string body_excerpt(std::string_view text, std::size_t max_chars) {
  return std::string(trim_unicode(text.substr(0, scalar_offset(text, max_chars))));
}

std::string dns_import_form(std::string_view boundary, std::string_view bind, bool proxied) {
  return http::multipart_body(
      {{.name = "file", .data = std::string(bind), .filename = "import.txt", .content_type = "text/plain"},
       {.name = "proxied", .data = proxied ? "true" : "false"}},
      boundary);
}

std::string new_import_boundary() {
  std::string id = new_prefixed_id("x");  // "x-" and the hyphenated UUID
  std::string out = "mv";
  for (char c : std::string_view(id).substr(2))
    if (c != '-') out += c;
  return out;
}

Result<CfBulkResult> read_dns_import_reply(std::string_view zone_id, const json::Value& reply) {
  auto result = MV_TRY(cf_read_envelope(reply));
  CfBulkResult out;
  out.zoneId = std::string(zone_id);
  std::uint64_t added = count_member(result, "recs_added").value_or(0);
  out.added = clamp32(added);
  if (auto parsed = count_member(result, "total_records_parsed"); parsed && *parsed >= added)
    out.failed = clamp32(*parsed - added);
  for (std::string_view key : {"errors", "messages"}) {
    const json::Value* list = reply.find(key);
    if (!list || !list->is_array()) continue;
    for (const auto& e : list->as_array()) {
      const std::string* text = e.is_string() ? &e.as_string() : text_member(e, "message");
      if (text && !text->empty()) out.errors.push_back(*text);
    }
  }
  return out;
}

std::string decode_body_text(std::string_view body, const std::string* content_type) {
  std::string charset;
  if (content_type) {
    std::string lower = lower_ascii(*content_type);
    if (std::size_t at = lower.find("charset="); at != std::string::npos) {
      std::string_view v = std::string_view(lower).substr(at + 8);
      v = v.substr(0, v.find(';'));
      v = trim(v);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      charset = std::string(v);
    }
  }
  std::string out;
  out.reserve(body.size());
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "l1") {
    for (unsigned char c : body) append_utf8(out, c);
    return out;
  }
  if (is_valid_utf8(body)) return std::string(body);
  for (std::size_t i = 0; i < body.size();) {
    Scalar sc = decode_at(body, i);
    if (sc.valid)
      out.append(body.substr(i, sc.len));
    else
      out += "\xEF\xBF\xBD";
    i += sc.len;
  }
  return out;
}

// ---- transfer --------------------------------------------------------------

std::string rebase_record_name(const std::string& text, const std::string& source,
                               const std::string& target) {
  if (text == source) return target;
  const std::string suffix = "." + source;
  if (text.ends_with(suffix))
    return text.substr(0, text.size() - suffix.size()) + "." + target;
  return text;
}

}  // namespace morvane::cloudflare
