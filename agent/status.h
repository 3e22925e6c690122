// Errors are values here: every operation that can fail gives a Status or a
// Result<T>. The text of an error is exactly what the agent prints in its
// fatal line, so it is built once, where the failure is understood, and never
// decorated on the way up.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace hrb {

class Status {
 public:
  Status() = default;
  static Status error(std::string text) { return Status(std::move(text)); }

  bool ok() const { return !failed_; }
  const std::string& text() const { return text_; }

 private:
  explicit Status(std::string text) : failed_(true), text_(std::move(text)) {}
  bool failed_ = false;
  std::string text_;
};

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}       // NOLINT: implicit by design
  Result(Status error) : v_(std::move(error)) {}  // NOLINT: must not be ok

  bool ok() const { return v_.index() == 0; }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const std::string& error() const { return std::get<1>(v_).text(); }
  Status status() const { return ok() ? Status() : std::get<1>(v_); }

 private:
  std::variant<T, Status> v_;
};

// The system's description of an error number as the agent prints it:
// strerror's text with its first letter in lower case.
std::string systemErrorText(int errnum);

}  // namespace hrb
