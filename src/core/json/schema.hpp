#pragma once
// The TypeScript shape of what the record engine reads and writes, for the
// interface's generated command module: a type expression per C++ type, and a
// declaration per record met on the way. Records are given in their object
// form; a type the engine reads by a codec of its own is `unknown`. What the
// engine reads (arguments) and what it writes (answers) differ in which keys
// may be missing, so a record needed both ways is declared twice: as written
// under its own name, as read with "Arg" after it.
#include <array>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/json/record.hpp"
#include "core/json/tagged.hpp"
#include "core/json/traits.hpp"

namespace morvane::json {

namespace schema_detail {
template <class T>
inline constexpr char identity = 0;

using traits::is_std_array;
using traits::is_string_map;
using traits::is_variant;
using traits::is_vector;

// "PurgeScope::Files" names the interface PurgeScopeFiles.
inline std::string identifier(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != ':') out += c;
  return out;
}

inline std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

inline bool plain_key(std::string_view key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key)
    if (!(c == '_' || c == '$' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}
}  // namespace schema_detail

class Schema {
 public:
  // `written`: the names of the records a previous pass met as written, so
  // that this pass names their read shape apart.
  explicit Schema(std::set<std::string> written = {}) : written_names_(std::move(written)) {}

  // The declarations met so far, by name, as TypeScript source.
  const std::map<std::string, std::string>& declarations() const { return decls_; }
  const std::set<std::string>& written_names() const { return met_written_; }

  // A text field with a known vocabulary: the field `key` of the record named
  // `record` (as declared, both ways) is typed as the union of `texts`.
  void known_texts(std::string_view record, std::string_view key, std::vector<std::string> texts) {
    known_[{std::string(record), std::string(key)}] = std::move(texts);
  }
  // The known-text fields no record met: a renamed key or record.
  std::vector<std::string> unmet_known_texts() const {
    std::vector<std::string> out;
    for (const auto& [at, texts] : known_)
      if (!met_known_.contains(at)) out.push_back(at.first + "." + at.second);
    return out;
  }

  // The type of T as the engine writes it.
  template <class T>
  std::string written() {
    bool was = writing_;
    writing_ = true;
    std::string out = type<T>();
    writing_ = was;
    return out;
  }

  static std::string key(std::string_view k) {
    return schema_detail::plain_key(k) ? std::string(k) : schema_detail::quoted(k);
  }

  template <class T>
  std::string type() {
    using namespace schema_detail;
    if constexpr (std::is_same_v<T, std::string>) {
      return "string";
    } else if constexpr (std::is_same_v<T, bool>) {
      return "boolean";
    } else if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, char>) {
      return "number";
    } else if constexpr (std::is_same_v<T, Value>) {
      return "unknown";
    } else if constexpr (detail::is_optional<T>::value) {
      return type<typename T::value_type>() + " | null";
    } else if constexpr (is_vector<T>::value) {
      std::string e = type<typename T::value_type>();
      return e.find(' ') == std::string::npos ? e + "[]" : "(" + e + ")[]";
    } else if constexpr (is_std_array<T>::value) {
      // A fixed length, as the codecs of such arrays read and write them.
      std::string e = type<typename T::value_type>(), out = "[";
      for (std::size_t i = 0; i < std::tuple_size_v<T>; ++i) out += (i ? ", " : "") + e;
      return out + "]";
    } else if constexpr (is_string_map<T>::value) {
      return fmt::format("Record<string, {}>", type<typename T::mapped_type>());
    } else if constexpr (IsNamedEnum<T>) {
      std::string out;
      for (std::string_view n : EnumNames<T>::names) out += (out.empty() ? "" : " | ") + quoted(n);
      return out;
    } else if constexpr (IsRecord<T>) {
      return record<T>();
    } else if constexpr (is_variant<T>::value) {
      if constexpr (IsTagged<T>) return tagged(static_cast<T*>(nullptr));
      else return "unknown";
    } else {
      return "unknown";
    }
  }

 private:
  // Claims a declaration's name for one type; the same name from two types
  // would give the interface one shape for both.
  bool claim(const std::string& name, const void* who) {
    auto [it, fresh] = owners_.emplace(name, who);
    if (!fresh && it->second != who)
      throw std::logic_error(fmt::format("two types are declared as {}", name));
    return fresh;
  }

  template <class T>
  std::string fields_of() {
    std::string body;
    Record<T>::fields.each([&](const auto& f) {
      using M = typename std::remove_cvref_t<decltype(f)>::member_type;
      std::string type = field_type<M>(f.emit);
      auto known = known_.find({std::string(Record<T>::name), std::string(f.key)});
      if (known != known_.end() && (type == "string" || type == "string | null")) {
        met_known_.insert(known->first);
        std::string texts;
        for (const auto& t : known->second) texts += (texts.empty() ? "" : " | ") + schema_detail::quoted(t);
        type = type == "string" ? texts : texts + " | null";
      }
      body += fmt::format("  {}{}: {};\n", key(f.key), may_lack(f.need, f.emit) ? "?" : "", type);
    });
    return body;
  }

  // The writer leaves an empty optional out rather than write null where the
  // field says so: such a key, when present, holds a value.
  template <class M>
  std::string field_type(Emit emit) {
    if constexpr (detail::is_optional<M>::value) {
      if (writing_ && emit == Emit::skip_none) return type<typename M::value_type>();
    }
    return type<M>();
  }

  // A key may be missing where the reader lets it be left out, or where the
  // writer leaves it out.
  bool may_lack(Need need, Emit emit) const { return writing_ ? emit != Emit::always : need != Need::required; }

  std::string name_of(std::string_view record_name) {
    std::string name = schema_detail::identifier(record_name);
    if (writing_) {
      met_written_.insert(name);
      return name;
    }
    return written_names_.contains(name) ? name + "Arg" : name;
  }

  template <class T>
  std::string record() {
    std::string name = name_of(Record<T>::name);
    if (claim(name, &schema_detail::identity<T>)) {
      decls_[name] = "";  // placed first, so a record that holds itself ends
      decls_[name] = fmt::format("export interface {} {{\n{}}}\n", name, fields_of<T>());
    }
    return name;
  }

  template <class... Alt>
  std::string tagged(std::variant<Alt...>*) {
    using V = std::variant<Alt...>;
    std::string name = name_of(Tagged<V>::name);
    if (claim(name, &schema_detail::identity<V>)) {
      decls_[name] = "";
      std::string alts;
      ((alts += fmt::format("\n  | ({{ {}: {} }} & {})", key(Tagged<V>::key), schema_detail::quoted(Alt::tag),
                            record<Alt>())),
       ...);
      decls_[name] = fmt::format("export type {} ={};\n", name, alts);
    }
    return name;
  }

  std::map<std::string, std::string> decls_;
  std::map<std::string, const void*> owners_;
  std::set<std::string> written_names_, met_written_;
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> known_;
  std::set<std::pair<std::string, std::string>> met_known_;
  bool writing_ = false;
};

}  // namespace morvane::json
