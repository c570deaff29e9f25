// Errors are values. An empty Error means success; a non-empty one carries a short lower-case
// message, an optional cause (the error it wraps), optional joined errors, an optional identity
// (for sentinels compared with Is) and an optional typed detail (read back with As).
//
// Error is cheap to copy (one shared pointer) and immutable, so it may be passed between threads.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

class Error {
 public:
  // Success.
  Error() noexcept = default;
  // A new error with this message and no cause.
  explicit Error(std::string message);

  // True when this is success.
  bool ok() const noexcept { return rep_ == nullptr; }
  // True when this holds an error, like Go's `err != nil`.
  explicit operator bool() const noexcept { return rep_ != nullptr; }

  // The full text: "stage: cause" for wrapped errors, joined errors one per line. Empty on success.
  std::string Message() const;
  // The wrapped error, or success when there is none.
  Error Cause() const;

 private:
  struct Rep;
  explicit Error(std::shared_ptr<const Rep> rep) noexcept : rep_(std::move(rep)) {}

  friend Error Sentinel(std::string message);
  friend Error Sentinel(std::string message, const Error& kind);
  friend Error Wrap(Error cause, std::string stage);
  friend Error Join(std::vector<Error> errors);
  friend Error WithMessage(Error cause, std::string message);
  friend Error WithDetailAny(std::string message, std::any detail, Error cause);
  friend bool Is(const Error& err, const Error& target) noexcept;
  friend const std::any* FindDetail(const Error& err, bool (*match)(const std::any&));

  std::shared_ptr<const Rep> rep_;
};

// std::expected carries either the value or the error that stopped it.
template <typename T>
using Result = std::expected<T, Error>;

// An error with an identity of its own, to be declared once per package:
//   inline const base::Error kNotFound = base::Sentinel("quote case not found");
Error Sentinel(std::string message);
// A sentinel that is also kind (Is matches both), reading message alone: a package's own error
// that callers far away recognise by what sort of failure it is.
Error Sentinel(std::string message, const Error& kind);

// The kind of error of a shared resource that could not serve the call in time (a full
// connection pool, say): nothing is wrong with the request, and it may succeed when tried again.
// HTTP answers it 503.
inline const Error kUnavailable = Sentinel("temporarily unavailable");

// "stage: cause". Wrapping success gives success, so `return Wrap(Step(), "step")` is safe.
Error Wrap(Error cause, std::string stage);

// An error that reads exactly message and still is cause (Is, As), as Go's
// fmt.Errorf("%w: %s", cause, value) where the value must follow the cause's text.
Error WithMessage(Error cause, std::string message);

// Several errors as one (successes dropped); success when none is left. Message is one per line.
Error Join(std::vector<Error> errors);

// True when err, any error it wraps or any error joined into it is target (by sentinel identity).
// A target that is not a sentinel matches nothing.
bool Is(const Error& err, const Error& target) noexcept;

// An error with a typed detail (a database error's SQLSTATE and constraint, say), optionally
// wrapping a cause; As<T> finds the detail again through any number of wraps.
Error WithDetailAny(std::string message, std::any detail, Error cause = {});
template <typename T>
Error WithDetail(std::string message, T detail, Error cause = {}) {
  return WithDetailAny(std::move(message), std::any(std::move(detail)), std::move(cause));
}

const std::any* FindDetail(const Error& err, bool (*match)(const std::any&));

// The first detail of type T in err's chain, or nullptr.
template <typename T>
const T* As(const Error& err) {
  const std::any* found = FindDetail(err, [](const std::any& a) { return a.type() == typeid(T); });
  return found ? std::any_cast<T>(found) : nullptr;
}

// `return base::Fail(err);` reads better than std::unexpected in functions returning Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace base
