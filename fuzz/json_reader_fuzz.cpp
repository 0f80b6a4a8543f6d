// Any bytes: the reader either refuses them with a sentence or yields a tree
// that writes out and reads back to the same tree, in both layouts. The same
// bytes read as a record straight from text must never crash either; laid
// over a record as a change, from their tree and from their text, they give
// one answer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "core/json/patch.hpp"
#include "core/json/reader.hpp"
#include "core/json/record.hpp"
#include "core/json/writer.hpp"

namespace {
struct Probe {
  std::string name;
  std::vector<std::uint32_t> counts;
  std::optional<bool> flag;
  std::map<std::string, std::string> config;
  morvane::json::Value any;
};
}  // namespace

template <>
struct morvane::json::Record<Probe> {
  static constexpr std::string_view name = "Probe";
  static constexpr auto fields =
      FieldTable{req("name", &Probe::name), opt("counts", &Probe::counts), opt("flag", &Probe::flag),
                 opt("config", &Probe::config), opt("any", &Probe::any)};
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvane::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse(text);
  if (tree) {
    for (Layout layout : {Layout::compact, Layout::pretty}) {
      auto again = parse(write(*tree, layout));
      if (!again || !(*again == *tree)) std::abort();
    }
    auto from_tree = from_value<Probe>(*tree);
    if (from_tree) {
      auto back = from_text<Probe>(to_text(*from_tree));
      if (!back || to_text(*back) != to_text(*from_tree)) std::abort();
    }
    // Values longer than Patch::kTreeRead are read by the text's rules.
    if (size <= Patch::kTreeRead) {
      const Probe base{.name = "base", .counts = {1, 2}, .flag = true, .config = {{"k", "v"}}, .any = Value(3)};
      auto by_tree = Patch(*tree).over(base, {"flag"});
      auto owner = std::make_shared<const std::string>(text);
      auto by_text = Patch(owner, *owner).over(base, {"flag"});
      if (bool(by_tree) != bool(by_text)) std::abort();
      if (by_tree ? to_text(*by_tree) != to_text(*by_text) : by_tree.error().text != by_text.error().text)
        std::abort();
    }
  }
  (void)from_text<Probe>(text);
  return 0;
}
