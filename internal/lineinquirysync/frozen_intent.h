// The inputs of an answer job that must not drift between attempts: the customer conversation of
// an inquiry as the tables hold it (imported text messages and delivered answers, prices blanked)
// and the query intent frozen for exactly that conversation. An intent is derived once by the
// intent task and stored immutably; the same conversation reuses it, a longer one builds on the
// latest shorter one and sends only the new messages. Safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "llmharness/llmharness.h"
#include "platform/ai/model.h"

namespace lineinquirysync {

// The inquiry's conversation in time order, every content redacted. Database errors only.
base::Result<std::vector<llmharness::Message>> readConversationTimeline(
    const base::Context& ctx, base::pg::Pool& pool, const base::uuid::Uuid& inquiry_id);

// The stored intent for this conversation, or a new one derived through the intent task and
// stored. ErrAnswerOutput for failed checks; database and model errors pass unchanged.
base::Result<llmharness::QueryIntent> frozenQueryIntent(
    const base::Context& ctx, base::pg::Pool& pool, const base::Clock& clock,
    platform::ai::ModelClient& model, const base::uuid::Uuid& job_id,
    const base::uuid::Uuid& inquiry_id, const std::vector<llmharness::Message>& timeline);

// A stored intent's JSON.
base::Result<llmharness::QueryIntent> decodeQueryIntent(const base::json::Value& v);

}  // namespace lineinquirysync
