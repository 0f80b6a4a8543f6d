/*
 * Converts C++ types to and from JSON through one Codec specialization per kind of type, picked at
 * compile time, which calls the codecs of its elements or members. Each codec has a read from a
 * parsed tree, a read from a TextReader and a write. The text reads share the reader's position,
 * depth and remaining weight, so a codec must take exactly its own value and, on success, match
 * enter with leave. Checks shared with the tree throw errors without a position, and the text side
 * adds it through fix. The functions at the end start the work on a whole value.
 */
#pragma once
// The record engine. A record is a plain struct described once by a table of
// fields (key, member, required or defaulted, when it is left out on writing);
// one generic reader serves both the JSON tree and JSON text, and one writer
// serves every layout. Readers are tolerant: unknown keys are skipped, an array
// in field order stands for an object, and nothing else converts.
//
//   template <> struct json::Record<User> {
//     static constexpr std::string_view name = "User";
//     static constexpr auto fields = json::FieldTable{
//         json::req("id", &User::id), json::opt("appleUserId", &User::appleUserId, Emit::skip_none)};
//   };
#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json/error.hpp"
#include "core/json/fields.hpp"
#include "core/json/reader.hpp"
#include "core/json/value.hpp"
#include "core/json/writer.hpp"
#include "core/result.hpp"

namespace morvane::json {

namespace detail {
// Shared by peek_value and the enum codec, so that a text ending before a value gives the same
// message in both.
constexpr std::string_view kEofValue = "EOF while parsing a value";

// Lets write_field decide at compile time whether a member can be tested for holding nothing.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Leaves the byte untaken so that the caller can choose a branch by it. The end of the text
// becomes an error here, so callers never have to handle -1.
inline int peek_value(TextReader& r) {
  int c = r.peek_ws();
  if (c < 0) throw r.peek_error(kEofValue);
  return c;
}

// The reader takes a wrong scalar before the error is placed, so the position follows it. Being
// noreturn, it can end a function that returns a value.
[[noreturn]] inline void throw_invalid_type_here(TextReader& r, std::string_view expected) {
  DecodeError e = r.invalid_type_here(expected);
  throw r.fix(e);
}

// Takes the error by value because fix needs an object it can modify.
[[noreturn]] inline void throw_fixed(TextReader& r, DecodeError e) { throw r.fix(e); }

// These names appear in error messages as the expected type.
template <class I>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  else return "i64";
}

// Range checks of a whole number against the target type; floats are refused.
template <class I>
I integer_from(const Number& n, std::string_view name) {
  // The kind decides the check: 300 for a u8 is out of range, while 3.0 is refused as a wrong
  // type, even though it has no fraction.
  switch (n.kind) {
    case Number::Kind::uint:
      if (n.u > static_cast<std::uint64_t>(std::numeric_limits<I>::max()))
        throw invalid_value(describe_unsigned(n.u), name);
      return static_cast<I>(n.u);
    case Number::Kind::sint:
      // The sint kind holds negative integers, so an unsigned target can take none of them.
      if constexpr (std::is_unsigned_v<I>) {
        throw invalid_value(describe_integer(n.i), name);
      } else {
        // Only the lower limit matters for a negative number: for an i8, -128 passes and -129 is
        // refused.
        if (n.i < static_cast<std::int64_t>(std::numeric_limits<I>::min()))
          throw invalid_value(describe_integer(n.i), name);
        return static_cast<I>(n.i);
      }
    case Number::Kind::real: throw invalid_type(describe_float(n.d), name);
  }
  // None of the three kinds gets here; it gives the function a return on every path.
  return I{};
}

// The caller must have checked is_number first, because whatever is not uint or sint is taken as a
// real.
inline Number number_of(const Value& v) {
  Number n{Number::Kind::real};
  if (v.type() == Value::Type::uint) {
    n.kind = Number::Kind::uint;
    n.u = v.as_uint();
  } else if (v.type() == Value::Type::sint) {
    n.kind = Number::Kind::sint;
    n.i = v.as_sint();
  } else {
    n.d = v.as_real();
  }
  return n;
}
}  // namespace detail

template <>
struct Codec<std::string> {
  static std::string read(const Value& v) {
    if (v.is_string()) return v.as_string();
    throw invalid_type(describe(v), "a string");
  }
  static std::string read(TextReader& r) {
    if (detail::peek_value(r) == '"') {
      std::string s = r.parse_string();
      // Charged after parsing, since the length of the finished string is known only then. A
      // string of 15 bytes costs nothing, one of 16 costs 17.
      r.charge(TextReader::text_weight(s.size()));
      return s;
    }
    detail::throw_invalid_type_here(r, "a string");
  }
  static void write(Writer& w, const std::string& s) { w.string(s); }
};

