#pragma once

#include <string>
#include <utility>
#include <variant>

namespace common {

// A failure carries its message; callers put their own context in front of it,
// joined by ": ", so the final text reads outermost first.
struct Error {
  std::string message;

  Error wrap(std::string_view context) const {
    return Error{std::string(context) + ": " + message};
  }
};

// A value or the error that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }

  T& value() { return std::get<T>(v_); }
  const T& value() const { return std::get<T>(v_); }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<Error>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace common
