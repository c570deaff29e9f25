/*
 * Exercises contract pricing from quote document to billed amount, using JSON text built by small
 * helpers rather than stored fixtures. The early tests call the pure functions on tables of
 * inputs; the later ones start from PricedCase, a decoded case that PricedCase builds over a quote
 * of two lines. Control then follows the order of real use: a basis becomes the original segment,
 * a supplement is previewed and adopted by its hash, and allocations are priced across both.
 * Expected JSON is compared as written text, so key order and array order are part of what is
 * checked. Tables mark a refusal with a sentinel value, and case-level tests also check which
 * error comes back.
 */
#include "internal/executionbilling/ledger/pricing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::ledger {
namespace {

using base::json::Value;

// kVersion stands behind PricedCase and becomes the id of its original segment; kSupplement is the
// version SegmentInput names. They must differ, because a version that is already a segment of the
// case is blocked.
const base::uuid::Uuid kVersion = *base::uuid::Parse("0f0f0f0f-0000-4000-8000-000000000001");
const base::uuid::Uuid kSupplement = *base::uuid::Parse("0f0f0f0f-0000-4000-8000-000000000002");
const base::uuid::Uuid kPricingActor = *base::uuid::Parse("11111111-1111-4111-8111-111111111111");
// Line ids have to be well-formed UUIDs: a document whose line id is "x" is refused below. The
// first letter also shows up in the item name that QuoteDocument makes.
constexpr std::string_view kLineA = "aaaaaaaa-0000-4000-8000-00000000000a";
constexpr std::string_view kLineB = "bbbbbbbb-0000-4000-8000-00000000000b";
constexpr std::string_view kLineC = "cccccccc-0000-4000-8000-00000000000c";

// The quantity is text because it is written into the JSON as a string; a bare number there is
// refused. The default unit matches line A and the unit that Report writes.
struct DocLine {
  std::string id;
  std::string quantity;
  int64_t total;
  std::string unit = "m";
};

// A quote document with its lines inside one group node.
std::string QuoteDocument(int64_t gross, const std::vector<DocLine>& lines) {
  // Values are pasted in without escaping, so ids, units and quantities must not contain quotes or
  // backslashes.
  std::string nodes;
  for (const DocLine& l : lines) {
    if (!nodes.empty()) nodes += ",";
    // The item name ends in the id's first character, so a line with id "eeee…" is called "Item
    // e". The adoption test relies on this to tell the document's name from the case's own.
    nodes += R"({"id":")" + l.id + R"(","nodeType":"LINE","unit":")" + l.unit +
             R"(","quantity":")" + l.quantity + R"(","finalLineTotal":)" + std::to_string(l.total) +
             R"(,"item":{"name":"Item )" + l.id.substr(0, 1) + R"("}})";
  }
  // Net and tax totals are fixed at 1 and 2 and do not add up to the gross. The basis must carry
  // them over as they are, not derive or reconcile them. The GROUP node makes the line search go
  // one level down.
  return R"({"calculationVersion":"varnestra-v2","nodes":[{"id":"g","nodeType":"GROUP","children":[)" +
         nodes + R"(]}],"totals":{"netTotal":1,"taxTotal":2,"grossTotal":)" +
         std::to_string(gross) + R"(},"manualAdjustment":{"k":1}})";
}

// Returns the budgets in the basis's line order. The lookups are dereferenced unchecked, so
// callers assert that the basis exists first.
std::vector<int64_t> Budgets(const Value& basis) {
  std::vector<int64_t> out;
  for (const Value& l : basis.Find("lines")->elements()) {
    out.push_back(*l.Find("grossBudget")->Int64());
  }
  return out;
}