template <>
struct Codec<bool> {
  static bool read(const Value& v) {
    if (v.is_bool()) return v.as_bool();
    throw invalid_type(describe(v), "a boolean");
  }
  static bool read(TextReader& r) {
    int c = detail::peek_value(r);
    // The first letter settles the type, so a misspelling such as "trye" fails in parse_ident as
    // bad syntax, not as a wrong type.
    if (c == 't') {
      r.eat();
      r.parse_ident("rue");
      return true;
    }
    if (c == 'f') {
      r.eat();
      r.parse_ident("alse");
      return false;
    }
    detail::throw_invalid_type_here(r, "a boolean");
  }
  static void write(Writer& w, bool b) { w.boolean(b); }
};

// bool has its own codec above, and char gets none from this one, so a char is not silently read
// as a small number.
template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                 !std::is_same_v<I, char>>> {
  static constexpr std::string_view name = detail::int_name<I>();
  static I read(const Value& v) {
    if (!v.is_number()) throw invalid_type(describe(v), name);
    return detail::integer_from<I>(detail::number_of(v), name);
  }
  static I read(TextReader& r) {
    int c = detail::peek_value(r);
    // parse_number expects to stand on a number's first byte, so anything else is turned away here
    // as a wrong type.
    if (c != '-' && (c < '0' || c > '9')) detail::throw_invalid_type_here(r, name);
    Number n = r.parse_number();
    // integer_from knows nothing of the text. Its error is placed here, just after the number
    // taken.
    try {
      return detail::integer_from<I>(n, name);
    } catch (DecodeError& e) {
      throw r.fix(e);
    }
  }
  static void write(Writer& w, I i) {
    if constexpr (std::is_signed_v<I>)
      w.sint(i);
    else
      w.uint(i);
  }
};

template <>
struct Codec<double> {
  static double read(const Value& v) {
    if (!v.is_number()) throw invalid_type(describe(v), "f64");
    // Whole numbers are accepted too, so 3 reads as 3.0, though an integer target refuses 3.0.
    return v.as_f64();
  }
  static double read(TextReader& r) {
    int c = detail::peek_value(r);
    if (c != '-' && (c < '0' || c > '9')) detail::throw_invalid_type_here(r, "f64");
    Number n = r.parse_number();
    // Goes through Value so that text and tree use the same conversion to double.
    return n.to_value().as_f64();
  }
  static void write(Writer& w, double d) { w.real(d); }
};

template <>
struct Codec<Value> {
  static Value read(const Value& v) { return v; }
  static Value read(TextReader& r) { return r.parse_value(); }
  static void write(Writer& w, const Value& v) { w.value(v); }
};

