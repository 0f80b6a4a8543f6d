// Any bytes as a Cloudflare reply body or a zone file: the readers never
// crash, never fail on content, and what they hand on is well formed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloudflare/readers.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "core/text.hpp"

using namespace morvane;
using namespace morvane::cloudflare;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (count_bind_records(text) > lines + 1) std::abort();

  const std::string plain = decode_body_text(text, nullptr);
  if (!is_valid_utf8(plain)) std::abort();
  const std::string excerpt = body_excerpt(plain, 200);
  if (!is_valid_utf8(excerpt) || excerpt.size() > plain.size()) std::abort();
  if (trim_unicode(excerpt) != excerpt) std::abort();

  auto reply = json::parse(text);
  if (!reply) return 0;
  auto result = cf_read_envelope(*reply);
  if (!result && result.error().text.empty()) std::abort();
  (void)read_dns_import_reply("z", *reply);
  (void)summarize_zone_settings(*reply);
  (void)find_zone_setting_value(*reply, "ssl");
  for (const json::Value* item : {&*reply, result ? &*result : &*reply}) {
    model::DnsRecord r = read_cf_dns_record(*item, "z");
    // What the reader made writes out and reads back as the same record.
    auto back = json::from_text<model::DnsRecord>(json::to_text(r));
    if (!back || json::to_text(*back) != json::to_text(r)) std::abort();
    (void)write_dns_record_update_body(r);
  }
  return 0;
}
