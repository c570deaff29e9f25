// The check that keeps prices, amounts, discounts, quote numbers, currencies and promises out of
// every text an AI answer to a LINE customer may carry: such things belong only in a quote that a
// person saves. Stateless and safe for concurrent use; the patterns are compiled once.
#pragma once

#include <string_view>

namespace lineinquirysync {

// True when text holds one of the forbidden substrings (sought in its Unicode lower case) or
// matches one of the price patterns (sought in the text as given). The empty text is allowed.
bool containsForbiddenAnswerContent(std::string_view text);

}  // namespace lineinquirysync
