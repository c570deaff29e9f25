// What every reader and writer of eTender (PCCES) documents shares: the XML namespace of the
// Public Construction Commission's 2003 eTender schema. The submit documents we write declare it
// on their root; the diagnostics demand it of the root they analyse. One constant, so that the
// two can never drift apart.
#pragma once

#include <string_view>

namespace platform::pcces {

inline constexpr std::string_view kETenderNamespace = "http://pcces.archnowledge.com/2003/eTender";

}  // namespace platform::pcces
