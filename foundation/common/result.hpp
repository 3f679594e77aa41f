/*
 * Result<T> holds the value at variant index 0 or an Error at index 1. It converts implicitly from
 * either, so a function can return a T or err(...) directly. Result<void>, named Status, keeps
 * only a flag and a message, and its default is success.
 */
#pragma once
// Failures are returned, not thrown: a value or a user-facing message text.
#include <string>
#include <utility>
#include <variant>

namespace quillmar {

struct Error {
  std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  // std::get throws std::bad_variant_access when this holds an error, so check ok() first.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // The rvalue overload lets a temporary's value be moved out.
  T&& value() && { return std::get<0>(std::move(v_)); }
  // Throws like value() when the result is a success.
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error e) : ok_(false), error_(std::move(e.message)) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  bool ok_ = true;
  std::string error_;
};

using Status = Result<void>;

}  // namespace quillmar
