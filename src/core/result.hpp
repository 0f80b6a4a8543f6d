#pragma once
// Failures are values: the error is the one English sentence the user sees,
// with a kind beside it for the few callers that act on what went wrong.
// Callers match kinds, never sentences.
#include <fmt/core.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <optional>
#include <variant>
#endif

namespace morvane {

#if defined(__cpp_lib_expected)
template <class T, class E>
using Expected = std::expected<T, E>;
template <class E>
using Unexpected = std::unexpected<E>;
#else
// clang 14 (the fuzzing compiler) cannot use the standard library's
// std::expected; this covers the part of it the core uses.
template <class E>
struct Unexpected {
  explicit Unexpected(E e) : err(std::move(e)) {}
  const E& error() const { return err; }
  E err;
};
template <class T, class E>
class Expected {
 public:
  Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Expected(T v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.err)) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return std::get<0>(v_); }
  const T& operator*() const { return std::get<0>(v_); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& value() { return std::get<0>(v_); }
  template <class U>
  T value_or(U&& other) const& { return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(other)); }
  template <class U>
  T value_or(U&& other) && {
    return has_value() ? std::move(std::get<0>(v_)) : static_cast<T>(std::forward<U>(other));
  }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};
template <class E>
class Expected<void, E> {
 public:
  Expected() = default;
  template <class G>
  Expected(Unexpected<G> u) : err_(std::move(u.err)) {}
  bool has_value() const { return !err_; }
  explicit operator bool() const { return has_value(); }
  const E& error() const { return *err_; }

 private:
  std::optional<E> err_;
};
#endif

// Only the kinds some caller acts on; everything else is generic.
enum class ErrorKind {
  generic,
  not_found,    // the thing asked for does not exist ("server not found", no RDAP record)
  unsupported,  // the server has nothing this can work with (no supported package manager)
  timed_out,    // a bounded run reached its deadline (its sentence is the caller's timeout text)
};

struct Error {
  ErrorKind kind = ErrorKind::generic;
  std::string text;

  Error() = default;
  explicit Error(std::string sentence) : text(std::move(sentence)) {}
  Error(ErrorKind k, std::string sentence) : kind(k), text(std::move(sentence)) {}

  bool is(ErrorKind k) const { return kind == k; }

  // The many callers that show, log or wrap a failure use it as its sentence.
  operator const std::string&() const noexcept { return text; }
  operator std::string_view() const noexcept { return text; }
  friend bool operator==(const Error& e, std::string_view sentence) { return e.text == sentence; }
  friend std::string operator+(const std::string& a, const Error& e) { return a + e.text; }
  friend std::string operator+(const char* a, const Error& e) { return a + e.text; }
  friend std::string operator+(const Error& e, const std::string& b) { return e.text + b; }
  friend std::string operator+(const Error& e, const char* b) { return e.text + b; }
  template <class Os>
    requires requires(Os& os, const std::string& s) { os << s; }
  friend Os& operator<<(Os& os, const Error& e) {
    os << e.text;
    return os;
  }
};

// A dropped Result is a failure answered as success, so the compiler refuses
// to let one go unread; a caller for whom the outcome truly does not matter
// says so where it drops it.
template <class T>
class [[nodiscard]] Result : public Expected<T, Error> {
 public:
  using Expected<T, Error>::Expected;
  Result() = default;
  Result(Expected<T, Error> e) : Expected<T, Error>(std::move(e)) {}
  // Two results compare as the underlying ones (the comparison with a value
  // would otherwise take the other result for one).
  template <class L, class R>
    requires std::is_same_v<L, Result> && std::is_same_v<R, Result>
  friend bool operator==(const L& a, const R& b) {
    return static_cast<const Expected<T, Error>&>(a) == static_cast<const Expected<T, Error>&>(b);
  }
};

using Status = Result<void>;

inline Unexpected<Error> fail(std::string sentence) { return Unexpected<Error>(Error(std::move(sentence))); }
inline Unexpected<Error> fail(ErrorKind kind, std::string sentence) {
  return Unexpected<Error>(Error(kind, std::move(sentence)));
}
// Passing a failure on keeps its kind.
inline Unexpected<Error> fail(Error error) { return Unexpected<Error>(std::move(error)); }

namespace detail {
// MV_TRY also takes results whose error is some other type that converts to
// the sentence; those pass on as generic.
template <class E>
Error pass_on(E&& e) {
  if constexpr (std::is_same_v<std::remove_cvref_t<E>, Error>)
    return std::forward<E>(e);
  else
    return Error(std::string(std::forward<E>(e)));
}
}  // namespace detail

}  // namespace morvane

template <>
struct fmt::formatter<morvane::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  // The sentence as it stands; written out here so no unit depends on which of
  // the formatting library's instantiations it happens to link.
  template <class Ctx>
  auto format(const morvane::Error& e, Ctx& ctx) const {
    return std::copy(e.text.begin(), e.text.end(), ctx.out());
  }
};

// Inside a function that returns a Result or a Status: the value of `expr`
// (a Result), or return its failure, kind and sentence, from the enclosing
// function. Other error types that convert to the sentence pass on as generic.
#define MV_TRY(expr)                                                              \
  ({                                                                              \
    auto mv_try_result_ = (expr);                                                 \
    if (!mv_try_result_)                                                          \
      return ::morvane::fail(::morvane::detail::pass_on(mv_try_result_.error())); \
    std::move(*mv_try_result_);                                                   \
  })

// The same for a Status, or any result whose value is not needed.
#define MV_CHECK(expr)                                                              \
  do {                                                                              \
    if (auto mv_check_result_ = (expr); !mv_check_result_)                          \
      return ::morvane::fail(::morvane::detail::pass_on(mv_check_result_.error())); \
  } while (0)
