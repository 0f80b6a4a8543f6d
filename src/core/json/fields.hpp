#pragma once
// What a record's table of fields is made of: the keys, members and rules of
// each field, the table itself, and the names of the specialisations a model
// header gives (Record, EnumNames, Tagged). A header that only describes its
// records includes this one; the reading and writing of them is the record
// engine's (core/json/record.hpp), included where records are read or written.
//
//   template <> struct json::Record<User> {
//     static constexpr std::string_view name = "User";
//     static constexpr auto fields = json::FieldTable{
//         json::req("id", &User::id), json::opt("appleUserId", &User::appleUserId, Emit::skip_none)};
//   };
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

namespace morvane::json {

class Value;
class TextReader;
class Writer;

template <class T, class Enable = void>
struct Codec;  // static T read(const Value&); static T read(TextReader&); static void write(Writer&, const T&)

// `positional`: may be absent from the object form, but its place in the
// array form must be filled (null counts).
enum class Need : std::uint8_t { required, optional, positional };
enum class Emit : std::uint8_t { always, skip_none, skip_empty };

template <class T, class M>
struct Field {
  using record_type = T;
  using member_type = M;
  std::string_view key;
  M T::*member;
  Need need;
  Emit emit;
};

template <class T, class M>
constexpr Field<T, M> req(std::string_view key, M T::*member) {
  return {key, member, Need::required, Emit::always};
}
template <class T, class M>
constexpr Field<T, M> opt(std::string_view key, M T::*member, Emit emit = Emit::always) {
  return {key, member, Need::optional, emit};
}
template <class T, class M>
constexpr Field<T, M> pos(std::string_view key, M T::*member, Emit emit = Emit::always) {
  return {key, member, Need::positional, emit};
}

namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Is, class... F>
struct FieldTableBase;
template <std::size_t... Is, class... F>
struct FieldTableBase<std::index_sequence<Is...>, F...> : FieldSlot<Is, F>... {
  constexpr FieldTableBase(F... f) : FieldSlot<Is, F>{f}... {}
  template <class Fn>
  constexpr void each(Fn&& fn) const {
    (fn(static_cast<const FieldSlot<Is, F>&>(*this).field), ...);
  }
};
template <std::size_t I, class F>
constexpr const F& slot_field(const FieldSlot<I, F>& s) {
  return s.field;
}
}  // namespace detail

// A record's table of fields. Not a std::tuple: deducing and constructing a
// tuple of twenty fields costs every unit that sees the table seconds of
// compile time; this one is a plain aggregate of slots.
template <class... F>
struct FieldTable : detail::FieldTableBase<std::index_sequence_for<F...>, F...> {
  using detail::FieldTableBase<std::index_sequence_for<F...>, F...>::FieldTableBase;
  static constexpr std::size_t size = sizeof...(F);
};
template <class... F>
FieldTable(F...) -> FieldTable<F...>;

template <std::size_t I, class Table>
constexpr const auto& field_at(const Table& table) {
  return detail::slot_field<I>(table);
}

// Specialized per record: name, fields; optionally make_default() for defaults
// that are not the members' initializers, and shape for a name other than
// "struct <name>".
template <class T>
struct Record;

template <class T>
concept IsRecord = requires {
  Record<T>::name;
  Record<T>::fields;
};

// Unit-only enumerations travel as their lower-case names; values 0..K-1.
template <class E>
struct EnumNames;

template <class E>
concept IsNamedEnum = std::is_enum_v<E> && requires { EnumNames<E>::names; };

// Variants tagged by a key inside the object (core/json/tagged.hpp reads and
// writes them).
template <class V>
struct Tagged;

template <class V>
concept IsTagged = requires {
  Tagged<V>::key;
  Tagged<V>::name;
};

}  // namespace morvane::json