template <class T>
struct Codec<std::optional<T>> {
  static std::optional<T> read(const Value& v) {
    if (v.is_null()) return std::nullopt;
    return Codec<T>::read(v);
  }
  static std::optional<T> read(TextReader& r) {
    // Uses peek_ws instead of peek_value: at the end of the text the codec of T gets to report the
    // fault. An 'n' commits to null, as parse_ident then demands the other letters.
    if (r.peek_ws() == 'n') {
      r.eat();
      r.parse_ident("ull");
      return std::nullopt;
    }
    return Codec<T>::read(r);
  }
  static void write(Writer& w, const std::optional<T>& o) {
    if (o)
      Codec<T>::write(w, *o);
    else
      w.null();
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::vector<T> read(const Value& v) {
    if (!v.is_array()) throw invalid_type(describe(v), "a sequence");
    std::vector<T> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) out.push_back(Codec<T>::read(e));
    return out;
  }
  static std::vector<T> read(TextReader& r) {
    if (detail::peek_value(r) != '[') detail::throw_invalid_type_here(r, "a sequence");
    std::vector<T> out;
    // A weighed reading makes its vector once, of the size it will have:
    // growing by doubling would hold up to three times the elements at once.
    const std::size_t n = r.weighed() ? r.count_elements() : 0;
    // The count is 0 when the reading is not weighed, the array is empty or it does not read to
    // its end. Otherwise all elements are paid for before memory is reserved, so an array over the
    // bound fails without allocating: three 4-byte elements cost 12 here.
    if (n) {
      r.charge(n * sizeof(T));
      out.reserve(n);
    }
    // The depth is taken before the bracket, as enter requires, so nesting that is too deep is
    // refused before any element is read.
    r.enter();
    r.eat();
    std::optional<DecodeError> err;
    try {
      bool first = true;
      while (r.next_element(first)) {
        // Elements within the counted n are already paid for. With n at 0, each one pays as it
        // comes. Heap memory owned by an element is charged by its own codec.
        if (out.size() >= n) r.charge(sizeof(T));
        out.push_back(Codec<T>::read(r));
      }
    } catch (DecodeError& e) {
      err = std::move(e);
    }
    // The array is not closed after a fault, so an error that has no position yet gets the place
    // where the reading stopped.
    if (err) throw r.fix(*err);
    r.end_array();
    r.leave();
    return out;
  }
  static void write(Writer& w, const std::vector<T>& v) {
    if (w.splits(v.size())) {
      // Each call writes the elements from begin up to, but not including, end. It must write to
      // the Writer it is handed, not to w, and it only reads v.
      w.array_in_parallel(v.size(), [&v](Writer& part, std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) Codec<T>::write(part, v[i]);
      });
      return;
    }
    w.begin_array();
    for (const auto& e : v) Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static std::map<std::string, T> read(const Value& v) {
    if (!v.is_object()) throw invalid_type(describe(v), "a map");
    std::map<std::string, T> out;
    for (const auto& m : v.as_object()) out.emplace(m.key, Codec<T>::read(m.value));
    return out;
  }
  static std::map<std::string, T> read(TextReader& r) {
    if (detail::peek_value(r) != '{') detail::throw_invalid_type_here(r, "a map");
    r.enter();
    r.eat();
    std::map<std::string, T> out;
    bool first = true;
    // Two passes: the first checks every value's syntax and notes its text, the second decodes.
    // For {"b":1,"a":2,"b":3} it decodes a as 2, then b as 3; the first b is never decoded, so a
    // wrong type there goes unreported.
    if (r.reads_like_tree()) {
      // Each key's last text, read in the map's (the tree's) order.
      std::map<std::string, std::string_view> last;
      while (r.next_key(first)) {
        std::string key = r.parse_string();
        r.colon();
        std::string_view text = r.value_text();
        // The key may have been moved into the map, so its size is read back through the iterator.
        // A repeated key adds no entry and costs nothing more.
        auto [at, added] = last.insert_or_assign(std::move(key), text);
        if (added)
          r.charge(sizeof(typename std::map<std::string, T>::value_type) + 4 * sizeof(void*) +
                   TextReader::text_weight(at->first.size()));
      }
      r.end_object();
      for (const auto& [key, text] : last) {
        // The inner reader starts with a copy of the remaining weight. Without the settle below,
        // each value would be measured against the same allowance and their sum would escape the
        // bound.
        TextReader value = r.within(text);
        out.emplace(key, Codec<T>::read(value));
        r.settle(value);
      }
      // Comes after the values because within copies the depth: they must count as nested inside
      // this object.
      r.leave();
      return out;
    }
    while (r.next_key(first)) {
      std::string key = r.parse_string();
      // The size is taken while key still holds its text, before the move below. Here a repeated
      // key is charged each time it occurs.
      r.charge(sizeof(typename std::map<std::string, T>::value_type) + 4 * sizeof(void*) +
               TextReader::text_weight(key.size()));
      r.colon();
      // The last value of a repeated key wins, but earlier ones are decoded too, so a fault in
      // them still ends the reading.
      out.insert_or_assign(std::move(key), Codec<T>::read(r));
    }
    r.end_object();
    r.leave();
    return out;
  }
  static void write(Writer& w, const std::map<std::string, T>& m) {
    w.begin_object();
    for (const auto& [k, v] : m) {
      w.key(k);
      Codec<T>::write(w, v);
    }
    w.end_object();
  }
};

