// Any bytes as what pvesh prints on a Proxmox host: the inventory, the
// connection test's cluster resources, the discovery rows, the overview and
// a task id. Nothing crashes, and what the readers make of it writes out as
// JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"
#include "state/events.hpp"
#include "pve/pve.hpp"

using namespace morvane;
using namespace morvane::pve;

namespace {

template <class T>
void writes_back(const T& value) {
  if (!json::parse(json::to_text(value))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The command runner hands on pvesh's output as text, as here.
  const std::string text = state::lossy_utf8(std::string_view(reinterpret_cast<const char*>(data), size));

  for (std::optional<std::uint32_t> status : {std::optional<std::uint32_t>(0), std::optional<std::uint32_t>()}) {
    auto inventory = read_inventory_answer(ssh::CommandOutput{text, status});
    if (!inventory) {
      if (inventory.error().text.empty()) std::abort();
    } else {
      for (const auto& guest : *inventory) {
        writes_back(metrics_from_pve_guest("srv", guest, "2026-01-01T00:00:00Z"));
        writes_back(pve_vm_info_from_guest("srv", guest));
      }
    }
    (void)read_cluster_resources(status, text);
  }
  writes_back(read_pve_guest_row(text, "int-1"));
  const std::vector<PveServerRef> refs = {{"srv-1", 100, "pve"}, {"srv-2", 101, "pve2"}};
  if (auto overview = parse_pve_overview(text, refs)) {
    writes_back(overview->nodes);
    writes_back(overview->guests);
    writes_back(overview->storage);
  }
  if (auto upid = parse_upid(text); upid && upid->size() > text.size()) std::abort();
  return 0;
}
