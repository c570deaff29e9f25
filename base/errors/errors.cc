/*
 * Builds errors as immutable nodes, each reached through a shared pointer and linked to its cause
 * or joined errors. The constructors fill a fresh Rep and then freeze it as const, while Message,
 * Is and FindDetail walk the resulting tree recursively. A null rep_ is success and ends each
 * walk.
 */
#include "base/errors/errors.h"

namespace base {

struct Error::Rep {
  std::string message;        // own text; for a wrap, the stage
  Error cause;                // wrapped error
  std::vector<Error> joined;  // non-empty only for Join
  // The address of the sentinel's own Rep, null for other errors. Wraps keep that Rep alive, so
  // the address cannot be reused while they exist.
  const void* identity = nullptr;
  std::any detail;
  bool own_text = false;  // message is the whole text; the cause only lends its identity
};

Error::Error(std::string message) {
  auto rep = std::make_shared<Rep>();
  rep->message = std::move(message);
  rep_ = std::move(rep);
}

std::string Error::Message() const {
  if (!rep_) return {};
  if (!rep_->joined.empty()) {
    std::string out;
    for (const Error& e : rep_->joined) {
      if (!out.empty()) out += '\n';
      out += e.Message();
    }
    return out;
  }
  // own_text stops the cause's text from being added, though Is and FindDetail still search the
  // cause.
  if (rep_->cause.ok() || rep_->own_text) return rep_->message;
  if (rep_->message.empty()) return rep_->cause.Message();
  return rep_->message + ": " + rep_->cause.Message();
}

Error Error::Cause() const { return rep_ ? rep_->cause : Error(); }

Error Sentinel(std::string message) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->identity = rep.get();
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error Sentinel(std::string message, const Error& kind) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->identity = rep.get();
  rep->cause = kind;
  rep->own_text = true;
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error Wrap(Error cause, std::string stage) {
  // Without this, wrapping a success would turn it into an error.
  if (cause.ok()) return cause;
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(stage);
  rep->cause = std::move(cause);
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

// Unlike Wrap, this gives an error even when cause is success.
Error WithMessage(Error cause, std::string message) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->cause = std::move(cause);
  rep->own_text = true;
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error Join(std::vector<Error> errors) {
  std::erase_if(errors, [](const Error& e) { return e.ok(); });
  if (errors.empty()) return {};
  // A lone error is returned as it is, keeping its identity and detail at the top.
  if (errors.size() == 1) return errors.front();
  auto rep = std::make_shared<Error::Rep>();
  rep->joined = std::move(errors);
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

Error WithDetailAny(std::string message, std::any detail, Error cause) {
  auto rep = std::make_shared<Error::Rep>();
  rep->message = std::move(message);
  rep->detail = std::move(detail);
  rep->cause = std::move(cause);
  return Error(std::shared_ptr<const Error::Rep>(std::move(rep)));
}

// Tests the error itself, then its joined errors, then its cause.
bool Is(const Error& err, const Error& target) noexcept {
  if (err.ok() || target.ok() || target.rep_->identity == nullptr) return false;
  if (err.rep_->identity == target.rep_->identity) return true;
  for (const Error& e : err.rep_->joined) {
    if (Is(e, target)) return true;
  }
  return Is(err.rep_->cause, target);
}

// The outermost match wins. The pointer points into a shared Rep, so it is valid only while an
// Error holding that Rep lives.
const std::any* FindDetail(const Error& err, bool (*match)(const std::any&)) {
  if (err.ok()) return nullptr;
  if (err.rep_->detail.has_value() && match(err.rep_->detail)) return &err.rep_->detail;
  for (const Error& e : err.rep_->joined) {
    if (const std::any* d = FindDetail(e, match)) return d;
  }
  return FindDetail(err.rep_->cause, match);
}

}  // namespace base