TEST(BuildPricingBasis, SpreadsTheGrossTotalOverLines) {
  // Shares are rounded one by one and a single carrier line absorbs the difference. For 1000 over
  // three equal totals, 333 × 3 = 999 leaves 1, giving 334. For 1 over two, 0.5 rounds to 1 twice,
  // so the carrier drops to 0. For 2 over four, the rounded sum is 4 and the carrier would be −1,
  // so the basis is refused. All-zero totals give no proportion to share by, and the gross may be
  // 10^12 but not one more.
  struct Case {
    int64_t gross;
    std::vector<int64_t> totals;
    std::vector<int64_t> budgets;  // empty: unavailable
    int64_t remainder;
  } const kCases[] = {
      {1000, {100, 100, 100}, {334, 333, 333}, 1},
      {1, {1, 1}, {0, 1}, -1},
      {2, {1, 1, 1, 1}, {}, 0},  // the carrier would go below zero
      {0, {5, 7}, {0, 0}, 0},
      {1'000'000'000'000, {3, 0}, {1'000'000'000'000, 0}, 0},
      {10, {0, 0}, {}, 0},
      {1'000'000'000'001, {1}, {}, 0},
      {-1, {1}, {}, 0},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.gross);
    std::vector<DocLine> lines;
    // There are as many ids as the longest row has totals. A row with five totals would read past
    // the end of this array, so extend both together.
    const std::string_view ids[] = {kLineA, kLineB, kLineC, "dddddddd-0000-4000-8000-00000000000d"};
    for (size_t i = 0; i < k.totals.size(); ++i) {
      lines.push_back({std::string(ids[i]), "2", k.totals[i]});
    }
    base::Result<Value> basis = BuildPricingBasis(QuoteDocument(k.gross, lines), kVersion);
    // A refused row has no basis to read, so the loop moves on after checking the error kind.
    if (k.budgets.empty()) {
      ASSERT_FALSE(basis);
      EXPECT_TRUE(base::Is(basis.error(), ErrAutomaticPricingUnavailable));
      continue;
    }
    ASSERT_TRUE(basis) << basis.error().Message();
    // Budgets and remainder are checked separately: the budgets show where the difference landed,
    // the remainder shows its sign and size.
    EXPECT_EQ(Budgets(*basis), k.budgets);
    EXPECT_EQ(*basis->Find("remainderAdjustment")->Int64(), k.remainder);
  }
}

