// Test support: export projections made by the tests themselves, node by node, with the few
// fields the public-works exports read.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/decimal/decimal.h"
#include "internal/publicworks/export/export.h"

namespace publicworks::exports::testing {

// Builds quote projections in memory from small specs whose defaults let a test spell out just the
// fields it cares about. A LineSpec becomes a tree node through Line, Group hangs such nodes under
// a heading, and component rows are added to analyses by the test itself. Quote then holds the
// finished lists, and its Projection presents them as one ExportProjection. Amounts and totals are
// taken as given, not worked out from quantity and price, so a spec must keep them consistent
// itself, or may make them disagree on purpose.
inline Decimal D(std::string_view text) {
  auto d = base::decimal::Parse(text);
  // A malformed number marks the test as failed and shows its text, then the run goes on with a
  // default Decimal. The fatal ASSERT form can't stand here, since it needs a function returning
  // void.
  EXPECT_TRUE(d) << text;
  return d.value_or(Decimal());
}

// Callers fill this with designated initializers, which must follow the declaration order, so
// reordering the fields breaks them.
struct LineSpec {
  std::string number;  // the item number within the parent; the full number is derived
  std::string name;
  std::string unit = "式";
  std::string quantity = "1";
  std::string price = "0";
  std::int64_t budget_total = 0;
  std::int64_t final_total = 0;  // the budget total when 0
  std::string code = "";
  std::string note = "";
  std::string analysis_id = "";
};

// A line priced at 12.5 × 80 = 1000 of which a discount took 100: its budget total is 1000, its
// final total 900.
inline LineSpec DiscountedScaffolding() {
  return {.number = "1",
          .name = "施工架",
          .unit = "M2",
          .quantity = "12.50",
          .price = "80",
          .budget_total = 1000,
          .final_total = 900,
          .code = "0231-1"};
}

inline ProjectionNode Line(const LineSpec& s, std::string_view parent = "") {
  auto line = std::make_shared<workbookexport::ProjectionLine>();
  line->ItemNumber = s.number;
  // A line "1" under parent "壹" gets the full number "壹.1" and the ID "line-壹.1"; without a parent
  // it stays "1". IDs are therefore distinct only as long as the full numbers are.
  line->FullItemNumber = parent.empty() ? s.number : std::string(parent) + "." + s.number;
  line->ID = "line-" + line->FullItemNumber;
  line->Code = s.code;
  line->Name = s.name;
  line->Unit = s.unit;
  line->Quantity = D(s.quantity);
  line->AdoptedUnitPrice = D(s.price);
  line->BudgetLineTotal = s.budget_total;
  // Since 0 stands for "not given", a line with a budget total but a final total of 0 can't be
  // expressed through the spec.
  line->FinalLineTotal = s.final_total != 0 ? s.final_total : s.budget_total;
  // The price total follows the final total, so the discounted scaffolding line carries 900 here,
  // not 1000.
  line->PriceLineTotal = line->FinalLineTotal;
  line->UnitPriceAnalysisID = s.analysis_id;
  ProjectionNode node;
  node.ID = line->ID;
  node.NodeType = "LINE";
  node.Name = s.name;
  // The note goes on the node alone; the line gets no copy.
  node.Note = s.note;
  node.ItemNumber = line->ItemNumber;
  node.FullItemNumber = line->FullItemNumber;
  // This comes last because the move empties the pointer that the assignments above read through.
  node.Line = std::move(line);
  return node;
}

// A group whose children's full item numbers hang below number.
inline ProjectionNode Group(std::string number, std::string name,
                            const std::vector<LineSpec>& lines = {}) {
  ProjectionNode node;
  node.ID = "group-" + number;
  node.NodeType = "GROUP";
  node.Name = std::move(name);
  // The number is copied, not moved, because each child below still needs it as its parent prefix.
  node.ItemNumber = number;
  node.FullItemNumber = number;
  for (const LineSpec& l : lines) {
    node.Children.push_back(Line(l, number));
    // Line leaves the depth alone, so it is set here, and 1 holds only for a group at the top of
    // the tree. Nesting a group deeper would need new depths and new full numbers for its
    // children.
    node.Children.back().Depth = 1;
  }
  return node;
}

inline workbookexport::ProjectionQuoteLevelAdjustment Adjustment(std::string kind, std::string name,
                                                                 std::int64_t amount) {
  // The ID comes from the name, so two adjustments of the same name in one quote would share an
  // ID.
  return {.Kind = std::move(kind), .ID = "adj-" + name, .Name = name, .Amount = amount};
}

// The defaults agree with each other, 0.5 × 2000 = 1000. A test that changes the quantity or the
// price must give the matching amount too.
struct ComponentSpec {
  std::string name;
  std::string code = "";
  std::string note = "";
  std::string unit = "工";
  std::string quantity = "0.5";
  std::string price = "2000";
  std::string amount = "1000";
};

inline ProjectionUnitPriceAnalysisRow Component(const ComponentSpec& s) {
  ProjectionUnitPriceAnalysisRow r;
  r.ID = "row-" + s.name;
  r.RowKind = "RESOURCE";
  r.PriceSource = "DIRECT";
  r.Name = s.name;
  r.Code = s.code;
  r.Note = s.note;
  r.Unit = s.unit;
  r.Quantity = D(s.quantity);
  r.UnitPrice = D(s.price);
  r.Amount = D(s.amount);
  return r;
}

// A component that takes another analysis (by its ID) at its own quantity and price.
inline ProjectionUnitPriceAnalysisRow LinkedComponent(const ComponentSpec& s,
                                                      std::string target_id) {
  // Starts as a directly priced row, then overwrites the kind and the price source; the spec's
  // quantity, price and amount stay.
  ProjectionUnitPriceAnalysisRow r = Component(s);
  r.RowKind = "WORK_ITEM";
  r.PriceSource = "LINKED_ANALYSIS";
  r.LinkedAnalysisID = std::move(target_id);
  return r;
}

struct AnalysisSpec {
  std::string id, no, name;
  std::string unit = "M3";
  std::string price = "1250.50";
  // The full item number of the first line using it; its source item then is that line's.
  std::string used_by = "";
};

inline ProjectionUnitPriceAnalysis Analysis(const AnalysisSpec& s) {
  ProjectionUnitPriceAnalysis a;
  a.ID = s.id;
  a.AnalysisNo = s.no;
  a.Name = s.name;
  a.OutputUnit = s.unit;
  // The output quantity is fixed at one, so the spec's price is the price of a single output unit.
  a.OutputQuantity = D("1.000");
  a.AdoptedUnitPrice = D(s.price);
  // The source name and unit are the analysis's own, not looked up from the line, so the spec has
  // to repeat what the line says. With no user the source fields keep their defaults.
  if (!s.used_by.empty()) {
    a.SourceItemNumber = s.used_by;
    a.SourceItemName = s.name;
    a.SourceItemUnit = s.unit;
  }
  return a;
}

// All six parameters are strings, so swapped arguments still compile; the order is code, name,
// unit, quantity, price, amount.
inline workbookexport::ResourceStatistic Statistic(std::string code, std::string name,
                                                   std::string unit, std::string quantity,
                                                   std::string price, std::string amount) {
  workbookexport::ResourceStatistic s;
  s.Code = std::move(code);
  s.Name = std::move(name);
  s.Unit = std::move(unit);
  s.RowKind = "RESOURCE";
  s.Category = "LABOR";
  s.Quantity = D(quantity);
  s.UnitPrice = D(price);
  s.Amount = D(amount);
  // The whole amount counts as labor, whatever the resource is.
  s.Labor = s.Amount;
  return s;
}

// The lists an ExportProjection points into, kept together so that they outlive it.
struct Quote {
  std::vector<ProjectionNode> tree;
  std::vector<ProjectionUnitPriceAnalysis> analyses;
  std::vector<workbookexport::ResourceStatistic> statistics;
  std::vector<workbookexport::ProjectionQuoteLevelAdjustment> adjustments;
  workbookexport::ProjectionTotals totals;
  std::string authority;

