// Test support: a budget document around some content, and a budget in one comparable text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/publicworks/etender/etender.h"

namespace publicworks::etender::testing_etender {

// An ETenderSheet of this document type around content.
inline std::string Sheet(std::string_view document_type, std::string_view content) {
  // Neither argument is escaped. content is taken as ready markup, and document_type must hold no
  // double quote. No applicationName is written, so a test that needs one builds its own root
  // element.
  return "<ETenderSheet documentType=\"" + std::string(document_type) + "\">" +
         std::string(content) + "</ETenderSheet>";
}

// Appends to out, so the recursive calls for Children extend one string. Empty fields keep their
// bars: an item with only Key 3 and ItemNo 1 reads 3(1||||||||), and its children would follow in
// braces.
inline void DescribeItems(std::string& out, const std::vector<PayItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const PayItem& p = items[i];
    if (i > 0) out += " ";
    out += p.Key + "(" + p.ItemNo + "|" + p.RefItemCode + "|" + p.Kind + "|" + p.Description + "|" +
           p.Unit + "|" + p.Quantity + "|" + p.Price + "|" + p.Amount + "|" + p.Remark + ")";
    if (!p.Children.empty()) {
      out += "{";
      DescribeItems(out, p.Children);
      out += "}";
    }
  }
}

// Same form for work items, with Code in front of the parentheses, seven fields inside them and
// Components in the braces.
inline void DescribeItems(std::string& out, const std::vector<WorkItem>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    const WorkItem& w = items[i];
    if (i > 0) out += " ";
    out += w.Code + "(" + w.RefItemNo + "|" + w.Kind + "|" + w.Description + "|" + w.Unit + "|" +
           w.Quantity + "|" + w.OutputQuantity + "|" + w.Remark + ")";
    if (!w.Components.empty()) {
      out += "{";
      DescribeItems(out, w.Components);
      out += "}";
    }
  }
}

// The labels of the three lists are written even when a list is empty, so the text has four lines
// for any budget whose values hold no line break.
inline std::string Describe(const Budget& b) {
  std::string out = "type=" + b.DocumentType + " app=" + b.ApplicationName + " no=" + b.ContractNo +
                    " title=" + b.Title + " entity=" + b.ProcuringEntity +
                    " location=" + b.Location + " total=" + b.TotalAmount + "\nitems: ";
  DescribeItems(out, b.Items);
  out += "\nanalyses: ";
  DescribeItems(out, b.Analyses);
  out += "\nresources: ";
  DescribeItems(out, b.Resources);
  return out;
}

}  // namespace publicworks::etender::testing_etender
