#include "internal/releaseenvironment/releaseenvironment.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace releaseenvironment {
namespace {

// What the JSON writer would escape: quotes, backslashes, control characters, "<", ">", "&" and
// everything outside ASCII (U+2028, U+2029, invalid UTF-8).
constexpr bool WrittenAsItIs(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      return false;
    }
  }
  return true;
}

// A constant, so that no part of our runtime is needed to print it: the static transfer helper,
// built without the sanitizers, links nothing else of ours.
static_assert(WrittenAsItIs(VARNESTRA_APPROVED_TEST_ORIGIN),
              "VARNESTRA_APPROVED_TEST_ORIGIN must be an origin that JSON carries unescaped");
constexpr std::string_view kLine =
    "{\"approvedTestOrigin\":\"" VARNESTRA_APPROVED_TEST_ORIGIN "\"}\n";

}  // namespace

std::string Line() { return std::string(kLine); }

Outcome PrintTo(int argc, const char* const* argv, std::FILE* out) {
  if (argc != 2 || std::strcmp(argv[1], "--print-release-environment") != 0) {
    return Outcome::kNotRequested;
  }
  if (std::fwrite(kLine.data(), 1, kLine.size(), out) != kLine.size() || std::fflush(out) != 0) {
    return Outcome::kWriteFailed;
  }
  return Outcome::kPrinted;
}

bool PrintIfRequested(int argc, const char* const* argv) {
  switch (PrintTo(argc, argv, stdout)) {
    case Outcome::kNotRequested:
      return false;
    case Outcome::kPrinted:
      return true;
    case Outcome::kWriteFailed:
      std::fputs("Cannot write release environment\n", stderr);
      std::exit(1);
  }
  return false;
}

}  // namespace releaseenvironment
