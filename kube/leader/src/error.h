#pragma once

#include <string>
#include <utility>

namespace kubeleader {

// The outcome of an operation that can fail: no error, or a kind and the text that log lines
// show. Callers test the kind where they must tell failures apart (a missing Lease, a write
// refused because someone else wrote first, an ended token) and otherwise only pass the text
// on. There is no conversion to bool: a caller says which outcome it tests (ok(), failed()).
class Error {
public:
  enum class Kind { None, Canceled, DeadlineExceeded, NotFound, Conflict, Other };

  Error() = default;
  Error(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  static Error Other(std::string text) { return Error(Kind::Other, std::move(text)); }

  bool ok() const noexcept { return kind_ == Kind::None; }
  bool failed() const noexcept { return kind_ != Kind::None; }
  Kind kind() const noexcept { return kind_; }
  const std::string &text() const noexcept { return text_; }
  bool IsNotFound() const noexcept { return kind_ == Kind::NotFound; }
  bool IsConflict() const noexcept { return kind_ == Kind::Conflict; }

private:
  Kind kind_ = Kind::None;
  std::string text_;
};

} // namespace kubeleader
