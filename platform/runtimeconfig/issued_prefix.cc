/*
 * Holds a prefix that an environment variable may replace with another of the same length, and
 * hands out the one in force without taking the lock. A rejected value leaves that prefix as it
 * was, while an empty one puts the built-in prefix back.
 */
#include "platform/runtimeconfig/issued_prefix.h"

namespace platform::runtimeconfig {
namespace {

bool TokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

IssuedPrefix::IssuedPrefix(std::string_view variable, std::string_view built_in)
    : variable_(variable), built_in_(built_in), current_(&built_in_) {}

base::Error IssuedPrefix::Configure(const std::function<std::string(std::string_view)>& env) {
  std::string raw = env ? env(variable_) : std::string();
  if (raw.empty()) {
    current_.store(&built_in_);
    return {};
  }
  bool valid = raw.size() == built_in_.size();
  for (char c : raw) valid = valid && TokenCharacter(c);
  if (!valid) {
    // The value itself stays out of the message: it may be a credential pasted in by mistake.
    return base::Error(variable_ + " must be " + std::to_string(built_in_.size()) +
                       " characters of A-Z, a-z, 0-9, \"-\" and \"_\"");
  }
  std::lock_guard lock(mu_);
  // Added and not written over the last one, since views handed out earlier may still point into
  // it.
  values_.push_back(std::move(raw));
  current_.store(&values_.back());
  return {};
}

std::string_view IssuedPrefix::value() const { return *current_.load(); }

}  // namespace platform::runtimeconfig
