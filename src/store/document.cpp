#include "store/store.hpp"

namespace morvane::store {

std::string serialize_store(const Store& store) {
  std::string out;
  out.reserve(1 << 16);
  json::write_to(out, store, json::Layout::pretty);
  return out;
}

json::Value serialize_store_full(const Store& store) { return json::to_value(store); }

Result<Store> deserialize_store(std::string_view text) { return json::from_text<Store>(text); }

Result<Store> deserialize_store_tree(const json::Value& tree) {
  return json::from_value<Store>(tree);
}

bool same_document(const Store& a, const Store& b) {
  return json::to_text(a) == json::to_text(b);
}

}  // namespace morvane::store
