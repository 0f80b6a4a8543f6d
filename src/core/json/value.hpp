/*
 * Holds one JSON value as a type tag plus a union, where the tag alone tells which payload is
 * alive. Copying, moving and assigning go through copy, take and destroy, which build or end the
 * payload the tag names. Arrays and objects hold further values in vectors, so a tree owns its
 * children and a copy is deep. The accessors read the union directly, so a caller must know the
 * type before using one.
 */
#pragma once
// The generic JSON tree. Objects keep their members in ascending byte order of
// their keys, each key once, so two trees of the same content compare equal and
// a tree written out lists keys in that order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <new>
#include <vector>

namespace morvane::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  enum class Type : std::uint8_t { null, boolean, uint, sint, real, string, array, object };

  // Written out because the union's string and vector members would leave a defaulted constructor
  // deleted.
  Value() {}
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::boolean), b_(b) {}
  // A non-negative integer is stored as uint whatever its signedness, so 3 and 3u compare equal;
  // -3 becomes sint.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Value(I i) {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) {
        type_ = Type::sint;
        i_ = static_cast<std::int64_t>(i);
        return;
      }
    }
    type_ = Type::uint;
    u_ = static_cast<std::uint64_t>(i);
  }
  Value(double d) : type_(Type::real), d_(d) {}
  // Without this overload a string literal would become a bool, since a built-in conversion is
  // preferred over one through a class.
  Value(const char* s) : Value(std::string(s)) {}
  Value(std::string_view s) : Value(std::string(s)) {}
  Value(std::string s);
  Value(Array a);
  Value(Object o);  // sorts and keeps the last of repeated keys
  Value(const Value& other);
  // Being noexcept, this lets a growing vector move its elements instead of copying whole
  // subtrees.
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value array();
  static Value object();

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::null; }
  bool is_bool() const { return type_ == Type::boolean; }
  bool is_number() const { return type_ == Type::uint || type_ == Type::sint || type_ == Type::real; }
  bool is_integer() const { return type_ == Type::uint || type_ == Type::sint; }
  bool is_string() const { return type_ == Type::string; }
  bool is_array() const { return type_ == Type::array; }
  bool is_object() const { return type_ == Type::object; }

  // Apart from as_f64, these accessors do not check type_; reading a payload that is not the live
  // one is undefined.
  bool as_bool() const { return b_; }
  std::uint64_t as_uint() const { return u_; }
  std::int64_t as_sint() const { return i_; }
  double as_real() const { return d_; }
  double as_f64() const;  // any number
  const std::string& as_string() const { return s_; }
  std::string& as_string() { return s_; }
  const Array& as_array() const { return a_; }
  Array& as_array() { return a_; }
  const Object& as_object() const { return o_; }
  // Changing keys or their order through this reference breaks the binary search in find, set and
  // erase until normalize_object is run.
  Object& as_object() { return o_; }

  // Object access; null when this is not an object or the key is absent.
  const Value* find(std::string_view key) const;
  // The pointer goes into the member vector, so a later set or erase on this object may leave it
  // dangling.
  Value* find(std::string_view key);
  // Inserts (in order) or replaces; turns a null into an empty object first.
  Value& set(std::string_view key, Value value);
  bool erase(std::string_view key);

  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  void take(Value&& other) noexcept;
  void copy(const Value& other);

  Type type_ = Type::null;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

inline Value::Value(std::string s) : type_(Type::string) { new (&s_) std::string(std::move(s)); }
inline Value::Value(Array a) : type_(Type::array) { new (&a_) Array(std::move(a)); }
inline Value::Value(const Value& other) { copy(other); }
inline Value::Value(Value&& other) noexcept { take(std::move(other)); }
inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // Copying first lets a value be assigned from one of its own children, which destroy would
    // free, and leaves this value untouched if the copy throws.
    Value tmp(other);
    destroy();
    take(std::move(tmp));
  }
  return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    take(std::move(other));
  }
  return *this;
}
inline Value::~Value() { destroy(); }
inline Value Value::array() { return Value(Array{}); }

inline void Value::destroy() noexcept {
  switch (type_) {
    case Type::string: s_.~basic_string(); break;
    case Type::array: a_.~Array(); break;
    case Type::object: o_.~Object(); break;
    default: break;
  }
  // The null tag makes a second destroy, such as the destructor's, do nothing.
  type_ = Type::null;
}

// Expects no live payload here, since placement new would overwrite it without releasing it; the
// source ends as null.
inline void Value::take(Value&& other) noexcept {
  type_ = other.type_;
  switch (type_) {
    case Type::string: new (&s_) std::string(std::move(other.s_)); break;
    case Type::array: new (&a_) Array(std::move(other.a_)); break;
    case Type::object: new (&o_) Object(std::move(other.o_)); break;
    case Type::boolean: b_ = other.b_; break;
    case Type::uint: u_ = other.u_; break;
    case Type::sint: i_ = other.i_; break;
    case Type::real: d_ = other.d_; break;
    case Type::null: break;
  }
  other.destroy();
}

inline void Value::copy(const Value& other) {
  switch (other.type_) {
    case Type::string: new (&s_) std::string(other.s_); break;
    case Type::array: new (&a_) Array(other.a_); break;
    case Type::object: new (&o_) Object(other.o_); break;
    case Type::boolean: b_ = other.b_; break;
    case Type::uint: u_ = other.u_; break;
    case Type::sint: i_ = other.i_; break;
    case Type::real: d_ = other.d_; break;
    case Type::null: break;
  }
  // Set last, so the tag names a payload only once it has been built.
  type_ = other.type_;
}

// Sorts members by key and keeps the last of repeated keys (the parser's rule).
void normalize_object(Object& members);

}  // namespace morvane::json
