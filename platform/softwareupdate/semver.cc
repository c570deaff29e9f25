/*
 * Parses strict version text and orders the results. Parsing peels the text from the right: build
 * metadata is checked and dropped, prerelease identifiers are split off, and the three numbers are
 * read last. The comparison relies on what parsing guarantees, above all that numeric identifiers
 * have no leading zeros, so hand-built values must keep to the same rules.
 */
#include "platform/softwareupdate/semver.h"

#include <algorithm>

namespace platform::softwareupdate {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// Dot-separated identifiers, each non-empty and made of ASCII letters, digits and "-".
bool SplitIdentifiers(std::string_view s, std::vector<std::string>& out) {
  // Each pass takes the text up to the next dot. A trailing or doubled dot leaves an empty
  // identifier, which is refused; out may already hold the earlier ones by then.
  while (true) {
    const size_t dot = s.find('.');
    const std::string_view id = s.substr(0, dot);
    if (id.empty()) return false;
    for (char c : id) {
      const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!letter && !IsDigit(c) && c != '-') return false;
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    s = s.substr(dot + 1);
  }
}

base::Error ParseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) {
    return base::Error("numeric version has a leading zero or is empty");
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At value 1844674407370955161 a digit 5 still fits,
    // giving the largest 64-bit number, but for 6 the limit drops to 1844674407370955160 and the
    // text is refused. For a non-digit the subtraction may wrap, but IsDigit rejects it first.
    if (!IsDigit(c) || value > (UINT64_MAX - digit) / 10) {
      return base::Error("numeric version is out of range");
    }
    value = value * 10 + digit;
  }
  out = value;
  return {};
}

int CompareIdentifiers(const std::string& a, const std::string& b) {
  const bool a_num = AllDigits(a), b_num = AllDigits(b);
  if (a_num && b_num) {
    // Both are free of leading zeros, so the shorter digit string is the smaller number.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (a_num != b_num) {
    // A numeric identifier ranks below one with letters or hyphens, so "1" comes before "alpha".
    return a_num ? -1 : 1;
  }
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int Order(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

base::Result<SemanticVersion> ParseSemanticVersion(std::string_view text) {
  if (text.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Fail("invalid semantic version");
  }
  // Build metadata goes first because it may contain hyphens: in "1.2.3+a-b" the "-" must not
  // start a prerelease.
  if (const size_t plus = text.find('+'); plus != std::string_view::npos) {
    std::vector<std::string> build;
    if (!SplitIdentifiers(text.substr(plus + 1), build)) {
      return base::Fail("invalid build metadata");
    }
    text = text.substr(0, plus);
  }
  SemanticVersion v;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    if (!SplitIdentifiers(text.substr(dash + 1), v.prerelease)) {
      return base::Fail("invalid prerelease");
    }
    // Refuses "01" but allows "0". Comparing numbers by length in CompareIdentifiers depends on
    // this.
    for (const std::string& id : v.prerelease) {
      if (id.size() > 1 && id.front() == '0' && AllDigits(id)) {
        return base::Fail("invalid prerelease");
      }
    }
    text = text.substr(0, dash);
  }
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return base::Fail("version must have major, minor, and patch");
    }
    parts[i] = text.substr(0, dot);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  std::uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (base::Error err = ParseNumber(parts[i], *fields[i])) return base::Fail(err);
  }
  return v;
}

int CompareSemanticVersions(const SemanticVersion& a, const SemanticVersion& b) {
  if (int c = Order(a.major, b.major)) return c;
  if (int c = Order(a.minor, b.minor)) return c;
  if (int c = Order(a.patch, b.patch)) return c;
  // With equal numbers a release outranks its prereleases, so 1.0.0 against 1.0.0-rc.1 gives 1.
  if (a.prerelease.empty() || b.prerelease.empty()) {
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  }
  const size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i) {
    if (int c = CompareIdentifiers(a.prerelease[i], b.prerelease[i])) return c;
  }
  // All shared identifiers are equal here, so the longer list wins: alpha ranks below alpha.1.
  return Order(a.prerelease.size(), b.prerelease.size());
}

}  // namespace platform::softwareupdate
