// Any bytes as a server's answer to the metrics script, a dd run or a df
// listing: the readers never crash, and the figures write out as JSON that
// reads back as the same record when every figure is a finite number.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "state/events.hpp"
#include "diag/diag.hpp"

using namespace morvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The command runner hands on a server's output as text, as here.
  const std::string text = state::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));

  model::Metrics m = diag::parse_metrics_output("srv", text, "2026-01-01T00:00:00Z");
  if (m.serverId != "srv") std::abort();
  const std::string written = json::to_text(m);
  if (!json::parse(written)) std::abort();
  // A figure that is no finite number ("inf", an overflow) is written as
  // null, which the record reader refuses; every other record reads back.
  auto back = json::from_text<model::Metrics>(written);
  if (!back && written.find("null") == std::string::npos) std::abort();
  if (back && json::to_text(*back) != written) std::abort();

  (void)diag::read_dd_rate(text);
  (void)diag::read_df_free_kib(text);
  // The Unix summary's counts are taken as the program printed them, so a
  // hostile one may claim more replies than requests; only reading it is
  // under test here.
  (void)diag::parse_ping_output(text);
  return 0;
}
