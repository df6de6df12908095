// Result<T>: a value or an error, for host commands that must never throw across the bridge. An error
// is its text and, where one is defined, a stable snake_case code (the same codes as core::Error):
// callers tell errors apart by the code, the text is what a person reads.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace obx {

struct ErrorText {
  std::string text;
  std::string code;  // empty where no code is defined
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
  const std::string& error() const { return ok() ? none().text : std::get<1>(state_).text; }
  const std::string& errorCode() const { return ok() ? none().code : std::get<1>(state_).code; }
  // The whole error (text and code), to hand on unchanged: `return answer.failure();`.
  const ErrorText& failure() const { return ok() ? none() : std::get<1>(state_); }

 private:
  static const ErrorText& none() {
    static const ErrorText kNone;
    return kNone;
  }
  std::variant<T, ErrorText> state_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(ErrorText error) : error_(std::move(error)) {}
  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_ ? error_->text : none().text; }
  const std::string& errorCode() const { return error_ ? error_->code : none().code; }
  const ErrorText& failure() const { return error_ ? *error_ : none(); }

 private:
  static const ErrorText& none() {
    static const ErrorText kNone;
    return kNone;
  }
  std::optional<ErrorText> error_;
};

}  // namespace obx