  ExportProjection Projection() const {
    // Call this on a named Quote: the result of LinkedQuote().Projection() would outlive the lists
    // it points into. Growing a list afterwards can move its elements, so finish the quote first.
    return ExportProjection{.ProjectName = "道路改善工程",
                            .EngineeringNumber = "P-113-07",
                            .AccountingSubject = "公共工程",
                            .Location = "花蓮縣",
                            .AuthorityName = authority,
                            .Totals = totals,
                            .Tree = tree,
                            .Analyses = analyses,
                            .ResourceStatistics = statistics,
                            .QuoteAdjustments = adjustments};
  }
};

// A plain quote (no adjustments, lines priced at quantity × price) whose first line's analysis
// takes the second line's analysis as a component.
inline Quote LinkedQuote() {
  Quote q;
  q.tree.push_back(Group("壹", "結構工程",
                         {{.number = "1",
                           .name = "混凝土",
                           .unit = "M3",
                           .quantity = "2",
                           .price = "1250.5",
                           .budget_total = 2501,
                           .code = "03310",
                           .analysis_id = "a-1"},
                          {.number = "2",
                           .name = "模板",
                           .unit = "M2",
                           .quantity = "10",
                           .price = "250.5",
                           .budget_total = 2505,
                           .code = "03110",
                           .analysis_id = "a-2"}}));
  // The components add up to the adopted price: 0.5 × 2000 = 1000 of labor plus 1 × 250.5 of
  // formwork is 1250.5.
  ProjectionUnitPriceAnalysis concrete = Analysis(
      {.id = "a-1", .no = "A-001", .name = "混凝土", .price = "1250.5", .used_by = "壹.1"});
  concrete.Rows.push_back(Component({.name = "技術工", .code = "L001"}));
  concrete.Rows.push_back(LinkedComponent({.name = "模板",
                                           .code = "*同A-002",
                                           .unit = "M2",
                                           .quantity = "1",
                                           .price = "250.5",
                                           .amount = "250.5"},
                                          "a-2"));
  ProjectionUnitPriceAnalysis formwork = Analysis({.id = "a-2",
                                                   .no = "A-002",
                                                   .name = "模板",
                                                   .unit = "M2",
                                                   .price = "250.5",
                                                   .used_by = "壹.2"});
  formwork.Rows.push_back(Component({.name = "模板材料",
                                     .code = "M001",
                                     .unit = "M2",
                                     .quantity = "1",
                                     .price = "250.5",
                                     .amount = "250.5"}));
  q.analyses = {concrete, formwork};
  // The quantities are summed through the link. Labor is 2 M3 × 0.5 = 1, at 2000. Formwork
  // material is 2 × 1 through the concrete plus 10 from its own line, so 12 × 250.5 = 3006.
  q.statistics = {Statistic("L001", "技術工", "工", "1", "2000", "2000"),
                  Statistic("M001", "模板材料", "M2", "12", "250.5", "3006")};
  // The net total matches both the lines, 2501 + 2505, and the statistics, 2000 + 3006; with the
  // tax, 5006 + 250 = 5256. Changing a line means reworking all of these.
  q.totals = {.NetTotal = 5006, .TaxTotal = 250, .GrossTotal = 5256};
  q.authority = "交通部公路局";
  return q;
}

// The texts of a projected row, from column A on.
inline std::vector<std::string> Texts(const ProjectedRow& row) {
  std::vector<std::string> out;
  for (const ProjectedCell& c : row) out.push_back(c.text);
  return out;
}

}  // namespace publicworks::exports::testing