TEST(BuildPricingBasis, RecordsTheSourceAndRefusesBadDocuments) {
  // Line B's quantity sits exactly on the upper limit of 1000000000; the list below shows that
  // 1000000000.1 is refused. Line totals add up to the gross, so the budgets equal them and the
  // remainder is 0.
  const std::string doc = QuoteDocument(
      1000, {{std::string(kLineA), "1.5", 600}, {std::string(kLineB), "1000000000", 400}});
  base::Result<Value> basis = BuildPricingBasis(doc, kVersion);
  ASSERT_TRUE(basis);
  // Compares the whole serialized basis, so a renamed, reordered or dropped key fails here. The
  // source hash is taken over the document text as given, which means that even a whitespace
  // change in the document would alter it. The absent discounts are written as null.
  EXPECT_EQ(
      base::json::Write(*basis),
      R"({"sourceCalculationVersion":"varnestra-v2","version":"execution-gross-proportional-v1",)"
      R"("sourceVersionId":"0f0f0f0f-0000-4000-8000-000000000001","sourceSha256":")" +
          HashBytes(doc) +
          R"(","grossTotal":1000,"netTotal":1,"taxTotal":2,"adjustment":{"k":1},)"
          R"("discounts":null,"remainderCarrierId":")" +
          std::string(kLineA) + R"(","remainderAdjustment":0,"lines":[{"id":")" +
          std::string(kLineA) + R"(","quantity":"1.5","netBasis":600,"grossBudget":600},{"id":")" +
          std::string(kLineB) + R"(","quantity":"1000000000","netBasis":400,"grossBudget":400}]})");
  EXPECT_FALSE(BuildPricingBasis(doc, base::uuid::Uuid()));

  // Both prefixes leave the JSON object open; each use appends the remaining fields and the
  // closing brace.
  const std::string line = R"({"id":")" + std::string(kLineA) + R"(","nodeType":"LINE",)";
  const std::string other = R"({"id":")" + std::string(kLineB) + R"(","nodeType":"LINE",)";
  // The default totals hold just a gross total, so the accepted document below also shows that net
  // and tax may be absent.
  auto with = [](std::string nodes, std::string totals = R"({"grossTotal":10})") {
    return R"({"nodes":[)" + nodes + R"(],"totals":)" + totals + "}";
  };
  const std::string ok = line + R"("quantity":"1","finalLineTotal":5})";
  // The bad documents are variations on this one. If it did not pass, their failures would prove
  // nothing about the field each one changes.
  ASSERT_TRUE(BuildPricingBasis(with(ok), kVersion));
  for (
      const std::string& bad : {
          // Rows go from the totals to the quantity, the line total, the ids and the node shape. A
          // net total may be missing but not be a string; a quantity must be a positive decimal
          // string with no leading zero and at most six decimals; line ids must be unique and not
          // the nil UUID; a GROUP needs a children array.
          with(ok, R"({})"),
          with(ok, R"({"grossTotal":null})"),
          with(ok, R"({"grossTotal":"10"})"),
          with(ok, R"({"grossTotal":10.5})"),
          with(ok, R"({"grossTotal":10,"netTotal":"1"})"),
          with(line + R"("quantity":"0","finalLineTotal":5})"),
          with(line + R"("quantity":"01","finalLineTotal":5})"),
          with(line + R"("quantity":"1.1234567","finalLineTotal":5})"),
          with(line + R"("quantity":"-1","finalLineTotal":5})"),
          with(line + R"("quantity":"1000000000.1","finalLineTotal":5})"),
          with(line + R"("quantity":1,"finalLineTotal":5})"),
          with(line + R"("quantity":"1"})"),
          with(line + R"("quantity":"1","finalLineTotal":-1})"),
          with(ok + "," + ok),
          with(R"({"id":"x","nodeType":"LINE","quantity":"1","finalLineTotal":5})"),
          with(
              R"({"id":"00000000-0000-0000-0000-000000000000","nodeType":"LINE","quantity":"1","finalLineTotal":5})"),
          with(R"({"id":"g","nodeType":"GROUP","children":{}})"),
          with(R"({"id":"g","nodeType":"GROUP"})"),
          std::string(R"([1])"),
      }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(BuildPricingBasis(bad, kVersion));
  }
  // A LINE below a LINE is a line too.
  base::Result<Value> nested =
      BuildPricingBasis(with(line + R"("quantity":"1","finalLineTotal":1,"children":[)" + other +
                             R"("quantity":"1","finalLineTotal":3}]})"),
                        kVersion);
  ASSERT_TRUE(nested);
  // The rounded shares add up to 11 against a gross of 10. The correction lands on the second
  // line, which has the larger total; with equal totals, as in the table above, it lands on the
  // first.
  EXPECT_EQ(Budgets(*nested), (std::vector<int64_t>{3, 7}));  // 2.5 → 3, 7.5 → 8 less the −1
}

TEST(PriceCumulativeQuantity, AmountsAreDifferencesOfCumulativePrices) {
  // Pricing 3 units one at a time gives cumulative prices 333, 667 and 1000, hence 333, 334 and
  // 333, which add up to the budget exactly. Rounding each unit separately would lose 1. Quantity
  // beyond the line's 3 is capped, so 2 + 5 bills like 2 + 1 and starting at 3 or 4 bills 0. The
  // large rows reach products far beyond 64 bits: 10^12 times a quantity with fifteen digits.
  struct Case {
    int64_t budget;
    std::string quantity, previous, current;
    int64_t amount;  // -1: unavailable
  } const kCases[] = {
      {1000, "3", "0", "1", 333},
      {1000, "3", "1", "1", 334},
      {1000, "3", "2", "1", 333},
      {1000, "3", "2", "5", 333},
      {1000, "3", "1", "0", 0},
      {1000, "3", "3", "1", 0},
      {1000, "3", "4", "2", 0},
      {1'000'000'000'000, "999999999.999999", "0", "999999999.999999", 1'000'000'000'000},
      {1'000'000'000'000, "999999999.999999", "0.000001", "1", 1000},
      {1000, "0", "0", "1", -1},
      {1'000'000'000'001, "3", "0", "1", -1},
      {-1, "3", "0", "1", -1},
      {1000, "3", "-1", "1", -1},
      {1000, "3", "0", "1.1234567", -1},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.quantity + " " + k.previous + " " + k.current);
    // The net basis is passed as 0 and the id is not a UUID; the price rests on the quantity and
    // the gross budget.
    base::Result<CumulativeQuantityPrice> p =
        PriceCumulativeQuantity({"l", k.quantity, 0, k.budget}, k.previous, k.current);
    if (k.amount < 0) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->amount, k.amount);
    // Holds for capped rows too, where both cumulative prices equal the budget.
    EXPECT_EQ(p->cumulative_amount - p->previous_amount, p->amount);
  }
}

