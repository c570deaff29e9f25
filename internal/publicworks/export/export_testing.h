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

inline Decimal D(std::string_view text) {
  auto d = base::decimal::Parse(text);
  EXPECT_TRUE(d) << text;
  return d.value_or(Decimal());
}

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

inline ProjectionNode Line(const LineSpec& s, std::string_view parent = "") {
  auto line = std::make_shared<workbookexport::ProjectionLine>();
  line->ItemNumber = s.number;
  line->FullItemNumber = parent.empty() ? s.number : std::string(parent) + "." + s.number;
  line->ID = "line-" + line->FullItemNumber;
  line->Code = s.code;
  line->Name = s.name;
  line->Unit = s.unit;
  line->Quantity = D(s.quantity);
  line->AdoptedUnitPrice = D(s.price);
  line->BudgetLineTotal = s.budget_total;
  line->FinalLineTotal = s.final_total != 0 ? s.final_total : s.budget_total;
  line->PriceLineTotal = line->FinalLineTotal;
  line->UnitPriceAnalysisID = s.analysis_id;
  ProjectionNode node;
  node.ID = line->ID;
  node.NodeType = "LINE";
  node.Name = s.name;
  node.Note = s.note;
  node.ItemNumber = line->ItemNumber;
  node.FullItemNumber = line->FullItemNumber;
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
  node.ItemNumber = number;
  node.FullItemNumber = number;
  for (const LineSpec& l : lines) {
    node.Children.push_back(Line(l, number));
    node.Children.back().Depth = 1;
  }
  return node;
}

inline workbookexport::ProjectionQuoteLevelAdjustment Adjustment(std::string kind, std::string name,
                                                                 std::int64_t amount) {
  return {.Kind = std::move(kind), .ID = "adj-" + name, .Name = name, .Amount = amount};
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

// The texts of a projected row, from column A on.
inline std::vector<std::string> Texts(const ProjectedRow& row) {
  std::vector<std::string> out;
  for (const ProjectedCell& c : row) out.push_back(c.text);
  return out;
}

}  // namespace publicworks::exports::testing
