// IssuedPrefix is the fixed beginning of the tokens one of the maker's services issues (a LINE
// sync credential, a connector device secret …). The service decides it, not this system, so an
// installation whose service issues another one sets it: one environment variable per prefix,
// read once at start by the package that owns the token, with the built-in value as default.
//
// Safe for concurrent use. Configure belongs to the start, before the value is read; a view of
// the value taken earlier stays valid.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace platform::runtimeconfig {

class IssuedPrefix {
 public:
  // variable names the setting; built_in is the value without it, and its length is the length
  // every value must have, since the token formats count the prefix in.
  IssuedPrefix(std::string_view variable, std::string_view built_in);
  IssuedPrefix(const IssuedPrefix&) = delete;
  IssuedPrefix& operator=(const IssuedPrefix&) = delete;

  // Reads the variable through env: unset or empty keeps the built-in value. Any other value must
  // be as long as the built-in one and only of A-Z, a-z, 0-9, "-" and "_" (the alphabet of the
  // tokens it begins); otherwise the error names the setting and the rule, and the value stays.
  base::Error Configure(const std::function<std::string(std::string_view)>& env);

  // The configured value, or the built-in one.
  std::string_view value() const;
  std::string_view variable() const { return variable_; }

 private:
  const std::string variable_;
  const std::string built_in_;
  std::mutex mu_;
  // Guarded by mu_. Every value ever configured, so that what value() handed out stays alive.
  std::deque<std::string> values_;
  // Read by value() without the lock; Configure stores it once the value it points to is in place.
  std::atomic<const std::string*> current_;
};

}  // namespace platform::runtimeconfig