// A case made from kVersion's document: lines A (3 m, budget 1000 of gross 1000) and B (2 m).
Value PricedCase(std::string_view reports = "", std::string_view estimates = "") {
  // The totals 750 and 250 add up to the gross of 1000, so each budget equals its line total and
  // no remainder blurs later amounts. Line A then costs 250 a metre.
  const std::string doc = QuoteDocument(
      1000, {{std::string(kLineA), "3", 750}, {std::string(kLineB), "2", 250, "set"}});
  // Later tests depend on these details. Case line ids match the document's nodes, as the original
  // segment requires; their names differ from the document's, which shows where a name came from.
  // Revision 4 becomes 5 on adoption, the actor's grants let that command through, the unconfirmed
  // stage condition produces a pricing warning, and the event time becomes the segment's creation
  // time.
  std::string text =
      R"({"id":"c","revision":4,"name":"n","ownerId":")" + kPricingActor.ToString() +
      R"(","acceptanceBasis":"b","sourceVersionId":")" + kVersion.ToString() +
      R"(","sourceDocument":)" + doc + R"(,"grants":{")" + kPricingActor.ToString() +
      R"(":["MANAGE","FINANCE","REVIEW"]},"lines":[{"id":")" + std::string(kLineA) +
      R"(","name":"Wall","unit":"m","contractQuantity":"3","revision":0},{"id":")" +
      std::string(kLineB) +
      R"(","name":"Door","unit":"set","contractQuantity":"2","revision":0}],)"
      R"("stages":[{"id":"S","name":"s","grossAmount":0,"revision":1,"conditions":[{"id":"k","kind":"MILESTONE","label":"x","confirmed":false}]}],)"
      R"("reports":[)" +
      std::string(reports) + R"(],"estimates":[)" + std::string(estimates) +
      R"(],"events":[{"id":"e","type":"CREATE","actorId":"a","at":"2027-01-01T00:00:00Z"}]})";
  // A gtest ASSERT cannot be used in a function that returns a value, so a decoding failure is
  // recorded with EXPECT and a null value is returned.
  base::Result<Value> c = DecodeCase(text);
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : Value();
}

// Two reports with the same record and different revisions are versions of one source, and the
// higher one supersedes the other. The unit is fixed to "m", which fits line A but not line B,
// measured in sets.
std::string Report(std::string_view id, std::string_view record, int revision,
                   std::string_view quantity, std::string_view line = kLineA) {
  return R"({"id":")" + std::string(id) + R"(","sourceRecordId":")" + std::string(record) +
         R"(","revision":)" + std::to_string(revision) +
         R"(,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":")" + std::string(line) +
         R"(","unit":"m","quantity":")" + std::string(quantity) + R"("})";
}

Value Allocations(std::string_view text) { return *base::json::Parse(text); }

