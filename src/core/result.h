#pragma once
// Failures travel as values: a Result holds either a value or a fixed error text.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillorin::core {

/// An error text as users and pages see it.
struct Error {
  std::string text;
};

/// Builds an Error; `return core::err("unknown path");` converts into any Result<T>.
inline Error err(std::string text) { return Error{std::move(text)}; }

/// Holds a T or an Error. Move-only T are fine.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}      // NOLINT(google-explicit-constructor)
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Error>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const {
    assert(!ok());
    return std::get<1>(v_).text;
  }
  Error take_error() && {
    assert(!ok());
    return std::get<1>(std::move(v_));
  }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

/// Success without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : error_(std::move(e.text)), failed_(true) {}  // NOLINT(google-explicit-constructor)
  template <class U>
  Result(const Result<U>& other) {  // NOLINT: forwards another result's failure, drops its value
    if (!other.ok()) {
      failed_ = true;
      error_ = other.error();
    }
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    assert(failed_);
    return error_;
  }
  Error take_error() && { return Error{std::move(error_)}; }

 private:
  std::string error_;
  bool failed_ = false;
};

inline Result<void> ok() { return {}; }

}  // namespace quillorin::core

/// Returns the error of `expr` (a Result) from the enclosing function when it failed.
#define Q_TRY_VOID(expr)                                                   \
  do {                                                                     \
    auto q_try_result_ = (expr);                                           \
    if (!q_try_result_.ok()) return std::move(q_try_result_).take_error(); \
  } while (0)

/// Declares `var` from the value of `expr` (a Result), or returns its error.
#define Q_TRY_ASSIGN(var, expr)                                          \
  auto var##_result_ = (expr);                                           \
  if (!var##_result_.ok()) return std::move(var##_result_).take_error(); \
  auto var = std::move(var##_result_).value()
