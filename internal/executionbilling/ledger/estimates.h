// The progress-billing commands: estimates with their review and corrections, payments with
// their reversals, invoices with their voiding. Each takes the case, the time, the actor and the
// payload already decoded strictly, runs every check before it changes anything and so leaves the
// case as it was when it fails. The amounts of one approved estimate are also read by the view
// and the workbooks.
#pragma once

#include <cstdint>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace executionbilling::ledger {

base::Error SubmitEstimate(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                           const base::json::Value& p);
base::Error ReviewEstimate(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                           const base::json::Value& p);
base::Error CorrectEstimate(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                            const base::json::Value& p);
base::Error RecordPayment(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                          const base::json::Value& p);
base::Error ReversePayment(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                           const base::json::Value& p);
base::Error IssueInvoice(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                         const base::json::Value& p);
base::Error VoidInvoice(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                        const base::json::Value& p);

// The estimate's approved amount plus its corrections; ErrInvalid when a sum leaves the bound.
base::Result<int64_t> BillableAmount(const base::json::Value& c, const base::json::Value& estimate);
// The sum of the estimate's payments, reversals included.
base::Result<int64_t> PaidAmount(const base::json::Value& c, const base::json::Value& estimate);

}  // namespace executionbilling::ledger
