// Any bytes as a store file: the loader either refuses them with a sentence
// or yields a store whose own text reads back to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "store/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto store = store::deserialize_store(text);
  if (!store) return 0;
  std::string written = store::serialize_store(*store);
  auto again = store::deserialize_store(written);
  if (!again) std::abort();  // our own output must load
  if (store::serialize_store(*again) != written) std::abort();
  (void)store::serialize_store_full(*again);
  return 0;
}
