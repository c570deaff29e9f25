// What every reader and writer of eTender (PCCES) documents shares: the XML namespace of the
// Public Construction Commission's 2003 eTender schema, as its published schema file
// (eTender.1.J.2004.D.xsd) declares it and as the PCCES program writes it. The submit documents we
// write declare it on their root; the diagnostics demand it of the root they analyse. One
// constant, so that the two can never drift apart.
#pragma once

#include <string_view>

namespace platform::pcces {

inline constexpr std::string_view kETenderNamespace = "http://pcstd.pcc.gov.tw/2003/eTender";

}  // namespace platform::pcces