// The position of a name in names is the enumerator's numeric value. Enumerators must therefore
// count up from 0 without gaps, in the order of the names; reordering one side alone changes what
// is read and written.
template <IsNamedEnum E>
struct Codec<E> {
  static constexpr auto& names = EnumNames<E>::names;
  static E from_name(std::string_view s) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return static_cast<E>(i);
    // Some enums supply their own lead for the unknown-name message; the rest use the default
    // wording.
    if constexpr (requires { EnumNames<E>::lead; })
      throw unknown_variant(s, names, EnumNames<E>::lead);
    else
      throw unknown_variant(s, names);
  }
  static E read(const Value& v) {
    if (v.is_string()) return from_name(v.as_string());
    // A variant may also be an object with the name as its only key and null as its value, such as
    // {"red":null}. The key count is checked first, then the name, then the null.
    if (v.is_object()) {
      const auto& o = v.as_object();
      if (o.size() != 1) throw invalid_value("map", "map with a single key");
      E e = from_name(o[0].key);
      if (!o[0].value.is_null()) throw invalid_type(describe(o[0].value), "unit");
      return e;
    }
    throw invalid_type(describe(v), "string or map");
  }
  static E read(TextReader& r) {
    int c = r.peek_ws();
    if (c == '"') {
      std::string s = r.parse_string();
      try {
        return from_name(s);
      } catch (DecodeError& e) {
        throw r.fix(e);
      }
    }
    // Neither of the two accepted forms starts here, so the error is placed at the byte looked at,
    // which is not taken.
    if (c != '{') throw r.peek_error(c < 0 ? detail::kEofValue : "expected value");
    r.enter();
    r.eat();
    if (r.peek_ws() != '"') detail::throw_invalid_type_here(r, "variant identifier");
    std::string s = r.parse_string();
    E e;
    try {
      e = from_name(s);
    } catch (DecodeError& err) {
      throw r.fix(err);
    }
    r.colon();
    if (r.peek_ws() != 'n') detail::throw_invalid_type_here(r, "unit");
    r.eat();
    r.parse_ident("ull");
    // The object must close right after the null, so a comma and a second member are refused here.
    int end = r.peek_ws();
    if (end != '}') throw r.error(end < 0 ? "EOF while parsing an object" : "expected value");
    r.eat();
    r.leave();
    return e;
  }
  // Indexes without a range check: e must be one of the enumerators that names covers.
  static void write(Writer& w, E e) { w.string(names[static_cast<std::size_t>(e)]); }
};

// Reads and writes a struct from its Record description. Compile-time tables, all indexed by a
// field's place in that description, let one loop serve every record.
template <IsRecord T>
struct Codec<T> {
  using R = Record<T>;
  using Fields = std::remove_cvref_t<decltype(R::fields)>;
  static constexpr std::size_t N = Fields::size;

  template <std::size_t I>
  using member_t = typename std::remove_cvref_t<decltype(field_at<I>(R::fields))>::member_type;

  // Describes the record in error messages: the Record's own shape if it has one, otherwise text
  // such as "struct User".
  static std::string shape() {
    if constexpr (requires { R::shape; })
      return std::string(R::shape);
    else
      return fmt::format("struct {}", R::name);
  }
  static std::string expecting() {
    if constexpr (requires { R::expecting; })
      return std::string(R::expecting);
    else
      return shape();
  }
  // For a User with two fields this gives "struct User with 2 elements".
  static std::string length_text() {
    return fmt::format("{} with {} element{}", shape(), N, N == 1 ? "" : "s");
  }

  // Fields the input leaves out keep the values set here, from the Record's make_default or from
  // the struct's own initializers.
  static T make() {
    if constexpr (requires { R::make_default(); })
      return R::make_default();
    else
      return T{};
  }

