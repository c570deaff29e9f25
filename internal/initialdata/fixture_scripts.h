// Private to the package: the embedded fixture scripts of the three layers, each run as one
// multi-statement text without parameters, and the public-works project's fixed ids. The
// removal's manifest collects every fixture id from the same texts.
#pragma once

#include <array>
#include <string_view>

namespace initialdata {

// The embedded file of that name below fixtures/ (scripts, queries and documents alike); empty
// when there is none.
std::string_view demoFixtureFile(std::string_view name);

std::string_view demoV1Source();
std::string_view demoAnalysisV2Source();
std::string_view demoSmartVarnestraSource();

// The workbook import, project, quote case, draft, confirmation, calculation result and quote
// version of the public-works demonstration project, in that order.
inline constexpr std::array<std::string_view, 7> kDemoPCCESIDs = {
    "00000000-0000-4024-8000-000000600001", "00000000-0000-4024-8000-000000600002",
    "00000000-0000-4024-8000-000000600003", "00000000-0000-4024-8000-000000600004",
    "00000000-0000-4024-8000-000000600005", "00000000-0000-4024-8000-000000600006",
    "00000000-0000-4024-8000-000000600007",
};

}  // namespace initialdata