TEST(EnsureSegments, MakesTheOriginalSegmentOnce) {
  Value c = PricedCase();
  // An Error tests true when something went wrong, so ASSERT_FALSE means success. The second call
  // must find the segment and leave it alone, which the size check below confirms.
  ASSERT_FALSE(EnsureSegments(c));
  ASSERT_FALSE(EnsureSegments(c));
  const auto segments = c.Find("contractSegments")->elements();
  ASSERT_EQ(segments.size(), 1u);
  const Value& s = segments[0];
  EXPECT_EQ(s.Find("id")->string_value(), kVersion.ToString());
  EXPECT_EQ(s.Find("name")->string_value(), "Original contract");
  EXPECT_EQ(s.Find("createdAt")->string_value(), "2027-01-01T00:00:00Z");
  // Name and unit come from the case line ("Wall"), not from the document's item ("Item a").
  // Source and execution ids are equal, and previous values are zero because nothing was
  // contracted before.
  EXPECT_EQ(base::json::Write(*s.Find("lines")),
            R"([{"sourceQuantity":"3","sourceGrossBudget":750,"previousQuantity":"0",)"
            R"("previousGrossBudget":0,"sourceLineId":")" +
                std::string(kLineA) + R"(","executionLineId":")" + std::string(kLineA) +
                R"(","name":"Wall","unit":"m","quantity":"3","grossBudget":750},)"
                R"({"sourceQuantity":"2","sourceGrossBudget":250,"previousQuantity":"0",)"
                R"("previousGrossBudget":0,"sourceLineId":")" +
                std::string(kLineB) + R"(","executionLineId":")" + std::string(kLineB) +
                R"(","name":"Door","unit":"set","quantity":"2","grossBudget":250}])");

  // A priced line without its case line is refused and adds nothing.
  Value missing = PricedCase();
  // Removes the case line for B while the document still prices it.
  missing.Find("lines")->elements().pop_back();
  EXPECT_TRUE(base::Is(EnsureSegments(missing), ErrInvalid));
  // A missing key, a null and an empty array all count as having no segments.
  const Value* none = missing.Find("contractSegments");
  EXPECT_TRUE(none == nullptr || none->is_null() || none->elements().empty());

  // Without a source version nothing happens, and pricing is unavailable.
  Value manual = PricedCase();
  manual.Set("sourceVersionId", Value::String(""));
  EXPECT_FALSE(EnsureSegments(manual));
  // The refusal does not depend on the allocations: even an empty list cannot be priced without a
  // segment.
  base::Result<Value> p = Pricing(manual, "", {});
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrAutomaticPricingUnavailable));
}

TEST(Pricing, PlacesSplitsAndHashesWithoutTheUncontracted) {
  // The two reports have different source records, so neither supersedes the other.
  Value c = PricedCase(Report("R1", "a", 1, "5") + "," + Report("R2", "b", 1, "5"));
  const Value two = Allocations(R"([{"reportId":"R1","reportRevision":1,"quantity":"2"}])");
  base::Result<Value> p = Pricing(c, "S", two.elements());
  ASSERT_TRUE(p) << p.error().Message();
  // An unconfirmed stage condition warns but does not stop the pricing; the calls below pass no
  // stage.
  EXPECT_EQ(base::json::Write(*p->Find("warnings")), R"(["STAGE_CONDITIONS_UNCONFIRMED"])");
  EXPECT_EQ(*p->Find("suggestedGrossAmount")->Int64(), 500);  // f(2) of 750 over 3
  EXPECT_EQ(*p->Find("caseRevision")->Int64(), 4);

  // Five units on a line of three: three placed, two uncontracted.
  const Value five = Allocations(R"([{"reportId":"R1","reportRevision":1,"quantity":"5"}])");
  base::Result<Value> split = Pricing(c, "", five.elements());
  ASSERT_TRUE(split);
  EXPECT_EQ(base::json::Write(*split->Find("allocations")),
            R"([{"reportId":"R1","reportRevision":1,"quantity":"3"}])");
  EXPECT_EQ(base::json::Write(*split->Find("uncontracted")),
            R"([{"reportId":"R1","quantity":"2"}])");
  EXPECT_EQ(*split->Find("suggestedGrossAmount")->Int64(), 750);
  const Value three = Allocations(R"([{"reportId":"R1","reportRevision":1,"quantity":"3"}])");
  base::Result<Value> exact = Pricing(c, "", three.elements());
  ASSERT_TRUE(exact);
  // The request for 5 and the request for 3 place the same quantity, so they must share a hash
  // even though one result also lists 2 uncontracted units.
  EXPECT_EQ(exact->Find("calculationHash")->string_value(),
            split->Find("calculationHash")->string_value());
  // Repeats the hashing by hand: a result cannot contain its own hash while being hashed, so that
  // field is blanked, and the uncontracted list is set to null before hashing.
  Value unhashed = *exact;
  unhashed.Set("calculationHash", Value::String(""));
  unhashed.Set("uncontracted", Value());
  EXPECT_EQ(exact->Find("calculationHash")->string_value(), Hash(unhashed));

  base::Result<Value> empty = Pricing(c, "", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty->Find("suggestedGrossAmount")->Int64(), 0);
  EXPECT_EQ(empty->Find("segments")->elements().size(), 0u);
}

