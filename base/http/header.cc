#include "base/http/header.h"

#include <algorithm>
#include <array>

namespace base::http {

namespace {

// The token characters, looked up rather than searched for: every response field name passes.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

constexpr size_t kFirstCapacity = 8;

}  // namespace

bool IsToken(std::string_view s) noexcept {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

std::string_view Header::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return EqualFold(f.first, name); });
  if (it == fields_.end()) {
    Add(name, value);
    return;
  }
  it->second.assign(value);
  fields_.erase(std::remove_if(std::next(it), fields_.end(),
                               [&](const Field& f) { return EqualFold(f.first, name); }),
                fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  // Room for a handful at once: a response's header is built a field at a time, and growing the
  // list one step after another would move every field each time.
  if (fields_.capacity() == 0) fields_.reserve(kFirstCapacity);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace base::http
