#include "internal/releaseenvironment/releaseenvironment.h"

#include <cstdlib>
#include <cstring>

#include "base/json/writer.h"

namespace releaseenvironment {

std::string Line() {
  base::json::Writer w;
  w.BeginObject().Key("approvedTestOrigin").String(VARNESTRA_APPROVED_TEST_ORIGIN).EndObject();
  return w.str() + "\n";
}

Outcome PrintTo(int argc, const char* const* argv, std::FILE* out) {
  if (argc != 2 || std::strcmp(argv[1], "--print-release-environment") != 0) {
    return Outcome::kNotRequested;
  }
  const std::string line = Line();
  if (std::fwrite(line.data(), 1, line.size(), out) != line.size() || std::fflush(out) != 0) {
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
