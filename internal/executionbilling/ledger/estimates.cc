/*
 * Applies billing operations to a case document `c` from request parameters `p`: it submits,
 * reviews and corrects estimates, records and reverses payments, and issues and voids invoices. An
 * estimate enters as SUBMITTED, and review turns it into APPROVED or RETURNED; corrections,
 * payments and invoice allocations are accepted only against an approved one. Corrections and
 * payments are separate lists in `c` that refer to an estimate by id, so billable and paid amounts
 * are summed from them on demand. Operations check the request before they append or change an
 * entry, and submission takes back the contract segments it may have added when it fails.
 */
#include "internal/executionbilling/ledger/estimates.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/pricing.h"
#include "internal/executionbilling/ledger/tree.h"

namespace executionbilling::ledger {

using base::decimal::Decimal;
using base::json::Value;

namespace {

// Both ends are inclusive. The default lower bound admits zero; callers pass 1 where an amount
// must be positive and -kMaxAmount where it may be negative.
bool InAmountRange(int64_t n, int64_t low = 0) { return n >= low && n <= kMaxAmount; }

// The first entry with the id, nullptr when there is none.
const Value* EntryByID(std::span<const Value> list, std::string_view id) {
  for (const Value& e : list) {
    if (tree::Text(e, "id") == id) return &e;
  }
  return nullptr;
}
// The pointer leads into the list itself, so writes through it change the document. Do not hold it
// across an insertion into the same list.
Value* MutableEntryByID(Value::Elements& list, std::string_view id) {
  for (Value& e : list) {
    if (tree::Text(e, "id") == id) return &e;
  }
  return nullptr;
}

// Sums of amounts are checked at every step: a stored document written elsewhere could hold
// values whose sum would wrap.
bool AddChecked(int64_t& sum, int64_t n) {
  // The builtin stores the wrapped result in `sum` even when it reports overflow, so after a false
  // return `sum` must be discarded. The running total may lie up to twice kMaxAmount on either
  // side of zero, which leaves room for signed entries that partly cancel out.
  return !__builtin_add_overflow(sum, n, &sum) && sum >= -kMaxAmount * 2 && sum <= kMaxAmount * 2;
}

// An unknown id and an estimate that is not approved both give nullptr, so callers answer the two
// cases with the same error.
const Value* ApprovedEstimate(const Value& c, std::string_view id) {
  const Value* e = EntryByID(tree::List(c, "estimates"), id);
  return e != nullptr && tree::Text(*e, "status") == "APPROVED" ? e : nullptr;
}

// Stands in for the stage snapshot of an estimate that names no stage, so `stageSnapshot` is an
// object in either case.
Value EmptyStage() {
  return Value::Object()
      .Set("id", Value::String(""))
      .Set("name", Value::String(""))
      .Set("grossAmount", Value::Number(0))
      .Set("revision", Value::Number(0))
      .Set("conditions", Value::Array());
}

// Returns a copy, with an empty array for a missing member, so it suits list members only.
Value OptionalMember(const Value& o, std::string_view key) {
  const Value* v = tree::Get(o, key);
  return v != nullptr ? *v : Value::Array();
}

}  // namespace

// What may be paid on an estimate: its approved amount plus its signed corrections. With 1000
// approved and corrections of -300 and 50 the result is 750. A total outside the AddChecked bounds
// is an error, not a clipped value.
base::Result<int64_t> BillableAmount(const Value& c, const Value& estimate) {
  int64_t sum = tree::Integer(estimate, "approvedAmount");
  const std::string_view id = tree::Text(estimate, "id");
  for (const Value& k : tree::List(c, "corrections")) {
    if (tree::Text(k, "estimateId") == id && !AddChecked(sum, tree::Integer(k, "amount"))) {
      return base::Fail(ErrInvalid);
    }
  }
  return sum;
}

// Reversals are stored as payments with a negative amount, so a plain sum already nets them out:
// 500 and its reversal of -500 count as 0.
base::Result<int64_t> PaidAmount(const Value& c, const Value& estimate) {
  int64_t sum = 0;
  const std::string_view id = tree::Text(estimate, "id");
  for (const Value& p : tree::List(c, "payments")) {
    if (tree::Text(p, "estimateId") == id && !AddChecked(sum, tree::Integer(p, "amount"))) {
      return base::Fail(ErrInvalid);
    }
  }
  return sum;
}

namespace {

// The submission's own members against the case: a period of its own, a mode that fits the
// stage it names, and no other live estimate for that stage (several quantity estimates may
// share one).
base::Error CheckSubmission(const Value& c, const Value& p, const Value* stage) {
  const std::string_view period = tree::Text(p, "period");
  const std::string_view reason = tree::Text(p, "reason");
  const int64_t gross = tree::Integer(p, "grossAmount");
  // A gross amount of zero is accepted, and the reason may be empty; only its length is limited.
  if (!NonBlank(period) || reason.size() > kMaxText || !InAmountRange(gross)) return ErrInvalid;
  const std::string_view stage_id = tree::Text(p, "stageId");
  const std::string_view mode = tree::Text(p, "mode");
  // A manual estimate stands apart from stages and reports, so naming either is refused. STAGE
  // needs a stage that exists, while QUANTITY may leave it out but must not name an unknown one.
  if (mode == "MANUAL") {
    if (!stage_id.empty() || !tree::List(p, "allocations").empty()) return ErrInvalid;
  } else if (mode == "STAGE") {
    if (stage == nullptr) return ErrInvalid;
  } else if (mode == "QUANTITY") {
    if (!stage_id.empty() && stage == nullptr) return ErrInvalid;
  } else {
    return ErrInvalid;
  }
  for (const Value& e : tree::List(c, "estimates")) {
    // A returned estimate no longer holds its period or its stage, which lets the same work be
    // submitted again.
    if (tree::Text(e, "status") == "RETURNED") continue;
    if (tree::Text(e, "period") == period) return ErrInvalid;
    // Sharing a stage needs QUANTITY on both sides: a STAGE estimate blocks a later QUANTITY one
    // for that stage, and the other way round.
    if (!stage_id.empty() && mode != "MANUAL" && tree::Text(e, "stageId") == stage_id &&
        !(mode == "QUANTITY" && tree::Text(e, "mode") == "QUANTITY")) {
      return ErrInvalid;
    }
  }
  return {};
}

// Each allocation draws a non-zero quantity once from a confirmed, current completion report,
// no more than the report leaves unclaimed.
base::Error CheckSubmittedAllocations(const BillingIndex& index, const Value& allocations) {
  // The index carries its own error from construction, so it is tested before any lookup here
  // relies on it.
  if (index.error()) return index.error();
  std::vector<std::string_view> seen;
  for (const Value& a : allocations.elements()) {
    base::Result<Decimal> q = Quantity(tree::Text(a, "quantity"));
    if (!q || q->IsZero()) return ErrInvalid;
    const std::string_view report_id = tree::Text(a, "reportId");
    const Value* report = index.Report(report_id);
    if (report == nullptr || tree::Text(*report, "purpose") != "COMPLETION" ||
        tree::Integer(*report, "revision") != tree::Integer(a, "reportRevision") ||
        tree::Text(*report, "verification") != "CONFIRMED") {
      return ErrInvalid;
    }
    // The claimed quantity in the index does not include this submission. Without this test, two
    // entries of 6 against a report of 10 would each pass alone and together draw 12.
    if (std::ranges::find(seen, report_id) != seen.end()) return ErrInvalid;
    seen.push_back(report_id);
    if (index.Superseded(*report)) return ErrInvalid;
    base::Result<Decimal> reported = Quantity(tree::Text(*report, "quantity"));
    // Drawing exactly what is left is allowed: with 10 reported and 7 claimed, 3 passes and 4 is
    // refused.
    if (!reported || index.Claimed(index.Key(*report)) + *q > *reported) return ErrInvalid;
  }
  return {};
}

}  // namespace

base::Error SubmitEstimate(Value& c, base::Time, const base::uuid::Uuid&, const Value& p) {
  const std::string_view stage_id = tree::Text(p, "stageId");
  const Value* stage = stage_id.empty() ? nullptr : EntryByID(tree::List(c, "stages"), stage_id);
  if (base::Error err = CheckSubmission(c, p, stage)) return err;
  const std::string_view mode = tree::Text(p, "mode");
  std::span<const Value> sent = tree::List(p, "allocations");

  // Set only for a priced quantity estimate; while it is empty, the allocations are taken from the
  // request as sent.
  std::optional<Value> preview;
  // Pricing may add the first contract segment, which is kept only with the estimate.
  const Value* segments_before = c.Find("contractSegments");
  const bool had_segments_member = segments_before != nullptr;
  const Value saved_segments = had_segments_member ? *segments_before : Value();
  // Restores the segments as they were before pricing. If the member did not exist it is erased,
  // not set to an empty list, so a refused submission leaves no trace of it. Every error return
  // after EnsureSegments has to go through here.
  auto undo = [&](base::Error err) {
    if (had_segments_member) {
      c.Set("contractSegments", saved_segments);
    } else {
      std::erase_if(c.members(),
                    [](const base::json::Member& m) { return m.key == "contractSegments"; });
    }
    return err;
  };
  // A quantity estimate is priced only when the case has contract segments or names a source
  // version. Otherwise it is stored without pricing members.
  const bool priced_case = mode == "QUANTITY" && (!tree::List(c, "contractSegments").empty() ||
                                                  !tree::Text(c, "sourceVersionId").empty());
  if (mode == "QUANTITY" && sent.empty()) return ErrInvalid;
  if (priced_case) {
    if (base::Error err = EnsureSegments(c)) return undo(err);
  }
  // One index of what the estimates hold serves the pricing and the checks below.
  const BillingIndex index(c);
  if (priced_case) {
    base::Result<Value> priced = Pricing(c, stage_id, sent, index);
    if (!priced) return undo(priced.error());
    // The hash is optional. When sent, it ties the submission to the calculation the caller saw,
    // and a different result now is a conflict, not invalid input.
    const std::string_view hash = tree::Text(p, "calculationHash");
    if (!hash.empty() && hash != tree::Text(*priced, "calculationHash")) {
      return undo(ErrConflict);
    }
    preview = std::move(*priced);
  }
  // Copied out before `preview` is moved into the estimate below. When priced, the allocations
  // from the pricing result are the ones checked and stored.
  const Value allocations =
      preview ? OptionalMember(*preview, "allocations") : OptionalMember(p, "allocations");
  if (base::Error refused = CheckSubmittedAllocations(index, allocations)) return undo(refused);

  Value estimate = Value::Object();
  if (preview) {
    // The copy must come before the move on the next line. Approval may replace `pricing`, while
    // `submittedPricing` keeps the result as it stood at submission.
    estimate.Set("submittedPricing", *preview);
    estimate.Set("pricing", std::move(*preview));
  }
  // The stage is copied along with its revision, so the estimate keeps the terms it was submitted
  // under. The amounts that review decides start at zero, and the status is the one ReviewEstimate
  // requires.
  estimate.Set("id", Value::String(base::uuid::NewV4().ToString()))
      .Set("stageId", Value::String(stage_id))
      .Set("stageRevision", Value::Number(stage != nullptr ? tree::Integer(*stage, "revision") : 0))
      .Set("stageSnapshot", stage != nullptr ? *stage : EmptyStage())
      .Set("period", Value::String(tree::Text(p, "period")))
      .Set("mode", Value::String(mode))
      .Set("allocations", allocations)
      .Set("acceptedAllocations", Value::Array())
      .Set("grossAmount", Value::Number(tree::Integer(p, "grossAmount")))
      .Set("deduction", Value::Number(0))
      .Set("retention", Value::Number(0))
      .Set("advanceRecovery", Value::Number(0))
      .Set("approvedAmount", Value::Number(0))
      .Set("status", Value::String("SUBMITTED"))
      .Set("reason", Value::String(tree::Text(p, "reason")));
  tree::MutableList(c, "estimates").push_back(std::move(estimate));
  return {};
}

base::Error ReviewEstimate(Value& c, base::Time, const base::uuid::Uuid&, const Value& p) {
  const int64_t deduction = tree::Integer(p, "deduction");
  const int64_t retention = tree::Integer(p, "retention");
  const int64_t recovery = tree::Integer(p, "advanceRecovery");
  const Value* approved_sent = tree::Get(p, "approvedAmount");
  if (tree::Text(p, "reason").size() > kMaxText || !InAmountRange(deduction) ||
      !InAmountRange(retention) || !InAmountRange(recovery) ||
      (approved_sent != nullptr && !InAmountRange(tree::Integer(p, "approvedAmount")))) {
    return ErrInvalid;
  }
  const std::string_view estimate_id = tree::Text(p, "estimateId");
  const Value* found = EntryByID(tree::List(c, "estimates"), estimate_id);
  // Both outcomes leave the SUBMITTED state, so an estimate can be reviewed only once.
  if (found == nullptr || tree::Text(*found, "status") != "SUBMITTED") return ErrInvalid;
  const Value& estimate = *found;
  const std::string_view result = tree::Text(p, "result");
  if (result != "APPROVED" && result != "RETURNED") return ErrInvalid;
  const int64_t gross = tree::Integer(estimate, "grossAmount");
  // Each term is at most 10^12, so their sum cannot wrap.
  if (approved_sent == nullptr && deduction + retention + recovery > gross) return ErrInvalid;

  const bool approve = result == "APPROVED";
  Value accepted = Value::Array();
  std::optional<Value> repriced;
  if (approve) {
    const std::span<const Value> allocations = tree::List(estimate, "allocations");
    // When the reviewer sends no list, every allocation is accepted in full with nothing released.
    if (const Value* sent = tree::Get(p, "acceptedAllocations")) {
      accepted = *sent;
    } else {
      for (const Value& a : allocations) {
        accepted.Push(Value::Object()
                          .Set("reportId", Value::String(tree::Text(a, "reportId")))
                          .Set("quantity", Value::String(tree::Text(a, "quantity")))
                          .Set("releaseQuantity", Value::String("0")));
      }
    }
    // Equal length, no repeated report and the name check below together mean that every
    // allocation is answered exactly once; one cannot be silently left out.
    if (accepted.elements().size() != allocations.size()) return ErrInvalid;
    std::vector<std::string_view> seen;
    for (const Value& a : accepted.elements()) {
      base::Result<Decimal> q = Quantity(tree::Text(a, "quantity"));
      base::Result<Decimal> r = Quantity(tree::Text(a, "releaseQuantity"));
      const std::string_view report_id = tree::Text(a, "reportId");
      if (!q || !r || std::ranges::find(seen, report_id) != seen.end()) return ErrInvalid;
      seen.push_back(report_id);
      bool named = false;
      for (const Value& al : allocations) {
        if (tree::Text(al, "reportId") != report_id) continue;
        named = true;
        base::Result<Decimal> allocated = Quantity(tree::Text(al, "quantity"));
        // Accepted and released quantities share the allocated amount and need not use it up: of
        // 10 allocated, 6 accepted with 3 released passes, 6 with 5 does not.
        if (!allocated || *q + *r > *allocated) return ErrInvalid;
      }
      if (!named) return ErrInvalid;
    }
    // This is the last step that can fail, and it comes before the writes below, so a refused
    // review does not leave the estimate half updated. An empty optional means the pricing already
    // stored stays.
    base::Result<std::optional<Value>> priced = ReviewPricing(c, estimate, accepted.elements());
    if (!priced) return priced.error();
    repriced = std::move(*priced);
  }
  // `found` is read-only, so the entry is looked up again for writing.
  Value* target = MutableEntryByID(tree::MutableList(c, "estimates"), estimate_id);
  if (approve) {
    if (repriced) target->Set("pricing", std::move(*repriced));
    target->Set("acceptedAllocations", std::move(accepted));
  }
  target->Set("status", Value::String(result));
  target->Set("deduction", Value::Number(deduction));
  target->Set("retention", Value::Number(retention));
  target->Set("advanceRecovery", Value::Number(recovery));
  target->Set("reason", Value::String(tree::Text(p, "reason")));
  // Without an explicit approved amount it is the gross less the three reductions: 1000 with 100,
  // 50 and 200 gives 650. A returned estimate keeps the zero set at submission.
  if (approve) {
    target->Set("approvedAmount",
                Value::Number(approved_sent != nullptr ? tree::Integer(p, "approvedAmount")
                                                       : gross - deduction - retention - recovery));
  }
  return {};
}

// Adds a signed adjustment as its own entry with actor and time; the estimate's `approvedAmount`
// is left as reviewed and BillableAmount combines the two.
base::Error CorrectEstimate(Value& c, base::Time now, const base::uuid::Uuid& actor,
                            const Value& p) {
  const int64_t amount = tree::Integer(p, "amount");
  if (tree::Text(p, "reason").size() > kMaxText || amount == 0 ||
      !InAmountRange(amount, -kMaxAmount)) {
    return ErrInvalid;
  }
  const Value* estimate = ApprovedEstimate(c, tree::Text(p, "estimateId"));
  if (estimate == nullptr) return ErrInvalid;
  base::Result<int64_t> billable = BillableAmount(c, *estimate);
  // The limit applies to the total after earlier corrections: with 700 billable, -700 is accepted
  // and -800 is refused.
  if (!billable || !InAmountRange(*billable + amount)) return ErrInvalid;
  tree::MutableList(c, "corrections")
      .push_back(Value::Object()
                     .Set("id", Value::String(base::uuid::NewV4().ToString()))
                     .Set("estimateId", Value::String(tree::Text(*estimate, "id")))
                     .Set("amount", Value::Number(amount))
                     .Set("reason", Value::String(tree::Text(p, "reason")))
                     .Set("actorId", Value::String(actor.ToString()))
                     .Set("at", Value::String(Timestamp(now))));
  return {};
}

base::Error RecordPayment(Value& c, base::Time, const base::uuid::Uuid&, const Value& p) {
  const int64_t amount = tree::Integer(p, "amount");
  if (!InAmountRange(amount, 1) || !IsDate(tree::Text(p, "date")) ||
      !NonBlank(tree::Text(p, "reference"))) {
    return ErrInvalid;
  }
  const Value* estimate = ApprovedEstimate(c, tree::Text(p, "estimateId"));
  if (estimate == nullptr) return ErrInvalid;
  base::Result<int64_t> billable = BillableAmount(c, *estimate);
  base::Result<int64_t> paid = PaidAmount(c, *estimate);
  // Paying the exact remainder is allowed: with 1000 billable and 400 paid, 600 passes and 601 is
  // refused. A reversal lowers the paid sum and so makes room again.
  if (!billable || !paid || *paid + amount > *billable) return ErrInvalid;
  tree::MutableList(c, "payments")
      .push_back(Value::Object()
                     .Set("id", Value::String(base::uuid::NewV4().ToString()))
                     .Set("estimateId", Value::String(tree::Text(*estimate, "id")))
                     .Set("amount", Value::Number(amount))
                     .Set("date", Value::String(tree::Text(p, "date")))
                     .Set("reference", Value::String(tree::Text(p, "reference"))));
  return {};
}

// Keeps the original payment and appends its negative, so the history stays intact while
// PaidAmount drops by the same amount.
base::Error ReversePayment(Value& c, base::Time, const base::uuid::Uuid&, const Value& p) {
  if (!NonBlank(tree::Text(p, "reason"))) return ErrInvalid;
  const std::string_view payment_id = tree::Text(p, "paymentId");
  const std::span<const Value> payments = tree::List(c, "payments");
  const Value* reversed = nullptr;
  // A payment can be reversed once. A second reversal would push the paid sum too low and let
  // RecordPayment accept more than is billable.
  for (const Value& pay : payments) {
    if (tree::Text(pay, "reversesId") == payment_id) return ErrInvalid;
  }
  for (const Value& pay : payments) {
    // An entry that has `reversesId` is itself a reversal and cannot be reversed, so its id ends
    // in ErrNotFound like an unknown one.
    if (tree::Text(pay, "id") == payment_id && tree::Text(pay, "reversesId").empty()) {
      reversed = &pay;
      break;
    }
  }
  if (reversed == nullptr) return ErrNotFound;
  // Built in full before the push, because `reversed` points into the payments list, which may
  // move its elements when it grows.
  Value entry = Value::Object()
                    .Set("id", Value::String(base::uuid::NewV4().ToString()))
                    .Set("estimateId", Value::String(tree::Text(*reversed, "estimateId")))
                    .Set("amount", Value::Number(-tree::Integer(*reversed, "amount")))
                    .Set("date", Value::String(tree::Text(*reversed, "date")))
                    .Set("reference", Value::String(""))
                    .Set("reversesId", Value::String(tree::Text(*reversed, "id")))
                    .Set("reason", Value::String(tree::Text(p, "reason")));
  tree::MutableList(c, "payments").push_back(std::move(entry));
  return {};
}

base::Error IssueInvoice(Value& c, base::Time, const base::uuid::Uuid&, const Value& p) {
  const std::string_view number = tree::Text(p, "number");
  if (!NonBlank(number) || !IsDate(tree::Text(p, "date"))) return ErrInvalid;
  const int64_t net = tree::Integer(p, "netAmount");
  const int64_t tax = tree::Integer(p, "taxAmount");
  // The order matters: both parts are known to be in range before they are added, so the sum
  // cannot wrap.
  if (!InAmountRange(net) || !InAmountRange(tax) || !InAmountRange(net + tax) ||
      tree::Text(p, "note").size() > kMaxText) {
    return ErrInvalid;
  }
  for (const Value& inv : tree::List(c, "invoices")) {
    // Voided invoices are compared too, so voiding one does not free its number.
    if (tree::Text(inv, "number") == number) return ErrInvalid;
  }
  int64_t allocated = 0;
  std::vector<std::string_view> seen;
  for (const Value& a : tree::List(p, "allocations")) {
    const std::string_view estimate_id = tree::Text(a, "estimateId");
    const int64_t amount = tree::Integer(a, "amount");
    // An estimate may appear once per invoice, with a positive amount, and must be approved.
    if (ApprovedEstimate(c, estimate_id) == nullptr || !InAmountRange(amount, 1) ||
        std::ranges::find(seen, estimate_id) != seen.end()) {
      return ErrInvalid;
    }
    seen.push_back(estimate_id);
    if (!AddChecked(allocated, amount)) return ErrInvalid;
  }
  // Allocations may cover less than the invoice but not more than net plus tax: with 1000 net and
  // 200 tax, up to 1200 can be allocated.
  if (allocated > net + tax) return ErrInvalid;
  Value invoice = Value::Object()
                      .Set("note", Value::String(tree::Text(p, "note")))
                      .Set("id", Value::String(base::uuid::NewV4().ToString()))
                      .Set("number", Value::String(number))
                      .Set("date", Value::String(tree::Text(p, "date")))
                      .Set("netAmount", Value::Number(net))
                      .Set("taxAmount", Value::Number(tax))
                      .Set("grossAmount", Value::Number(net + tax))
                      .Set("allocations", OptionalMember(p, "allocations"))
                      .Set("voided", Value::Bool(false));
  tree::MutableList(c, "invoices").push_back(std::move(invoice));
  return {};
}

base::Error VoidInvoice(Value& c, base::Time, const base::uuid::Uuid&, const Value& p) {
  if (!NonBlank(tree::Text(p, "reason"))) return ErrInvalid;
  const std::string_view id = tree::Text(p, "invoiceId");
  for (Value& inv : tree::MutableList(c, "invoices")) {
    // A `voided` member that is missing or not a boolean counts as not voided. An invoice already
    // voided is skipped, so a repeated call ends in ErrInvalid and the first reason is kept.
    const Value* voided = tree::Get(inv, "voided");
    if (tree::Text(inv, "id") != id ||
        (voided != nullptr && voided->is_bool() && voided->bool_value())) {
      continue;
    }
    inv.Set("voided", Value::Bool(true));
    inv.Set("reason", Value::String(tree::Text(p, "reason")));
    return {};
  }
  return ErrInvalid;
}

}  // namespace executionbilling::ledger
