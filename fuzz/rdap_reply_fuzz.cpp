// Any bytes as an RDAP server's reply, and as a date in it: the readers never
// crash, an instant they read writes out and reads back as itself, and the
// record they make writes out as JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "model/rdap.hpp"
#include "rdap/rdap.hpp"

using namespace morvane;
using namespace morvane::rdap;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const Instant now = *parse_instant("2030-06-01T12:00:00Z");

  if (auto at = parse_instant(text)) {
    if (at->nanos >= 1'000'000'000u) std::abort();
    if (auto shown = format_instant(*at)) {
      auto again = parse_instant(*shown);
      if (!again || *again != *at) std::abort();
    }
    (void)whole_days(now, *at);
    (void)whole_days(*at, now);
  }
  (void)registrable_parent(text);
  (void)is_ldh_name(text);

  model::DomainExpiry record = read_rdap_reply(text, "example.com", "z1", now);
  if (!json::parse(json::to_text(record))) std::abort();
  if (auto reply = json::parse(text)) {
    (void)rdap_event_date(*reply, "expiration");
    (void)read_rdap_registrar(reply->find("entities"), true);
  }
  return 0;
}
