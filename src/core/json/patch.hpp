#pragma once
// A change laid over a stored record: the "patch" argument of the update
// commands, any JSON value. The record's object tree gets each member of an
// object change set on it (except the keys the record keeps), and is read back
// as the record; a change that is not an object changes nothing.
//
// A change that came as a tree is laid exactly so. One that came as text (a
// large member of a call's arguments) is laid without a tree of it: members
// whose keys are no field of the record are passed over, as the reading back
// would ignore them, and each field's value is read straight into the record,
// in the order the tree's reading would meet them. A value up to kTreeRead
// bytes is still read through its own tree, so that its answer is the tree
// reader's to the letter; a longer one is read from its text as its tree
// would be (a key given twice keeps its last value at every depth, members
// are met in their keys' byte order; a fault carries no position, as the tree
// reader's do not), within json::weight_bound of the change.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>

#include "core/json/record.hpp"

namespace morvane::json {

class Patch {
 public:
  static constexpr std::size_t kTreeRead = 64 * 1024;

  Patch() = default;
  Patch(Value tree) : tree_(std::move(tree)) {}
  // `text` is JSON already checked whole; `owner` keeps its bytes until the change is laid.
  Patch(std::shared_ptr<const void> owner, std::string_view text) : owner_(std::move(owner)), text_(text) {}

  // `current` with the change laid over it, or the reader's sentence. The
  // change is spent: its text, if any, is let go.
  template <IsRecord T>
  Result<T> over(const T& current, std::initializer_list<std::string_view> kept = {}) && {
    auto is_kept = [&](std::string_view key) { return std::find(kept.begin(), kept.end(), key) != kept.end(); };
    if (!owner_) {
      Value tree = to_value(current);
      if (tree_.is_object())
        for (auto& m : tree_.as_object())
          if (!is_kept(m.key)) tree.set(m.key, std::move(m.value));
      tree_ = Value();
      return from_value<T>(tree);
    }
    auto laid = lay_text<T>(current, is_kept);
    owner_.reset();
    text_ = {};
    return laid;
  }

 private:
  template <class T, class Kept>
  Result<T> lay_text(const T& current, const Kept& is_kept) const {
    using C = Codec<T>;
    constexpr std::size_t N = C::N;
    // Read back from its own text, as the tree's reading reads the record's tree.
    T out = MV_TRY(from_text<T>(to_text(current)));
    std::size_t weight = weight_bound(text_.size());
    std::array<std::string_view, N> value{};
    std::array<bool, N> given{};
    TextReader r(text_);
    try {
      if (r.peek_ws() != '{') return out;
      r.enter();
      r.eat();
      bool first = true;
      // A repeated key keeps its last value, as in a tree.
      while (r.next_key(first)) {
        std::string key = r.parse_string();
        r.colon();
        std::string_view text = r.value_text();
        int i = C::index_of(key);
        if (i < 0 || is_kept(key)) continue;
        value[static_cast<std::size_t>(i)] = text;
        given[static_cast<std::size_t>(i)] = true;
      }
    } catch (DecodeError& e) {
      return fail(e.text());  // not met: the text was checked
    }
    // The tree's members are in ascending byte order of their keys, and its
    // reading stops at the first fault.
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return C::keys[a] < C::keys[b]; });
    for (std::size_t i : order) {
      if (!given[i]) continue;
      try {
        if (value[i].size() <= kTreeRead) {
          Value tree = MV_TRY(parse(value[i]));
          C::tree_readers[i](out, tree);
        } else {
          TextReader field(value[i]);
          field.limit_weight(weight);
          field.read_like_tree();
          C::text_readers[i](out, field);
          weight = field.weight_left();  // the bound is the change's, over all its fields
        }
      } catch (DecodeError& e) {
        return fail(e.message);
      }
    }
    return out;
  }

  Value tree_;
  std::shared_ptr<const void> owner_;
  std::string_view text_;
};

}  // namespace morvane::json
