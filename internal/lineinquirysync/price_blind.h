// What keeps prices away from the answer model: money amounts, discounts and quote numbers in the
// conversation, the query intent and the retrieval snapshot become "*", and knowledge sources
// that are not item references or article paragraphs (price units, catalogue items, cost
// summaries) are dropped. The patterns are compiled once; every function is pure and safe for
// concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "internal/smartvarnestra/smartvarnestra.h"
#include "llmharness/llmharness.h"

namespace lineinquirysync {

// text with every match of the four price patterns replaced by "*", in their fixed order.
std::string redactPrices(std::string_view text);

// The intent with need, explicit terms (length and order kept) and every string inside the
// constraints redacted; the stored intent itself is never masked.
llmharness::QueryIntent maskQueryIntent(const llmharness::QueryIntent& intent);

// Only item references and article paragraphs remain, label and text redacted.
llmharness::RetrievalSnapshot priceBlindSnapshot(const llmharness::RetrievalSnapshot& snapshot);

// The snapshot's contract, its intent hash against the masked intent and its conversation hash,
// then the price-blind copy. ErrAnswerOutput when any check fails, including a masked intent
// that no longer passes the intent rules (terms made equal by masking).
base::Result<llmharness::RetrievalSnapshot> checkSnapshotForIntent(
    const llmharness::RetrievalSnapshot& snapshot, const llmharness::QueryIntent& masked_intent);

// "company:<organisation id>", or "unbound" for a context without a company.
std::string retrievalTenantKey(const smartvarnestra::AIContext& context);

}  // namespace lineinquirysync
