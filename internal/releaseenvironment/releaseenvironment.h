// The one command-line request every program of ours answers before anything else:
// "--print-release-environment" prints one JSON line describing how this build was released
// and ends the process.
#pragma once

#include <cstdio>
#include <string>

namespace releaseenvironment {

// {"approvedTestOrigin":"…"} and a newline. The origin is fixed when the program is built
// (empty in the delivered build).
std::string Line();

enum class Outcome { kNotRequested, kPrinted, kWriteFailed };

// Recognises exactly one argument equal to "--print-release-environment" and writes Line() to
// out. Any other argument list writes nothing.
Outcome PrintTo(int argc, const char* const* argv, std::FILE* out);

// The first statement of every main: true when the request was answered (return 0 from main).
// When standard output cannot be written it says so on standard error and exits with status 1.
bool PrintIfRequested(int argc, const char* const* argv);

}  // namespace releaseenvironment
