/*
 * Turns a whole Store into JSON text or a tree and back through its record codec; schema checks
 * and repairs of old documents happen in load_store, not here.
 */
#include "store/store.hpp"

#include <atomic>

#include "core/json/record.hpp"
#include "model/inventory.hpp"
#include "model/logs.hpp"
#include "model/patch.hpp"
#include "model/rdap.hpp"
#include "model/scheduler.hpp"

namespace morvane::store {

Store::Store() = default;
Store::Store(const Store&) = default;
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(const Store&) = default;
Store& Store::operator=(Store&&) noexcept = default;
Store::~Store() = default;

std::string serialize_store(const Store& store) {
  // Documents change little between saves: sizing the buffer from the last
  // one saves the copies and page faults of growing it.
  static std::atomic<std::size_t> last_size{1 << 16};
  std::string out;
  out.reserve(last_size.load(std::memory_order_relaxed) + (1 << 12));
  json::write_to(out, store, json::Layout::pretty);
  // Only a hint, so relaxed order is enough. An output of 1 MiB stores 1 MiB + 64 KiB, and the
  // next call reserves 4 KiB on top.
  last_size.store(out.size() + out.size() / 16, std::memory_order_relaxed);
  return out;
}

json::Value serialize_store_full(const Store& store) { return json::to_value(store); }

Result<Store> deserialize_store(std::string_view text) { return json::from_text<Store>(text); }

Result<Store> deserialize_store_tree(const json::Value& tree) {
  return json::from_value<Store>(tree);
}

// Compares the encoded texts, so members the codec does not write make no difference.
bool same_document(const Store& a, const Store& b) {
  return json::to_text(a) == json::to_text(b);
}

}  // namespace morvane::store