TEST(Pricing, RefusesAllocations) {
  // R1 and R1b are revisions 1 and 2 of record "a", so R1 is superseded. R2 reports 2 units under
  // its own record, and U is unverified.
  Value c = PricedCase(
      Report("R1", "a", 1, "5") + "," + Report("R1b", "a", 2, "5") + "," +
      Report("R2", "b", 1, "2") + "," +
      R"({"id":"U","sourceRecordId":"u","revision":1,"verification":"UNVERIFIED","purpose":"COMPLETION","lineId":")" +
      std::string(kLineA) + R"(","unit":"m","quantity":"1"})");
  // Each row aims at one rule. The repeated R2 row asks for 1 + 1 = 2, which the report would
  // cover, so it is the repetition that is refused. The last row's allocation is fine by itself
  // and fails on the unknown stage.
  struct Case {
    std::string allocations;
    std::string stage;
  } const kCases[] = {
      {R"([{"reportId":"R2","reportRevision":1,"quantity":"0"}])", ""},
      {R"([{"reportId":"R2","reportRevision":1,"quantity":"3"}])", ""},  // above the report
      {R"([{"reportId":"R2","reportRevision":2,"quantity":"1"}])", ""},
      {R"([{"reportId":"X","reportRevision":1,"quantity":"1"}])", ""},
      {R"([{"reportId":"U","reportRevision":1,"quantity":"1"}])", ""},
      {R"([{"reportId":"R1","reportRevision":1,"quantity":"1"}])", ""},  // superseded
      {R"([{"reportId":"R1b","reportRevision":2,"quantity":"1"},{"reportId":"R1","reportRevision":1,"quantity":"1"}])",
       ""},
      {R"([{"reportId":"R2","reportRevision":1,"quantity":"1"},{"reportId":"R2","reportRevision":1,"quantity":"1"}])",
       ""},
      {R"([{"reportId":"R2","reportRevision":1,"quantity":"1"}])", "nope"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.allocations);
    const Value a = Allocations(k.allocations);
    base::Result<Value> p = Pricing(c, k.stage, a.elements());
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), ErrInvalid));
  }
  // An estimate kept without pricing beside allocations makes pricing unavailable.
  Value unpriced = PricedCase(
      Report("R2", "b", 1, "2"),
      R"({"id":"E","status":"SUBMITTED","mode":"QUANTITY","period":"p","allocations":[{"reportId":"R2","reportRevision":1,"quantity":"1"}]})");
  // The stored estimate holds 1 of R2's 2 units, so this request would still fit. The expected
  // error is therefore the unavailable kind, not the invalid kind used for bad allocations.
  const Value one = Allocations(R"([{"reportId":"R2","reportRevision":1,"quantity":"1"}])");
  base::Result<Value> p = Pricing(unpriced, "", one.elements());
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), ErrAutomaticPricingUnavailable));
}

// The segment input for kSupplement with the given mappings.
Value SegmentInput(std::string_view kind, std::string_view mappings) {
  // The spaces around the name are deliberate: the adopted segment must keep them. There is no
  // preview hash here; the command's payload adds it.
  return *base::json::Parse(R"({"sourceVersionId":")" + kSupplement.ToString() +
                            R"(","documentKind":")" + std::string(kind) +
                            R"(","name":" Extra ","mappings":)" + std::string(mappings) + "}");
}

// Gives the reasons as JSON text, so their order and repeats count in comparisons.
std::string Reasons(const Value& preview) {
  return base::json::Write(*preview.Find("blockingReasons"));
}

std::string Map(std::string_view from, std::string_view to) {
  return R"({"sourceLineId":")" + std::string(from) + R"(","executionLineId":")" + std::string(to) +
         R"("})";
}

