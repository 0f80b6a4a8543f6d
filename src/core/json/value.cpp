/*
 * Keeps an object's members in a vector sorted by key, no key twice, and builds lookup and editing
 * on that order. Constructing from an Object normalizes it once; after that find, set and erase
 * reach a key by binary search, and set inserts at the spot the search returns, so no later sort
 * is needed. Equality relies on the same order when it compares members pairwise.
 */
#include "core/json/value.hpp"

#include <algorithm>

namespace morvane::json {

void normalize_object(Object& m) {
  auto less = [](const Member& a, const Member& b) { return a.key < b.key; };
  bool sorted_unique = true;
  for (std::size_t i = 1; i < m.size(); ++i) {
    // Testing for "not less" catches equal neighbours as well as misordered ones.
    if (!(m[i - 1].key < m[i].key)) {
      sorted_unique = false;
      break;
    }
  }
  if (sorted_unique) return;
  std::stable_sort(m.begin(), m.end(), less);
  // Among equal keys the stable sort kept document order: keep the last one.
  std::size_t out = 0;
  // With keys a, a, b: index 0 is skipped for its equal successor, index 1 moves to slot 0, index
  // 2 to slot 1, and the length becomes 2.
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i + 1 < m.size() && m[i + 1].key == m[i].key) continue;
    // A key string moved onto itself could lose its text.
    if (out != i) m[out] = std::move(m[i]);
    ++out;
  }
  m.resize(out);
}

Value::Value(Object o) : type_(Type::object) {
  normalize_object(o);
  new (&o_) Object(std::move(o));
}

Value Value::object() { return Value(Object{}); }

double Value::as_f64() const {
  switch (type()) {
    case Type::uint: return static_cast<double>(as_uint());
    case Type::sint: return static_cast<double>(as_sint());
    case Type::real: return as_real();
    default: return 0;
  }
}

namespace {
template <class O>
auto lower(O& obj, std::string_view key) {
  return std::lower_bound(obj.begin(), obj.end(), key,
                          [](const Member& m, std::string_view k) { return std::string_view(m.key) < k; });
}
}  // namespace

const Value* Value::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& obj = as_object();
  auto it = lower(obj, key);
  return (it != obj.end() && it->key == key) ? &it->value : nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

// The value must be null or an object, since as_object does not check.
Value& Value::set(std::string_view key, Value value) {
  if (is_null()) *this = Value(Object{});
  auto& obj = as_object();
  auto it = lower(obj, key);
  if (it != obj.end() && it->key == key) {
    it->value = std::move(value);
    return it->value;
  }
  it = obj.insert(it, Member{std::string(key), std::move(value)});
  return it->value;
}

bool Value::erase(std::string_view key) {
  if (!is_object()) return false;
  auto& obj = as_object();
  auto it = lower(obj, key);
  if (it == obj.end() || it->key != key) return false;
  obj.erase(it);
  return true;
}

// Types must match first, so uint 1 and real 1.0 differ; a real NaN equals nothing, itself
// included.
bool operator==(const Value& a, const Value& b) {
  if (a.type_ != b.type_) return false;
  switch (a.type_) {
    case Value::Type::null: return true;
    case Value::Type::boolean: return a.b_ == b.b_;
    case Value::Type::uint: return a.u_ == b.u_;
    case Value::Type::sint: return a.i_ == b.i_;
    case Value::Type::real: return a.d_ == b.d_;
    case Value::Type::string: return a.s_ == b.s_;
    case Value::Type::array: return a.a_ == b.a_;
    case Value::Type::object: return a.o_ == b.o_;
  }
  return false;
}

}  // namespace morvane::json