  template <std::size_t... Is>
  static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<Is...>) {
    return {field_at<Is>(R::fields).key...};
  }
  static constexpr std::array<std::string_view, N> keys = make_keys(std::make_index_sequence<N>{});
  template <std::size_t... Is>
  static constexpr std::array<bool, N> make_required(std::index_sequence<Is...>) {
    return {(field_at<Is>(R::fields).need == Need::required)...};
  }
  static constexpr std::array<bool, N> required = make_required(std::make_index_sequence<N>{});
  // Decides which fields an array must reach, while required decides what an object must name. A
  // need that is neither required nor optional may be absent from an object but not from an array.
  template <std::size_t... Is>
  static constexpr std::array<bool, N> make_placed(std::index_sequence<Is...>) {
    return {(field_at<Is>(R::fields).need != Need::optional)...};
  }
  static constexpr std::array<bool, N> placed = make_placed(std::make_index_sequence<N>{});

  static int index_of(std::string_view key) {
    for (std::size_t i = 0; i < N; ++i)
      if (keys[i] == key) return static_cast<int>(i);
    return -1;
  }

  // One plain function per field, so that a field index found at run time can select the codec of
  // a member type fixed at compile time.
  template <std::size_t I, class Src>
  static void read_field(T& t, Src& src) {
    t.*(field_at<I>(R::fields).member) = Codec<member_t<I>>::read(src);
  }
  template <class Src, std::size_t... Is>
  static constexpr auto make_readers(std::index_sequence<Is...>) {
    return std::array<void (*)(T&, Src&), N>{&read_field<Is, Src>...};
  }
  static constexpr auto tree_readers = make_readers<const Value>(std::make_index_sequence<N>{});
  static constexpr auto text_readers = make_readers<TextReader>(std::make_index_sequence<N>{});

  // Names the first missing field in the order of the description, whatever the order of the
  // input.
  static void check_missing(const std::array<bool, N>& seen) {
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && required[i]) throw missing_field(keys[i]);
  }

  static T read(const Value& v) {
    if (v.is_object()) {
      T t = make();
      std::array<bool, N> seen{};
      for (const auto& m : v.as_object()) {
        int i = index_of(m.key);
        if (i < 0) continue;
        seen[i] = true;
        tree_readers[i](t, m.value);
      }
      check_missing(seen);
      return t;
    }
    // Elements match fields by place. With three fields and two elements, the third field fails
    // with length 2 if it is placed and keeps its default if not.
    if (v.is_array()) {
      T t = make();
      const auto& a = v.as_array();
      for (std::size_t i = 0; i < N; ++i) {
        if (i < a.size())
          tree_readers[i](t, a[i]);
        else if (placed[i])
          throw invalid_length(i, length_text());
      }
      // Checked after the fields are read, so a wrong element is reported before a surplus one.
      if (a.size() > N) throw invalid_length(a.size(), "fewer elements in array");
      return t;
    }
    throw invalid_type(describe(v), expecting());
  }

  // The fields in the order a tree's reading meets them: ascending byte order of their keys.
  static constexpr std::array<std::size_t, N> tree_order = [] {
    // Holds field indexes, not keys: for the fields id and appleUserId, in that order, it is {1,
    // 0}.
    std::array<std::size_t, N> order{};
    for (std::size_t i = 0; i < N; ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    return order;
  }();

  // An object read as its tree would be: each field's last text, then the
  // fields in the tree's order, stopping at the first fault.
  static T read_like_tree(TextReader& r) {
    r.enter();
    r.eat();
    // Views into the text being read, one per field; a repeated key simply replaces the earlier
    // view.
    std::array<std::string_view, N> value{};
    std::array<bool, N> given{};
    bool first = true;
    // The whole object is passed over before any field is decoded, so a syntax error near its end
    // is reported ahead of a wrong type near its start.
    while (r.next_key(first)) {
      std::string key = r.parse_string();
      r.colon();
      std::string_view text = r.value_text();
      int i = index_of(key);
      if (i < 0) continue;
      value[static_cast<std::size_t>(i)] = text;
      given[static_cast<std::size_t>(i)] = true;
    }
    r.end_object();
    T t = make();
    for (std::size_t i : tree_order) {
      if (!given[i]) continue;
      // Field readers inherit this object's depth, which is why leave waits until the end, and
      // hand back the weight they leave unspent.
      TextReader field = r.within(value[i]);
      text_readers[i](t, field);
      r.settle(field);
    }
    check_missing(given);
    r.leave();
    return t;
  }

  static T read(TextReader& r) {
    int c = detail::peek_value(r);
    if (c != '{' && c != '[') detail::throw_invalid_type_here(r, expecting());
    // Only objects need the tree's order; an array has no keys to repeat or sort.
    if (c == '{' && r.reads_like_tree()) return read_like_tree(r);
    r.enter();
    r.eat();
    T t = make();
    std::optional<DecodeError> err;
    try {
      bool first = true;
      if (c == '{') {
        std::array<bool, N> seen{};
        while (r.next_key(first)) {
          std::string key = r.parse_string();
          int i = index_of(key);
          // Refused before the second value is read. Unknown keys are not tracked, so they may
          // repeat.
          if (i >= 0 && seen[i]) throw duplicate_field(keys[i]);
          r.colon();
          if (i < 0) {
            r.ignore_value();
            continue;
          }
          seen[i] = true;
          text_readers[i](t, r);
        }
        check_missing(seen);
      } else {
        // Asks for an element for every field, even after the array has run out, because a later
        // field may still be one that must be placed. Elements beyond N are not looked at here.
        for (std::size_t i = 0; i < N; ++i) {
          if (r.next_element(first))
            text_readers[i](t, r);
          else if (placed[i])
            throw invalid_length(i, length_text());
        }
      }
    } catch (DecodeError& e) {
      // Held back instead of thrown, so that the closing bracket can be tried first.
      err = std::move(e);
    }
    // The container is closed before a fault of its own members is placed,
    // so "missing field" points past the closing bracket.
    try {
      if (c == '{')
        r.end_object();
      else
        r.end_array();
    } catch (DecodeError& e) {
      // The first fault wins: after a failed member the closing usually fails as well, and that
      // second error would hide the cause.
      if (!err) err = std::move(e);
    }
    r.leave();
    if (err) throw r.fix(*err);
    return t;
  }

  template <class F>
  static void write_field(Writer& w, const T& t, const F& f) {
    const auto& m = t.*(f.member);
    using M = typename F::member_type;
    // The tests are compiled only for member types that support them. An empty optional without
    // skip_none is written as null by its codec.
    if constexpr (detail::is_optional<M>::value) {
      if (f.emit == Emit::skip_none && !m) return;
    }
    // Covers strings, vectors and maps alike, and any other member type with an empty().
    if constexpr (requires { m.empty(); }) {
      if (f.emit == Emit::skip_empty && m.empty()) return;
    }
    // A flag that is off counts as empty.
    if constexpr (std::is_same_v<M, bool>) {
      if (f.emit == Emit::skip_empty && !m) return;
    }
    if constexpr (std::is_same_v<M, std::string>) {
      w.plain_key_string(f.key, m);  // the most common member, in one step
    } else {
      // plain_key relies on the key needing no escapes, which the static_assert below checks for
      // every record when it is compiled.
      w.plain_key(f.key);
      Codec<M>::write(w, m);
    }
  }
  static_assert(std::ranges::all_of(keys, escapes_nothing), "a record's keys are written without escapes");
  static void write(Writer& w, const T& t) {
    w.begin_object();
    // Members appear in the order of the description, not sorted by key.
    R::fields.each([&](const auto& f) { write_field(w, t, f); });
    w.end_object();
  }
};