TEST(SegmentPreview, BlockingReasons) {
  // These ids belong to the supplement's document. Its lines reach the case through the mappings,
  // not through equal ids.
  constexpr std::string_view kNew1 = "eeeeeeee-0000-4000-8000-00000000000e";
  constexpr std::string_view kNew2 = "ffffffff-0000-4000-8000-00000000000f";
  const std::string two =
      QuoteDocument(300, {{std::string(kNew1), "4", 100}, {std::string(kNew2), "1", 200, "set"}});
  // Reasons repeat per line, so two unmapped lines give the same reason twice. Mapping to kLineC,
  // which the case lacks, is allowed and means a new line. Under REVISED_TOTAL the document's
  // figures are compared with the existing ones: A falling from 3 to 2 blocks even though B rises.
  // Under SUPPLEMENT_ONLY they are added: 3 + 999999997 reaches the limit of 1000000000 exactly,
  // and 0.000001 more exceeds it.
  struct Case {
    std::string kind;
    std::string document;
    std::string mappings;
    std::string reasons;
  } const kCases[] = {
      {"SUPPLEMENT_ONLY", two, "[]", R"(["LINE_MAPPING_REQUIRED","LINE_MAPPING_REQUIRED"])"},
      {"SUPPLEMENT_ONLY", two, "[" + Map(kNew1, kLineB) + "," + Map(kNew2, kLineC) + "]",
       R"(["LINE_UNIT_MISMATCH"])"},
      // The same quantity of line A at a higher price, line B left out.
      {"REVISED_TOTAL", QuoteDocument(900, {{std::string(kNew1), "3", 900}}),
       "[" + Map(kNew1, kLineA) + "]",
       R"(["EXISTING_LINE_OMITTED","ZERO_QUANTITY_PRICE_DELTA","NO_POSITIVE_QUANTITY_DELTA"])"},
      {"REVISED_TOTAL",
       QuoteDocument(1000, {{std::string(kNew1), "2", 750}, {std::string(kNew2), "3", 250, "set"}}),
       "[" + Map(kNew1, kLineA) + "," + Map(kNew2, kLineB) + "]", R"(["NEGATIVE_CONTRACT_DELTA"])"},
      {"SUPPLEMENT_ONLY", QuoteDocument(10, {{std::string(kNew1), "999999997", 10}}),
       "[" + Map(kNew1, kLineA) + "]", "[]"},
      {"SUPPLEMENT_ONLY", QuoteDocument(10, {{std::string(kNew1), "999999997.000001", 10}}),
       "[" + Map(kNew1, kLineA) + "]", R"(["AGGREGATE_QUANTITY_LIMIT"])"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.mappings);
    // A fresh case per row, because a preview may add the original segment to the case it is
    // given.
    Value c = PricedCase();
    base::Result<Value> p = SegmentPreview(c, k.document, SegmentInput(k.kind, k.mappings));
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ(Reasons(*p), k.reasons);
  }
  // These inputs give an error instead of a preview with reasons: an unknown kind, a target that
  // is not a UUID, two source lines mapped to one case line, and a source line absent from the
  // document.
  struct Refused {
    std::string kind;
    std::string mappings;
  } const kRefused[] = {
      {"OTHER", "[]"},
      {"SUPPLEMENT_ONLY", "[" + Map(kNew1, "x") + "]"},
      {"SUPPLEMENT_ONLY", "[" + Map(kNew1, kLineA) + "," + Map(kNew2, kLineA) + "]"},
      {"SUPPLEMENT_ONLY", "[" + Map(kLineC, kLineA) + "]"},  // not a line of the document
  };
  for (const Refused& k : kRefused) {
    SCOPED_TRACE(k.mappings);
    Value c = PricedCase();
    base::Result<Value> p = SegmentPreview(c, two, SegmentInput(k.kind, k.mappings));
    ASSERT_FALSE(p);
    EXPECT_TRUE(base::Is(p.error(), ErrInvalid));
  }
}

