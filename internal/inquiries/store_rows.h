// Private to the inquiries package: parameters, the detail read, the transaction frame and the
// id parsing that its source files share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/pg/param.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/inquiries/inquiries.h"

namespace inquiries::internal {

inline base::pg::Param TimeParam(base::Time t) {
  return base::pg::Param::Timestamptz(t.UnixMicros());
}

// A list element: the summary as a JSON object, appended to out. SummaryObjectJson writes the
// same object through the JSON writer, as the detail writes its summary members.
void AppendSummaryElement(std::string& out, const Summary& s);
std::string SummaryObjectJson(const Summary& s);

// The detail of a live inquiry (ErrNotFound otherwise), on the pool or inside a transaction.
base::Result<Detail> ReadDetail(const base::Context& ctx, base::pg::Pool& pool,
                                const base::uuid::Uuid& inquiry);
base::Result<Detail> ReadDetail(const base::Context& ctx, base::pg::Tx& tx,
                                const base::uuid::Uuid& inquiry);

// Runs change in a new transaction, reads the inquiry's detail in it and commits; nothing is
// kept when change or the read fails.
base::Result<Detail> ChangeThenDetail(const base::Context& ctx, base::pg::Pool& pool,
                                      const base::uuid::Uuid& inquiry,
                                      const std::function<base::Error(base::pg::Tx&)>& change);

}  // namespace inquiries::internal
