// Result<T>: a value or an error text (with a stable snake_case code where one is defined), for host
// commands that must never throw across the bridge.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace obx {

struct ErrorText {
  std::string text;
  std::string code;  // empty where none is defined
};

inline ErrorText fail(std::string text) { return ErrorText{std::move(text), {}}; }
inline ErrorText fail(std::string code, std::string text) { return ErrorText{std::move(text), std::move(code)}; }

template <typename T>
class Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(ErrorText error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  const T& value() const& {
    if (!ok()) throw std::logic_error("Result holds an error: " + error());
    return std::get<0>(state_);
  }
  T& value() & {
    if (!ok()) throw std::logic_error("Result holds an error: " + error());
    return std::get<0>(state_);
  }
  T&& value() && {
    if (!ok()) throw std::logic_error("Result holds an error: " + error());
    return std::get<0>(std::move(state_));
  }
  const std::string& error() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_).text;
  }
  const std::string& errorCode() const {
    static const std::string kNone;
    return ok() ? kNone : std::get<1>(state_).code;
  }
  // The error as it came (text and code), to pass on.
  ErrorText failure() const { return ok() ? ErrorText{} : std::get<1>(state_); }

 private:
  std::variant<T, ErrorText> state_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(ErrorText error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const {
    static const std::string kNone;
    return error_ ? error_->text : kNone;
  }
  const std::string& errorCode() const {
    static const std::string kNone;
    return error_ ? error_->code : kNone;
  }
  ErrorText failure() const { return error_ ? *error_ : ErrorText{}; }

 private:
  std::optional<ErrorText> error_;
};

}  // namespace obx