// Public edges: exceptions stop here and become the user's sentence.
template <class T>
Result<T> from_value(const Value& v) {
  // Only DecodeError becomes a failed Result; any other exception passes through to the caller.
  try {
    return Codec<T>::read(v);
  } catch (DecodeError& e) {
    return fail(e.text());
  }
}

// With `weight`, what the value may weigh once read (TextReader::limit_weight).
template <class T>
Result<T> from_text(std::string_view text, std::size_t weight = std::numeric_limits<std::size_t>::max()) {
  TextReader r(text);
  // The default is the value that weighed() treats as unbounded, so vectors are then not counted
  // ahead.
  r.limit_weight(weight);
  try {
    T t = Codec<T>::read(r);
    // Without this, content after a complete value would be accepted.
    r.end();
    return t;
  } catch (DecodeError& e) {
    return fail(e.text());
  }
}

template <class T>
void write_to(std::string& out, const T& v, Layout layout = Layout::compact) {
  Writer w(out, layout);
  Codec<T>::write(w, v);
}

template <class T>
std::string to_text(const T& v, Layout layout = Layout::compact) {
  std::string out;
  write_to(out, v, layout);
  return out;
}

// The array of the records `items` points to, written straight from them: an
// answer that lists some of a larger list needs no copy of those it lists.
template <class T>
std::string list_text(const std::vector<const T*>& items, Layout layout = Layout::compact) {
  // The pointers must not be null. If out holds 80 bytes after the first of 10 items, the reserve
  // asks for 800 plus an eighth, 900 in all. An empty list gives just the brackets.
  std::string out;
  Writer w(out, layout);
  w.begin_array();
  for (std::size_t i = 0; i < items.size(); ++i) {
    Codec<T>::write(w, *items[i]);
    // Room for the rest at the first one's size: the text grows once or not
    // at all instead of doubling its way up.
    if (i == 0) out.reserve(out.size() * items.size() + out.size() * items.size() / 8);
  }
  w.end_array();
  return out;
}

// The generic tree of a record: keys in ascending byte order at every level.
template <class T>
Value to_value(const T& v) {
  // Writes the record and parses it back, so what Emit leaves out is absent from the tree too, and
  // the key order comes from the tree, not the description.
  return *parse(to_text(v));
}

}  // namespace morvane::json

// Tagged variants are read and written by the engine too: a unit that reads a
// record holding one needs their codec whether or not it names the variant.
#include "core/json/tagged.hpp"
