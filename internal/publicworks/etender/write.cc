/*
 * Writes a Budget as the XML of a submitted tender sheet. WriteSubmitXML first puts the grand
 * total into Chinese numerals, which also validates it, so a bad total fails before any XML is
 * made. writeSheet then emits the root, the tender information, the detail list and the grand
 * total in that order, with outPayItems recursing through the pay items. The language marks and
 * the nesting limit match what ReadBudgetXML accepts. The budget's analyses and resources are not
 * written.
 */
#include <array>
#include <string>
#include <string_view>

#include "base/xml/writer.h"
#include "internal/publicworks/etender/etender.h"
#include "platform/pcces/pcces.h"

namespace publicworks::etender {
namespace {

const base::Error errAmount = base::Sentinel("grand total must be a whole number of NT dollars");

// The root and the detail list take two levels and a pay item's own elements one more, so this
// is the deepest pay item (counted from 1 at the top) that ReadBudgetXML reads back.
constexpr int kMaxPayItemLevel = kMaxNesting - 3;

// Sixteen digits make four groups of four, one for each entry of kGroupUnits; a longer total would
// index past that array.
constexpr std::size_t kMaxTotalDigits = 16;
// Indexed by the digit. The empty entry for zero is not reached, since chineseAmount handles zeros
// itself.
constexpr std::array<std::string_view, 10> kNumerals = {"",   "壹", "貳", "參", "肆",
                                                        "伍", "陸", "柒", "捌", "玖"};
constexpr std::array<std::string_view, 4> kPositionUnits = {"仟", "佰", "拾", ""};
// Counted from the right: the last group has no unit.
constexpr std::array<std::string_view, 4> kGroupUnits = {"", "萬", "億", "兆"};

// The total in Chinese financial numerals. Zeros inside the number are spoken once, as "零", and
// only between two written digits; zeros at the end of a group of four never are.
base::Result<std::string> chineseAmount(std::string_view total) {
  // Leading zeros count towards the length here, although they are dropped further down.
  if (total.empty() || total.size() > kMaxTotalDigits) return base::Fail(errAmount);
  for (char c : total) {
    if (c < '0' || c > '9') return base::Fail(errAmount);
  }
  const std::size_t first = total.find_first_not_of('0');
  if (first == std::string_view::npos) return std::string("新台幣零元整");
  // Pads on the left to whole groups of four: six digits need (4 - 2) % 4 = 2 zeros, and eight
  // need (4 - 0) % 4 = 0.
  std::string digits((4 - (total.size() - first) % 4) % 4, '0');
  digits += total.substr(first);
  const std::size_t groups = digits.size() / 4;
  std::string words;
  bool pending_zero = false;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::string_view group = std::string_view(digits).substr(4 * g, 4);
    if (group == "0000") {
      // The group writes no unit, but it can still cause a "零": 100000005 splits into 0001, 0000
      // and 0005 and gives 壹億零伍.
      if (!words.empty()) pending_zero = true;
      continue;
    }
    for (std::size_t pos = 0; pos < 4; ++pos) {
      const int digit = group[pos] - '0';
      if (digit == 0) {
        // Padding zeros come before any word is written, so they are never spoken.
        if (!words.empty()) pending_zero = true;
        continue;
      }
      if (pending_zero) words += "零";
      words += kNumerals[digit];
      words += kPositionUnits[pos];
      pending_zero = false;
    }
    words += kGroupUnits[groups - 1 - g];
    // Forgets zeros that ended this group. In 100005 the groups are 0010 and 0005: the last zero
    // of 0010 is dropped here, and the zeros of 0005 set the flag again, giving 壹拾萬零伍.
    pending_zero = false;
  }
  return "新台幣" + words + "元整";
}

void Element(base::xml::Writer& w, std::string_view name, std::string_view text) {
  w.Start(name);
  w.Text(text);
  w.End();
}

void LocalizedElement(base::xml::Writer& w, std::string_view name, std::string_view text) {
  w.Start(name);
  w.Attribute("language", "zh-TW");
  w.Text(text);
  w.End();
}

void OptionalElement(base::xml::Writer& w, std::string_view name, std::string_view text) {
  if (!text.empty()) Element(w, name, text);
}

void OptionalAttribute(base::xml::Writer& w, std::string_view name, std::string_view value) {
  if (!value.empty()) w.Attribute(name, value);
}

// One pay item and the items below it, prices included. Recursion is bounded by level.
base::Error outPayItems(base::xml::Writer& w, const PayItem& item, int level) {
  // Checked before anything of this item is written. A level L item has its own elements at depth
  // L + 3, so the deepest allowed level puts them exactly at kMaxNesting.
  if (level > kMaxPayItemLevel) return base::Error("pay items nested too deeply to be read back");
  w.Start("PayItem");
  // Written even when empty, unlike the optional attributes after it.
  w.Attribute("itemKey", item.Key);
  OptionalAttribute(w, "itemNo", item.ItemNo);
  OptionalAttribute(w, "refItemCode", item.RefItemCode);
  OptionalAttribute(w, "itemKind", item.Kind);
  LocalizedElement(w, "Description", item.Description);
  LocalizedElement(w, "Unit", item.Unit);
  Element(w, "Quantity", item.Quantity);
  OptionalElement(w, "Price", item.Price);
  OptionalElement(w, "Amount", item.Amount);
  OptionalElement(w, "Remark", item.Remark);
  for (const PayItem& child : item.Children) {
    // An error leaves the open elements unclosed; writeSheet then drops the writer without calling
    // Finish.
    if (base::Error err = outPayItems(w, child, level + 1)) return err;
  }
  w.End();
  return {};
}

base::Result<std::string> writeSheet(std::string_view document_type, std::string_view total,
                                     std::string_view words, const Budget& budget) {
  base::xml::Writer w;
  w.Start("ETenderSheet");
  w.Attribute("xmlns", platform::pcces::kETenderNamespace);
  w.Attribute("applicationName", kOwnApplicationName);
  w.Attribute("signatureSealStamp", "");
  w.Attribute("procurementType", "constructionWork");
  w.Attribute("documentType", document_type);

  w.Start("TenderInformation");
  w.Attribute("contractNo", budget.ContractNo);
  LocalizedElement(w, "ProcuringEntity", budget.ProcuringEntity);
  LocalizedElement(w, "ContractTitle", budget.Title);
  Element(w, "ContractLocation", budget.Location);
  w.End();

  w.Start("DetailList");
  w.Attribute("quantityDisplayDecimal", "4");
  w.Attribute("unitPriceDisplayDecimal", "2");
  w.Attribute("itemAmountDisplayDecimal", "0");
  for (const PayItem& item : budget.Items) {
    if (base::Error err = outPayItems(w, item, 1)) return base::Fail(err);
  }
  w.End();

  w.Start("GrandTotalInformation");
  w.Start("TotalAmount");
  w.Attribute("currency", "TWD");
  w.Text(total);
  w.End();
  Element(w, "TotalAmountChinese", words);
  w.End();

  w.End();
  return w.Finish();
}

}  // namespace

base::Result<std::string> WriteSubmitXML(const Budget& budget) {
  auto words = chineseAmount(budget.TotalAmount);
  if (!words) return base::Fail(words.error());
  // The total goes out as the caller gave it, leading zeros included, beside the words made from
  // it.
  return writeSheet("submit", budget.TotalAmount, *words, budget);
}

}  // namespace publicworks::etender
