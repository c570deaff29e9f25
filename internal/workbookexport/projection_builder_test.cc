/*
 * Checks how a calculated quote document becomes an export projection, and which inputs the two
 * builders refuse. Calculated patches a fixture and runs the calculation engine, SourceOf derives
 * item numbers and metadata from the resulting document, and BuildProjection takes both.
 * BuildFormalProjection gets the same data as stored evidence, packed by EvidenceOf. The refusal
 * tests are tables: a fresh copy of valid input is altered by one row and must then give one
 * specific error. The other tests compare projected fields with values worked out by hand, and the
 * last one checks the JSON text of a readiness result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/document/documenttest.h"
#include "internal/workbookexport/workbookexport.h"

namespace workbookexport {
namespace {

using varnestras::documenttest::Fixture;
using varnestras::documenttest::Patch;
using varnestras::documenttest::Patched;
using varnestras::numbering::Number;

// These ids have to match the ones in two_lines.json, since tests look up numbers and compare rows
// by them. Line A is a root node, and line B is the child of the group.
constexpr const char* kLineA = "00000000-0000-4000-8000-000000000011";
constexpr const char* kLineB = "00000000-0000-4000-8000-000000000012";
constexpr const char* kGroup = "00000000-0000-4000-8000-000000000001";
// The analysis ids come into the document only through the text that Analysis writes.
constexpr const char* kAnalysisE1 = "00000000-0000-4000-8000-0000000000e1";
constexpr const char* kAnalysisE2 = "00000000-0000-4000-8000-0000000000e2";
// Path of line B in the fixture document: first child of the second root node. It is a std::string
// so that tests can append member names with +.
const std::string kB = "/nodes/1/children/0";
// A fixed instant, so that the projected generation time can be compared exactly.
const base::Time kGeneratedAt = base::Time::FromUnixSeconds(1'740'809'109);

// Turns plain text into a JSON string for use as a patch value, which is raw JSON. Nothing is
// escaped, so the argument must not hold quotes, backslashes or control characters.
std::string Q(std::string_view s) { return "\"" + std::string(s) + "\""; }

// The two-line fixture (100 and 2 × 100, 10 % off both), changed by patches and calculated.
varnestras::document::Result Calculated(const std::vector<Patch>& patches = {}) {
  auto r = varnestras::calculation::Calculate(Patched(Fixture("two_lines.json"), patches));
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // EXPECT_TRUE records a failure but carries on, so the missing value must be caught here before
  // it is dereferenced. An ASSERT cannot be used, because it needs a function that returns void.
  if (!r) return {};
  // Field errors come inside a successful return and so need their own check. The first one is
  // printed to show which patch the engine objected to.
  EXPECT_TRUE(r->FieldErrors.empty())
      << r->FieldErrors.size() << " field errors, first "
      << (r->FieldErrors.empty() ? ""
                                 : r->FieldErrors[0].Path + " " + r->FieldErrors[0].Code + " " +
                                       r->FieldErrors[0].Message);
  return r->Result;
}

// Builds metadata that agrees with the given state: a draft gets revision 1 and version 0, any
// other state gets revision 0 and version 1. The item numbers come from the same document, so a
// test that passes another document to the builder must mean to.
BuildSource SourceOf(const std::string& document, std::string state = "DRAFT") {
  auto numbers = DeriveItemNumbers(document);
  EXPECT_TRUE(numbers.has_value()) << numbers.error().Message();
  BuildSource s;
  s.QuoteID = "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f";
  s.State = std::move(state);
  s.Revision = s.State == "DRAFT" ? 1 : 0;
  s.Version = s.State == "DRAFT" ? 0 : 1;
  s.GeneratedAt = kGeneratedAt;
  // If the numbers could not be derived, the failure is already recorded above and an empty list
  // keeps the test running.
  s.ResolvedItemNumbers = numbers.value_or(std::vector<Number>{});
  return s;
}

// Packs a calculation result as the stored evidence of a formal version. The initialiser is
// positional, so its order must follow the member order of FormalProjectionEvidence, and the three
// totals must stay net, tax, gross.
FormalProjectionEvidence EvidenceOf(const varnestras::document::Result& r) {
  return {
      r.Document, r.ResultDocument, r.CalculationVersion, {r.NetTotal, r.TaxTotal, r.GrossTotal}};
}

// Gives a default error when the projection was built, so a refusal check can pass the outcome
// straight to base::Is and print its message without testing for a value first.
base::Error ErrorOf(const base::Result<VarnestraExportProjection>& p) {
  return p ? base::Error() : p.error();
}

// The same JSON written otherwise: members in reverse order, indented.
void Reverse(base::json::Value& v) {
  if (v.is_object()) {
    std::reverse(v.members().begin(), v.members().end());
    for (auto& m : v.members()) Reverse(m.value);
  } else if (v.is_array()) {
    // Elements are visited but keep their places, because array order carries meaning: rows follow
    // the lines of the document.
    for (auto& e : v.elements()) Reverse(e);
  }
}
std::string Rewritten(const std::string& text) {
  // Raises the parser's size limit to 64 << 20 = 67,108,864 bytes for this call.
  auto v = base::json::Parse(text, {.max_bytes = 64 << 20});
  // Text that no builder can parse, so a failed rewrite shows up as a refused projection in a row
  // that expects success.
  if (!v) return "not json";
  Reverse(*v);
  return base::json::Write(*v, {.indent = true});
}

// Draft and formal sources have mirrored rules: revision 1 with version 0 is accepted for a draft,
// revision 0 with version 1 for a formal source. The document and result stay valid throughout, so
// a refusal can only come from the metadata or from the choice of builder.
TEST(BuildProjection, RefusesInconsistentSourceMetadata) {
  const varnestras::document::Result r = Calculated();
  struct Case {
    std::string name;
    bool formal_builder;
    std::string state;
    std::int64_t revision, version;
    // The defaults describe a source with an id and a time that is expected to be refused, so a
    // refusal row needs to spell out only what it changes.
    std::string quote_id = "q";
    bool generated = true;
    bool ok = false;
  };
  const Case kCases[] = {
      {"draft", false, "DRAFT", 1, 0, "q", true, true},
      {"draft at revision 0", false, "DRAFT", 0, 0},
      {"draft with a version", false, "DRAFT", 1, 1},
      {"formal", true, "FORMAL", 0, 1, "q", true, true},
      {"formal with a revision", true, "FORMAL", 1, 1},
      {"formal at version 0", true, "FORMAL", 0, 0},
      {"empty quote id", false, "DRAFT", 1, 0, ""},
      {"no generation time", false, "DRAFT", 1, 0, "q", false},
      {"draft source given to the formal builder", true, "DRAFT", 1, 0},
      {"formal source given to the draft builder", false, "FORMAL", 0, 1},
      {"state in lower case", false, "draft", 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildSource s = SourceOf(r.Document);
    // The state is set directly and not through SourceOf, which would pick a matching revision and
    // version and hide the mismatch under test.
    s.State = c.state;
    s.Revision = c.revision;
    s.Version = c.version;
    s.QuoteID = c.quote_id;
    // A default time stands for a generation time that was not set.
    if (!c.generated) s.GeneratedAt = base::Time{};
    const auto p =
        c.formal_builder ? BuildFormalProjection(s, EvidenceOf(r)) : BuildProjection(s, r);
    if (c.ok) {
      EXPECT_TRUE(p.has_value()) << p.error().Message();
    } else {
      EXPECT_TRUE(base::Is(ErrorOf(p), ErrInvalidSourceMetadata)) << ErrorOf(p).Message();
    }
  }
}

// A draft result is accepted only if calculating its document again gives the same result.
// Comparison is by JSON value, so member order, indentation and 100.0 for 100 make no difference,
// while a changed amount, an additional member or a total that is off by one does.
TEST(BuildProjection, AcceptsOnlyAResultThatCalculatesToItself) {
  const varnestras::document::Result base = Calculated();
  // The first result row's line total, which is 100 in the fixture: one row below rewrites it as
  // 100.0 and passes, another sets 101 and fails.
  const std::string rows0 = "/rows/0/priceLineTotal";
  struct Case {
    std::string name;
    std::function<void(varnestras::document::Result&)> change;
    bool ok;
  };
  const Case kCases[] = {
      {"as calculated", [](auto&) {}, true},
      {"document with members reordered and indented",
       [](auto& r) { r.Document = Rewritten(r.Document); }, true},
      {"result document with members reordered and indented",
       [](auto& r) { r.ResultDocument = Rewritten(r.ResultDocument); }, true},
      {"an amount written as 100.0",
       [&](auto& r) {
         r.ResultDocument = Patched(r.ResultDocument, {{rows0, "100.0"}});
       },
       true},
      {"an amount one dollar off",
       [&](auto& r) {
         r.ResultDocument = Patched(r.ResultDocument, {{rows0, "101"}});
       },
       false},
      {"a line total the engine does not reproduce",
       [](auto& r) {
         // Here the document is altered and the result document is not. The change is still found,
         // because 91 is not what the engine computes for this line.
         r.Document = Patched(r.Document, {{"/nodes/0/finalLineTotal", "91"}});
       },
       false},
      {"a member the engine does not write",
       [](auto& r) {
         // Even a null member counts as a difference here. The formal builder accepts an unknown
         // member in the same place.
         r.ResultDocument = Patched(r.ResultDocument, {{"/extra", "null"}});
       },
       false},
      {"net total off", [](auto& r) { r.NetTotal += 1; }, false},
      {"tax total off", [](auto& r) { r.TaxTotal += 1; }, false},
      {"gross total off", [](auto& r) { r.GrossTotal -= 1; }, false},
      {"no result document", [](auto& r) { r.ResultDocument.clear(); }, false},
      {"an invalid document",
       [](auto& r) {
         r.Document = Patched(r.Document, {{"/schemaVersion", "\"v0\""}});
       },
       false},
      {"a result document that is not JSON", [](auto& r) { r.ResultDocument = "{"; }, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so one change cannot leak into the next row.
    varnestras::document::Result r = base;
    c.change(r);
    // The numbers come from the unchanged document, because some rows make the document invalid
    // and deriving numbers from it could fail before the builder is reached.
    const auto p = BuildProjection(SourceOf(base.Document), r);
    if (c.ok) {
      EXPECT_TRUE(p.has_value()) << p.error().Message();
    } else {
      EXPECT_TRUE(base::Is(ErrorOf(p), ErrUncalculatedResult)) << ErrorOf(p).Message();
    }
  }
}

// A formal version is checked for agreement among its stored parts: the document, the result
// document, the calculation version and the totals. One changed part is enough for a refusal, even
// if it is well formed by itself.
TEST(BuildFormalProjection, RefusesEvidenceThatDisagrees) {
  const varnestras::document::Result saved = Calculated();
  struct Case {
    std::string name;
    std::function<void(FormalProjectionEvidence&)> change;
    bool ok;
  };
  const Case kCases[] = {
      {"as saved", [](auto&) {}, true},
      {"result document with members it does not read",
       [](auto& e) {
         // Passes here although the draft builder refuses it: stored evidence may hold members
         // that the projection does not read.
         e.ResultDocument = Patched(e.ResultDocument, {{"/extra", "[1]"}});
       },
       true},
      {"calculation row says varnestra-v2", [](auto& e) { e.CalculationVersion = "varnestra-v2"; },
       false},
      {"result rows in another order",
       [](auto& e) {
         auto v = base::json::Parse(e.ResultDocument);
         // A reference into v, so reversing it changes the parsed document that is written out
         // below. With two rows the reversal swaps them, and they no longer follow the order of
         // the document's lines.
         auto& rows = v->Find("rows")->elements();
         std::reverse(rows.begin(), rows.end());
         e.ResultDocument = base::json::Write(*v);
       },
       false},
      {"stored gross total one dollar more", [](auto& e) { e.Totals.GrossTotal += 1; }, false},
      {"result document says varnestra-v2",
       [](auto& e) {
         // Only the result document changes, and the separate CalculationVersion keeps its value.
         // An earlier row does the opposite, so both places are shown to be checked.
         e.ResultDocument =
             Patched(e.ResultDocument, {{"/calculationVersion", "\"varnestra-v2\""}});
       },
       false},
      {"result net total one dollar more",
       [&](auto& e) {
         // The fixture's net total is 270, so the result document says 271 while the stored totals
         // still say 270.
         e.ResultDocument =
             Patched(e.ResultDocument, {{"/totals/netTotal", std::to_string(saved.NetTotal + 1)}});
       },
       false},
      {"result manual adjustment in another mode",
       [](auto& e) {
         // The fixture document has mode NONE, so the result now describes an adjustment that the
         // document does not make.
         e.ResultDocument =
             Patched(e.ResultDocument, {{"/manualAdjustment", R"({"mode":"ROW_PRICE_OVERRIDE"})"}});
       },
       false},
      {"result names an installment remainder carrier",
       [](auto& e) {
         e.ResultDocument =
             Patched(e.ResultDocument, {{"/installmentRemainderCarrierId", Q(kLineA)}});
       },
       false},
      {"result discount with another total",
       [](auto& e) {
         // Ten percent off 100 and 200 is -30, so -31 is one dollar away from the discount in the
         // document.
         e.ResultDocument = Patched(e.ResultDocument, {{"/discounts/0/totalAdjustment", "-31"}});
       },
       false},
      {"result without installments where the document has none",
       [](auto& e) {
         // An empty patch value takes the member out. A missing list is refused even where the
         // document has no installments, so absence is not read as an empty list.
         e.ResultDocument = Patched(e.ResultDocument, {{"/installments", ""}});
       },
       false},
      {"result row without its allocations list",
       [](auto& e) {
         e.ResultDocument = Patched(e.ResultDocument, {{"/rows/0/discountAllocations", ""}});
       },
       false},
      {"result tax with another rate",
       [](auto& e) {
         e.ResultDocument = Patched(e.ResultDocument, {{"/tax/rate", "\"0.050\""}});
       },
       false},
      {"empty document", [](auto& e) { e.Document.clear(); }, false},
      {"document not valid",
       [](auto& e) {
         // The quantity stays a JSON string but is no longer a number, so the text parses and the
         // document itself is what fails.
         e.Document = Patched(e.Document, {{"/nodes/0/quantity", "\"x\""}});
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FormalProjectionEvidence e = EvidenceOf(saved);
    c.change(e);
    // Uses the saved document for the numbers, since rows below may have emptied or broken the one
    // in the evidence.
    const auto p = BuildFormalProjection(SourceOf(saved.Document, "FORMAL"), e);
    if (c.ok) {
      EXPECT_TRUE(p.has_value()) << p.error().Message();
    } else {
      EXPECT_TRUE(base::Is(ErrorOf(p), ErrInvalidFormalEvidence)) << ErrorOf(p).Message();
    }
  }
}

// The resolved numbers must fit the node tree exactly: one entry per node, at that node's depth,
// with a fragment and a full text of its own, and no entry for an unknown id. The result is left
// unaltered, so the numbers are the only possible cause of a refusal.
TEST(BuildProjection, RefusesNumbersThatDoNotMatchTheTree) {
  const varnestras::document::Result r = Calculated();
  // Returns a reference into the list so that a row can edit the entry in place. The id must be
  // present, because the iterator is dereferenced without a check against end().
  const auto find = [](std::vector<Number>& numbers, std::string_view id) -> Number& {
    return *std::find_if(numbers.begin(), numbers.end(),
                         [&](const Number& n) { return n.ID == id; });
  };
  struct Case {
    std::string name;
    std::function<void(std::vector<Number>&)> change;
    bool ok;
  };
  const Case kCases[] = {
      {"as derived", [](auto&) {}, true},
      {"a line without a number",
       [&](auto& n) { std::erase_if(n, [](const Number& x) { return x.ID == kLineB; }); }, false},
      {"a number at another depth", [&](auto& n) { find(n, kLineB).Depth = 0; }, false},
      {"two numbers with one full text",
       [&](auto& n) { find(n, kLineA).Full = find(n, kGroup).Full; }, false},
      {"a number naming no node",
       [](auto& n) {
         // The text 9 is not used by another entry, so the unknown id is the only thing wrong. The
         // row for an id numbered twice uses it for the same reason.
         n.push_back({"x", 0, "9", "9"});
       },
       false},
      {"a number without a fragment", [&](auto& n) { find(n, kLineA).Fragment.clear(); }, false},
      {"one id numbered twice",
       [](auto& n) {
         n.push_back({kLineA, 0, "9", "9"});
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BuildSource s = SourceOf(r.Document);
    c.change(s.ResolvedItemNumbers);
    const auto p = BuildProjection(s, r);
    if (c.ok) {
      EXPECT_TRUE(p.has_value()) << p.error().Message();
    } else {
      EXPECT_TRUE(base::Is(ErrorOf(p), ErrResolvedItemNumbers)) << ErrorOf(p).Message();
    }
  }
}

// Checks the shape of the tree, the numbers at three depths, the flat list of lines and the
// header, totals and discount that come with them.
TEST(BuildProjection, ProjectsTheTreeDepthFirst) {
  // Line B moves into a group inside the group, at depth 2.
  const std::string inner = R"({"nodeType":"GROUP","id":"00000000-0000-4000-8000-000000000002",)"
                            R"("name":"Inner","note":"n","children":[]})";
  std::string doc = Patched(Fixture("two_lines.json"), {});
  // Line B has to be copied before the patches run, because the second patch puts the inner group
  // in its place.
  const std::string line_b = varnestras::documenttest::At(doc, kB);
  // The order of the patches matters. The first adds a numbering level for depth 2, the next
  // replaces line B with the inner group, and the third puts line B back as that group's child.
  // Only then does the path below children/0 lead to line B, so that its quantity and price can be
  // changed.
  const varnestras::document::Result r =
      Calculated({{"/itemNumbering/levels/-", R"({"style":"ARABIC","separator":"."})"},
                  {kB, inner},
                  {kB + "/children/-", line_b},
                  {kB + "/children/0/quantity", "\"12.3450\""},
                  {kB + "/children/0/basePriceSnapshot/normalizedNetUnitPrice", "\"100.0000\""}});
  const auto p = BuildProjection(SourceOf(r.Document), r);
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  // These sizes are asserted because the references below index into the vectors, and a wrong size
  // would read out of bounds.
  ASSERT_EQ(p->Tree.size(), 2u);
  ASSERT_EQ(p->Tree[1].Children.size(), 1u);
  ASSERT_EQ(p->Tree[1].Children[0].Children.size(), 1u);
  const ProjectionNode& group = p->Tree[1].Children[0];
  const ProjectionNode& deep = group.Children[0];
  EXPECT_EQ(group.NodeType, "GROUP");
  EXPECT_EQ(group.Name, "Inner");
  EXPECT_EQ(group.Note, "n");
  EXPECT_EQ(group.Depth, 1);
  // Each depth adds its own fragment: 2 for the outer group, a for this one, and 1 for the line
  // inside it, giving 2.a.1.
  EXPECT_EQ(group.FullItemNumber, "2.a");
  // A group has no line data, so the pointer is null and must be tested before use.
  EXPECT_EQ(group.Line, nullptr);
  EXPECT_EQ(deep.Depth, 2);
  EXPECT_EQ(deep.ItemNumber, "1");
  EXPECT_EQ(deep.FullItemNumber, "2.a.1");
  EXPECT_EQ(deep.Name, "Tiles");

  ASSERT_EQ(p->Lines.size(), 2u);
  EXPECT_EQ(p->Lines[0]->ID, kLineA);
  // A line without a code is projected with an empty string.
  EXPECT_EQ(p->Lines[0]->Code, "");
  EXPECT_EQ(p->Lines[1]->ID, kLineB);
  // Compares addresses: the tree node and the flat list refer to the same line object, not to two
  // equal copies.
  EXPECT_EQ(deep.Line, p->Lines[1]);
  EXPECT_EQ(p->Lines[1]->FullItemNumber, "2.a.1");
  EXPECT_EQ(p->Lines[1]->Code, "FL-1");
  EXPECT_EQ(p->Lines[1]->Unit, "m2");
  // The quantity was given as 12.3450. The scale of 4 is kept, while String() drops the trailing
  // zero.
  EXPECT_EQ(p->Lines[1]->Quantity.Scale(), 4);
  EXPECT_EQ(p->Lines[1]->Quantity.String(), "12.345");
  EXPECT_EQ(p->Lines[1]->AdoptedUnitPrice.ToFixed(4), "100.0000");
  // 12.345 × 100 = 1234.5, which is rounded up to whole dollars as 1235.
  EXPECT_EQ(p->Lines[1]->PriceLineTotal, 1235);

  EXPECT_EQ(p->Source.QuoteID, "6f2b8c1e-3d4a-4b5c-9e8f-0a1b2c3d4e5f");
  EXPECT_EQ(p->Source.State, "DRAFT");
  EXPECT_EQ(p->Source.GeneratedAt, kGeneratedAt);
  EXPECT_EQ(p->Header.ProjectName, "Office fit-out");
  // The angle brackets and the ampersand arrive as they are, so the projection itself does no
  // markup escaping.
  EXPECT_EQ(p->Header.Customer.Name, "Acme <Taipei> & Co");
  EXPECT_FALSE(p->Header.ValidUntil.has_value());
  EXPECT_EQ(p->Totals, (ProjectionTotals{r.NetTotal, r.TaxTotal, r.GrossTotal}));
  ASSERT_EQ(p->Discounts.size(), 1u);
  EXPECT_EQ(p->Discounts[0].Percentage, base::decimal::Decimal(10, 0));
  EXPECT_EQ(p->Discounts[0].EligibleRowIDs, (std::vector<std::string>{kLineA, kLineB}));
  EXPECT_EQ(p->Discounts[0].Name, "Loyalty");
  // 100 for line A plus 1235 for line B. Ten percent off leaves 1201.5, shown as 1202, so the
  // adjustment is 1202 - 1335 = -133.
  EXPECT_EQ(p->Discounts[0].EligibleAmountBefore, 1335);
  EXPECT_EQ(p->Discounts[0].EligibleAmountAfter, 1202);
  EXPECT_EQ(p->Discounts[0].TotalAdjustment, -133);
  // No row carries a remainder, which is projected as an empty id.
  EXPECT_EQ(p->Discounts[0].RemainderCarrierRowID, "");
  EXPECT_EQ(p->ManualAdjustment.Mode, "NONE");
}

// Gives each listed member a value that no other row uses, so two swapped fields would fail here
// even though both are plain strings.
TEST(BuildProjection, CopiesEveryHeaderMemberToItsOwnField) {
  using H = ProjectionHeader;
  struct Case {
    std::string member;  // below /header
    std::string value;
    std::function<std::string(const H&)> field;
  };
  // For validUntil, which is optional, the word absent stands in for a missing value and makes the
  // comparison fail instead of throwing.
  const Case kCases[] = {
      {"quoteDate", "2026-08-04", [](const H& h) { return h.QuoteDate; }},
      {"validUntil", "2026-09-30", [](const H& h) { return h.ValidUntil.value_or("absent"); }},
      {"pricePresentationBasis", "TAX_INCLUSIVE",
       [](const H& h) { return h.PricePresentationBasis; }},
      {"projectName", "Lobby", [](const H& h) { return h.ProjectName; }},
      {"paymentTerms", "30 days", [](const H& h) { return h.PaymentTerms; }},
      {"deliveryOrWorkTerms", "On site", [](const H& h) { return h.DeliveryOrWorkTerms; }},
      {"varnestraContext", "Second phase", [](const H& h) { return h.VarnestraContext; }},
      {"externalNote", "For the client", [](const H& h) { return h.ExternalNote; }},
      {"internalNote", "For us", [](const H& h) { return h.InternalNote; }},
      {"customer/customerType", "ENTERPRISE", [](const H& h) { return h.Customer.CustomerType; }},
      {"customer/name", "Acme", [](const H& h) { return h.Customer.Name; }},
      {"customer/taxId", "87654321", [](const H& h) { return h.Customer.TaxID; }},
      {"customer/address", "Taichung", [](const H& h) { return h.Customer.Address; }},
      {"customer/contactName", "Ms Lin", [](const H& h) { return h.Customer.ContactName; }},
      {"customer/phone", "02-2345-6789", [](const H& h) { return h.Customer.Phone; }},
      {"customer/email", "lin@example.com", [](const H& h) { return h.Customer.Email; }},
  };
  // The patches go into one calculation together, because the mix-up being looked for can only
  // show when the fields are filled at the same time.
  std::vector<Patch> patches;
  for (const Case& c : kCases) patches.push_back({"/header/" + c.member, Q(c.value)});
  const varnestras::document::Result r = Calculated(patches);
  const auto p = BuildProjection(SourceOf(r.Document), r);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.member);
    EXPECT_EQ(c.field(p->Header), c.value);
  }
}

// An analysis of one material row; with linked, also a row priced by that analysis and a
// labour row.
std::string Analysis(std::string_view id, std::string_view row_prefix,
                     std::string_view linked = "") {
  // row_prefix must be a single hex digit, since it and the row digit complete the last twelve
  // places of a row id. It must also differ between analyses; the prefix e would give a row the
  // same id as kAnalysisE1. The leading comma joins these rows to the material row, and an empty
  // linked leaves valid JSON with one row.
  const std::string link =
      linked.empty()
          ? ""
          : R"(,{"id":"00000000-0000-4000-8000-0000000000)" + std::string(row_prefix) +
                R"(2","rowKind":"WORK_ITEM","name":"sub","unit":"m2","quantity":"1",)"
                R"("priceSource":"LINKED_ANALYSIS","unitPrice":"0","linkedAnalysisId":")" +
                std::string(linked) +
                R"(","amount":"0"},)"
                R"({"id":"00000000-0000-4000-8000-0000000000)" +
                std::string(row_prefix) +
                R"(3","rowKind":"WORK_ITEM","name":"labour","unit":"h","quantity":"1",)"
                R"("priceSource":"DIRECT","unitPrice":"114.9167","amount":"0"})";
  // Amounts, category totals and prices are written as 0, so other values in the projection come
  // from the calculation.
  return R"({"id":")" + std::string(id) + R"(","analysisNo":"A-)" + std::string(row_prefix) +
         R"(","name":"Paint","outputUnit":"m2","outputQuantity":"1","rows":[)"
         R"({"id":"00000000-0000-4000-8000-0000000000)" +
         std::string(row_prefix) +
         R"(1","category":"MATERIAL","name":"paint",)"
         R"("unit":"l","quantity":"0.333333","priceSource":"DIRECT","unitPrice":"10","amount":"0"})" +
         link +
         R"(],)"
         R"("categoryTotals":{"labor":"0","material":"0","equipment":"0","miscellaneous":"0"},)"
         R"("calculatedUnitPrice":"0","adoptedUnitPrice":"0","adjustmentReason":"site access"})";
}

// Both lines use the first analysis, and only a row of that analysis uses the second. This
// separates a link from a line, which supplies the source item, from a link between analyses,
// which does not.
TEST(BuildProjection, LinksEachAnalysisToItsFirstLine) {
  const varnestras::document::Result r =
      Calculated({{"/unitPriceAnalyses", "[" + Analysis(kAnalysisE1, "f", kAnalysisE2) + "," +
                                             Analysis(kAnalysisE2, "d") + "]"},
                  {"/nodes/0/unitPriceAnalysisId", Q(kAnalysisE1)},
                  {kB + "/unitPriceAnalysisId", Q(kAnalysisE1)}});
  const auto p = BuildProjection(SourceOf(r.Document), r);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  ASSERT_EQ(p->UnitPriceAnalyses.size(), 2u);
  const ProjectionUnitPriceAnalysis& shared = p->UnitPriceAnalyses[0];
  EXPECT_EQ(shared.ID, kAnalysisE1);
  // Line B points to this analysis as well, but line A comes first in the tree, so its number,
  // name, unit and quantity are taken.
  EXPECT_EQ(shared.SourceItemNumber, "1");
  EXPECT_EQ(shared.SourceItemName, "Wall paint");
  EXPECT_EQ(shared.SourceItemUnit, "m2");
  EXPECT_EQ(shared.SourceItemQuantity, base::decimal::Decimal(1, 0));
  // 0.333333 × 10 = 3.33333, which is 3.3333 at four places.
  EXPECT_EQ(shared.CategoryTotals.Material.ToFixed(4), "3.3333");
  // The text from Analysis says 0. The projected 100 equals the unit price of the lines that use
  // the analysis.
  EXPECT_EQ(shared.AdoptedUnitPrice.ToFixed(4), "100.0000");
  ASSERT_EQ(shared.Rows.size(), 3u);
  EXPECT_EQ(shared.Rows[0].Quantity.ToFixed(6), "0.333333");
  EXPECT_EQ(shared.Rows[0].LinkedAnalysisID, "");
  EXPECT_EQ(shared.Rows[1].LinkedAnalysisID, kAnalysisE2);
  EXPECT_EQ(shared.Rows[1].RowKind, "WORK_ITEM");
  EXPECT_EQ(shared.Rows[0].Category, "MATERIAL");
  EXPECT_EQ(shared.AnalysisNo, "A-f");
  EXPECT_EQ(shared.Name, "Paint");
  EXPECT_EQ(shared.OutputUnit, "m2");
  EXPECT_EQ(shared.AdjustmentReason, "site access");
  EXPECT_EQ(shared.Rows[0].ID, "00000000-0000-4000-8000-0000000000f1");
  EXPECT_EQ(shared.Rows[0].Name, "paint");
  EXPECT_EQ(shared.Rows[0].Unit, "l");
  EXPECT_EQ(shared.Rows[0].UnitPrice, base::decimal::Decimal(10, 0));
  EXPECT_EQ(shared.Rows[0].Amount.ToFixed(4), "3.3333");
  EXPECT_EQ(shared.Rows[1].PriceSource, "LINKED_ANALYSIS");
  // Line B keeps its own link, although the analysis names line A as its source.
  EXPECT_EQ(p->Lines[1]->UnitPriceAnalysisID, kAnalysisE1);

  // No line refers to this analysis, so its source item is left blank with a zero quantity, and
  // the analysis is still projected.
  const ProjectionUnitPriceAnalysis& unused = p->UnitPriceAnalyses[1];
  EXPECT_EQ(unused.SourceItemNumber, "");
  EXPECT_EQ(unused.SourceItemName, "");
  EXPECT_EQ(unused.SourceItemUnit, "");
  EXPECT_TRUE(unused.SourceItemQuantity.IsZero());

  // The labour row alone gives 1 × 114.9167. The linked row adds nothing, and the paint is counted
  // under material.
  EXPECT_EQ(shared.WorkItemTotal.ToFixed(4), "114.9167");

  // A version stored before analyses carried a work item total projects it as zero.
  FormalProjectionEvidence e = EvidenceOf(r);
  e.Document = Patched(e.Document, {{"/unitPriceAnalyses/0/workItemTotal", ""}});
  // The numbers are derived from the patched document. The zero, where the calculation gave
  // 114.9167, shows that the formal builder projects what is stored and does not fill it in again.
  const auto formal = BuildFormalProjection(SourceOf(e.Document, "FORMAL"), e);
  ASSERT_TRUE(formal.has_value()) << formal.error().Message();
  EXPECT_TRUE(formal->UnitPriceAnalyses[0].WorkItemTotal.IsZero());
}

// Budget line totals leave out quote-level adjustments, which are listed separately, so the two
// together must give the net total: 100 + 200 - 30 = 270 for the plain discount.
TEST(BuildProjection, QuoteLevelAdjustmentsAndBudgetLinesAddUpToTheNetTotal) {
  const std::string kOverride =
      R"({"originalTaxBasis":"TAX_EXCLUSIVE","originalUnitPrice":"80","normalizedNetUnitPrice":"80"})";
  const std::string kProportional = R"({"mode":"LOCKED_TOTAL_PROPORTIONAL","eligibleRowIds":[)" +
                                    Q(kLineA) + "," + Q(kLineB) +
                                    R"(],"remainderCarrierRowId":null})";
  struct Adjustment {
    std::string kind;
    std::int64_t amount;
  };
  struct Case {
    std::string name;
    std::vector<Patch> patches;
    // Compared by position, so the discount must come before the adjustment for a locked total.
    std::vector<Adjustment> adjustments;
    std::vector<std::int64_t> budget;  // per line
    std::int64_t net;
    std::string price_a = "100";  // line A's adopted unit price
  };
  // An override gives 80 + 200 - 20 = 260. With the total locked at 250, the discounted 270 needs
  // another -20, and both lock modes show it as one adjustment while the lines stay at 100 and
  // 200.
  const std::vector<Case> kCases = {
      {"discount", {}, {{"DISCOUNT", -30}}, {100, 200}, 270},
      // Line A's own price replaces its discounted one, so only B's allocation is a row.
      {"row price override",
       {{"/manualAdjustment/mode", Q("ROW_PRICE_OVERRIDE")},
        {"/nodes/0/manualRowOverride", kOverride}},
       {{"DISCOUNT", -20}},
       {80, 200},
       260,
       "80"},
      {"locked header total",
       {{"/manualAdjustment", R"({"mode":"LOCKED_TOTAL_HEADER","headerAdjustment":0})"},
        {"/tax/lockedAmount", "250"}},
       {{"DISCOUNT", -30}, {"LOCKED_TOTAL_HEADER", -20}},
       {100, 200},
       250},
      {"locked proportional total",
       {{"/manualAdjustment", kProportional}, {"/tax/lockedAmount", "250"}},
       {{"DISCOUNT", -30}, {"LOCKED_TOTAL_PROPORTIONAL", -20}},
       {100, 200},
       250},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const varnestras::document::Result r = Calculated(c.patches);
    const auto p = BuildProjection(SourceOf(r.Document), r);
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    // Sizes are asserted before indexing. A failed ASSERT leaves the whole test, so later cases do
    // not run.
    ASSERT_EQ(p->QuoteLevelAdjustments.size(), c.adjustments.size());
    std::int64_t sum = 0;
    for (std::size_t i = 0; i < c.adjustments.size(); ++i) {
      const ProjectionQuoteLevelAdjustment& a = p->QuoteLevelAdjustments[i];
      EXPECT_EQ(a.Kind, c.adjustments[i].kind);
      EXPECT_EQ(a.Amount, c.adjustments[i].amount);
      // Only a discount has a name to show; the adjustments for a locked total have an empty one.
      EXPECT_EQ(a.Name, a.Kind == "DISCOUNT" ? "Loyalty" : "");
      sum += a.Amount;
    }
    ASSERT_EQ(p->Lines.size(), c.budget.size());
    for (std::size_t i = 0; i < c.budget.size(); ++i) {
      EXPECT_EQ(p->Lines[i]->BudgetLineTotal, c.budget[i]) << "line " << i;
      sum += p->Lines[i]->BudgetLineTotal;
    }
    EXPECT_EQ(p->Totals.NetTotal, c.net);
    // Holds the parts against the total itself, apart from the expected numbers in the table.
    EXPECT_EQ(sum, p->Totals.NetTotal);
    EXPECT_EQ(p->Lines[0]->AdoptedUnitPrice.String(), c.price_a);
  }
}

// The text is compared exactly, so member order, spacing and unescaped sheet names are part of
// what is checked.
TEST(ReadinessResultJson, WritesNullIssuesAndLeavesOutEmptyParts) {
  // Issues is left unset, which is written as null and not as an empty list.
  ReadinessResult ready{.Ready = true, .Sheets = {"預算總表", "預算詳細表"}};
  // The empty cell and the empty row must survive in the output as "" and [], so that rows and
  // columns keep their positions.
  ready.Preview = ReadinessPreview{
      .RowLimit = 20, .Sheets = {{.Name = "預算總表", .TotalRows = 2, .Rows = {{"a", ""}, {}}}}};
  // An empty sheet list is still written as [], but the unset preview is left out altogether. The
  // second issue has an empty field, and that member is dropped from its object.
  ReadinessResult blocked{
      .Ready = false,
      .Sheets = {},
      .Issues = std::vector<ReadinessIssue>{{"PCCES_CODE_MISSING", "/nodes/0"}, {"EMPTY", ""}}};
  struct Case {
    std::string name;
    ReadinessResult result;
    std::string want;
  };
  const Case kCases[] = {
      {"ready with a preview", ready,
       R"({"ready":true,"sheets":["預算總表","預算詳細表"],"issues":null,"preview":{"rowLimit":20,)"
       R"("sheets":[{"name":"預算總表","totalRows":2,"rows":[["a",""],[]],"truncated":false}]}})"},
      {"issues without a preview", blocked,
       R"({"ready":false,"sheets":[],"issues":[{"code":"PCCES_CODE_MISSING","field":"/nodes/0"},)"
       R"({"code":"EMPTY"}]})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadinessResultJson(c.result), c.want);
  }
}

}  // namespace
}  // namespace workbookexport
