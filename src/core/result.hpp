#pragma once
// Failures are values: the error is the one English sentence the user sees.
#include <string>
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

template <class T>
using Result = Expected<T, std::string>;

using Status = Result<void>;

inline Unexpected<std::string> fail(std::string sentence) {
  return Unexpected<std::string>(std::move(sentence));
}

}  // namespace morvane

// Inside a function that returns a Result or a Status: the value of `expr`
// (a Result), or return its failure from the enclosing function. The error
// converts to the sentence, so errors that carry a kind pass through too.
#define MV_TRY(expr)                                                   \
  ({                                                                   \
    auto mv_try_result_ = (expr);                                      \
    if (!mv_try_result_)                                               \
      return ::morvane::fail(std::string(mv_try_result_.error()));     \
    std::move(*mv_try_result_);                                        \
  })

// The same for a Status, or any result whose value is not needed.
#define MV_CHECK(expr)                                                 \
  do {                                                                 \
    if (auto mv_check_result_ = (expr); !mv_check_result_)             \
      return ::morvane::fail(std::string(mv_check_result_.error()));   \
  } while (0)