TEST(SegmentPreview, AdoptionGrowsAndAddsLines) {
  constexpr std::string_view kNew1 = "eeeeeeee-0000-4000-8000-00000000000e";
  constexpr std::string_view kNew2 = "ffffffff-0000-4000-8000-00000000000f";
  // The first line extends case line A by 1.5 m; the second becomes a new line C in a unit the
  // case has not used. The totals add up to 300, so the budgets are 100 and 200.
  const std::string doc =
      QuoteDocument(300, {{std::string(kNew1), "1.5", 100}, {std::string(kNew2), "1", 200, "box"}});
  Value c = PricedCase();
  const Value input =
      SegmentInput("SUPPLEMENT_ONLY", "[" + Map(kNew1, kLineA) + "," + Map(kNew2, kLineC) + "]");
  base::Result<Value> preview = SegmentPreview(c, doc, input);
  ASSERT_TRUE(preview);
  ASSERT_EQ(Reasons(*preview), "[]");
  Value payload = input;
  payload.Set("previewHash", Value::String("stale"));
  const base::Time now = base::Time::FromUnixSeconds(1'800'000'000);
  // The hash is compared before anything is adopted, so a payload from an outdated preview gives a
  // conflict and the case keeps its two lines.
  EXPECT_TRUE(base::Is(AddContractSegment(c, now, kPricingActor, payload, doc), ErrConflict));
  EXPECT_EQ(c.Find("lines")->elements().size(), 2u);
  payload.Set("previewHash", *preview->Find("previewHash"));
  ASSERT_FALSE(AddContractSegment(c, now, kPricingActor, payload, doc));
  EXPECT_EQ(*c.Find("revision")->Int64(), 5);

  const auto lines = c.Find("lines")->elements();
  ASSERT_EQ(lines.size(), 3u);
  // 3 + 1.5 = 4.5. The line also takes its name from the supplement's document.
  EXPECT_EQ(lines[0].Find("contractQuantity")->string_value(), "4.5");
  EXPECT_EQ(lines[0].Find("name")->string_value(), "Item e");
  // A stored revision of 0 counts as 1: the old state enters the history as revision 1 and the
  // grown line becomes 2.
  EXPECT_EQ(*lines[0].Find("revision")->Int64(), 2);
  EXPECT_EQ(base::json::Write(*lines[0].Find("history")),
            R"([{"revision":1,"name":"Wall","unit":"m","quantity":"3"}])");
  EXPECT_EQ(lines[2].Find("id")->string_value(), kLineC);
  EXPECT_EQ(*lines[2].Find("revision")->Int64(), 1);
  const auto segments = c.Find("contractSegments")->elements();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[1].Find("createdBy")->string_value(), kPricingActor.ToString());
  EXPECT_EQ(segments[1].Find("name")->string_value(), " Extra ");

  // A record against revision 1 of line A still counts while its unit is the same; 3 does not.
  EXPECT_TRUE(AcceptsItemRevision(c, kLineA, 1));
  EXPECT_TRUE(AcceptsItemRevision(c, kLineA, 2));
  EXPECT_FALSE(AcceptsItemRevision(c, kLineA, 3));
  EXPECT_FALSE(AcceptsItemRevision(c, kLineA, std::nullopt));
  EXPECT_FALSE(AcceptsItemRevision(c, "nope", 1));

  // Adopting the same version again is blocked, and so is the adoption itself.
  base::Result<Value> again = SegmentPreview(c, doc, input);
  ASSERT_TRUE(again);
  EXPECT_EQ(Reasons(*again), R"(["SOURCE_ALREADY_ADOPTED"])");
  // Uses the hash of the new preview, so the hash check passes and the refusal comes from the
  // blocking reason: ErrInvalid rather than ErrConflict.
  payload.Set("previewHash", *again->Find("previewHash"));
  EXPECT_TRUE(base::Is(AddContractSegment(c, now, kPricingActor, payload, doc), ErrInvalid));

  // Pricing fills the original segment's line first, then the supplement.
  Value priced = c;
  priced.Set("reports", *base::json::Parse("[" + Report("R1", "a", 1, "4") + "]"));
  // Line A now has 3 m in the original segment and 1.5 m in the supplement. Of the 4 m, 3 fill the
  // original and 1 goes on to the supplement, where 100 × 1 / 1.5 = 66.67 rounds to 67.
  const Value four = Allocations(R"([{"reportId":"R1","reportRevision":1,"quantity":"4"}])");
  base::Result<Value> p = Pricing(priced, "", four.elements());
  ASSERT_TRUE(p);
  const auto valuations = p->Find("segments")->elements();
  ASSERT_EQ(valuations.size(), 2u);
  EXPECT_EQ(valuations[0].Find("segmentId")->string_value(), kVersion.ToString());
  EXPECT_EQ(valuations[0].Find("currentQuantity")->string_value(), "3");
  EXPECT_EQ(valuations[1].Find("segmentId")->string_value(), kSupplement.ToString());
  EXPECT_EQ(valuations[1].Find("currentQuantity")->string_value(), "1");
  EXPECT_EQ(*valuations[1].Find("suggestedAmount")->Int64(), 67);  // 100 × 1 / 1.5
}

}  // namespace
}  // namespace executionbilling::ledger
