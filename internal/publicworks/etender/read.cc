/*
 * Turns the XML text of a tender sheet into a Budget, or fails with ErrNotBudget, adding the
 * reason when parsing or structure is at fault. One loop pulls events from the XML reader and
 * hands them to Take, which keeps a stack of the open elements. The frame on top decides what a
 * child element means: a section, an item to append to the Budget under construction, a value to
 * collect, or something to ignore. Text gathers in one buffer and reaches its field when the
 * element closes. The document type and the presence of a detail list are checked once the events
 * run out.
 */
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unicode/unicode.h"
#include "base/xml/reader.h"
#include "internal/publicworks/etender/etender.h"

namespace publicworks::etender {
namespace {

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// What an open element stands for. Whatever the vocabulary does not name is kIgnored, and so is
// everything inside it: a pay item inside an unknown element is no pay item.
enum class Scope {
  kIgnored,
  kRoot,
  kTender,
  kDetailList,
  kAnalysisList,
  kResourceList,
  kGrandTotal,
  kPayItem,
  kWorkItem,
  kText,  // an element whose own text is a value
};

// The language rule: among the elements of one name under one parent, the first marked "zh-TW"
// gives the value and the others are ignored.
struct Chosen {
  bool description = false;
  bool unit = false;
};

struct Frame {
  // With this default an empty Frame means an ignored element, which is what the methods below
  // return for a name they do not know.
  Scope scope = Scope::kIgnored;
  // Points into a list held by budget_. It is set only for kPayItem, as work is only for
  // kWorkItem.
  PayItem* pay = nullptr;
  WorkItem* work = nullptr;
  std::string* target = nullptr;  // kText
  Chosen chosen{};                // kPayItem, kWorkItem
};

std::string Trimmed(std::string_view s) { return std::string(base::unicode::TrimSpace(s)); }

// The value of the last attribute with this local name, whatever its namespace.
std::string_view AttributeOf(const base::xml::Reader& reader, std::string_view name) {
  // Stays empty when the attribute is absent, so callers see a missing attribute and an empty one
  // alike.
  std::string_view value;
  for (const base::xml::Attribute& a : reader.attributes()) {
    if (a.local_name == name) value = a.value;
  }
  return value;
}

bool IsZhTW(const base::xml::Reader& reader) { return AttributeOf(reader, "language") == "zh-TW"; }

class BudgetReader {
 public:
  // Good for one call per BudgetReader: the result is moved out, and the flags and the item count
  // are not reset.
  base::Result<Budget> Read(std::string_view content) {
    if (content.size() >= kUtf8Bom.size() && content.starts_with(kUtf8Bom)) {
      content.remove_prefix(kUtf8Bom.size());
    }
    auto opened =
        base::xml::Reader::Open(content, {.max_depth = kMaxNesting, .max_elements = kMaxElements});
    if (!opened) return NotBudget(opened.error());
    base::xml::Reader& reader = *opened;
    for (;;) {
      auto more = reader.Next();
      if (!more) return NotBudget(more.error());
      if (!*more) break;
      if (base::Error err = Take(reader)) return NotBudget(err);
    }
    // Compared as written, because Start does not trim this attribute: "submit " with a trailing
    // space is refused.
    if (budget_.DocumentType != "budget" && budget_.DocumentType != "request" &&
        budget_.DocumentType != "submit") {
      return base::Fail(ErrNotBudget);
    }
    // An empty DetailList is enough. Without one directly under the root the sheet is refused,
    // whatever else was read.
    if (!detail_list_seen_) return base::Fail(ErrNotBudget);
    return std::move(budget_);
  }

 private:
  static base::Result<Budget> NotBudget(const base::Error& parser) {
    return base::Fail(
        base::WithMessage(ErrNotBudget, ErrNotBudget.Message() + ": " + parser.Message()));
  }

  base::Error Take(const base::xml::Reader& reader) {
    switch (reader.event()) {
      case base::xml::Event::kStart:
        return Start(reader);
      case base::xml::Event::kText:
        // Text may come in pieces, and text inside a child element is left out: for a Unit of "M",
        // then a child holding "x", then "2", the child has its own kIgnored frame on top, so the
        // buffer ends as "M2".
        if (!stack_.empty() && stack_.back().scope == Scope::kText) text_ += reader.text();
        return {};
      case base::xml::Event::kEnd:
        // The field is written only at the end tag, so a repeated Quantity or Price replaces the
        // earlier value, even with an empty one.
        if (stack_.back().scope == Scope::kText) *stack_.back().target = Trimmed(text_);
        // Start pushes a frame for ignored elements too, so an end tag pops the frame of its own
        // element.
        stack_.pop_back();
        return {};
    }
    return {};
  }

  base::Error Start(const base::xml::Reader& reader) {
    const std::string_view name = reader.local_name();
    // An empty stack means this is the root. Only its local name is checked, not its namespace.
    if (stack_.empty()) {
      if (name != "ETenderSheet") {
        return base::Error("root element " + std::string(name) + " is not ETenderSheet");
      }
      budget_.DocumentType = std::string(AttributeOf(reader, "documentType"));
      budget_.ApplicationName = Trimmed(AttributeOf(reader, "applicationName"));
      stack_.push_back({.scope = Scope::kRoot});
      return {};
    }
    // A reference and not a copy, because the language flags in the parent's frame are set through
    // it. It must not be used after the push_back below, which may move the frames.
    Frame& parent = stack_.back();
    Frame frame;
    switch (parent.scope) {
      case Scope::kRoot:
        frame = InRoot(reader, name);
        break;
      case Scope::kTender:
        frame = InTender(reader, name);
        break;
      case Scope::kDetailList:
        if (name == "PayItem") frame = NewPayItem(reader, budget_.Items.emplace_back());
        break;
      case Scope::kAnalysisList:
        if (name == "WorkItem") frame = NewWorkItem(reader, budget_.Analyses.emplace_back());
        break;
      case Scope::kResourceList:
        if (name == "WorkItem") frame = NewWorkItem(reader, budget_.Resources.emplace_back());
        break;
      case Scope::kGrandTotal:
        // Only the figure is read; the same total in Chinese numerals falls through as an ignored
        // element.
        if (name == "TotalAmount") frame = TextOf(&budget_.TotalAmount);
        break;
      case Scope::kPayItem:
        frame = InPayItem(reader, name, parent);
        break;
      case Scope::kWorkItem:
        frame = InWorkItem(reader, name, parent);
        break;
      case Scope::kText:
      case Scope::kIgnored:
        break;
    }
    // The count rises only for item frames, because && skips the increment for others. It covers
    // nested items and all three lists together: item number kMaxItems passes and the next one
    // fails.
    if ((frame.scope == Scope::kPayItem || frame.scope == Scope::kWorkItem) &&
        ++items_ > kMaxItems) {
      return base::Error("more than " + std::to_string(kMaxItems) + " pay and work items");
    }
    stack_.push_back(frame);
    return {};
  }

  Frame TextOf(std::string* target) {
    text_.clear();
    return {.scope = Scope::kText, .target = target};
  }

  // A value by the language rule: only the first zh-TW element of its name is read.
  Frame Localized(const base::xml::Reader& reader, bool& chosen, std::string* target) {
    // The flag is set at the start tag, so an empty zh-TW element still counts as the first and
    // blocks later ones. If none is marked, the field stays empty.
    if (chosen || !IsZhTW(reader)) return {};
    chosen = true;
    return TextOf(target);
  }

  Frame InRoot(const base::xml::Reader& reader, std::string_view name) {
    if (name == "TenderInformation") {
      budget_.ContractNo = Trimmed(AttributeOf(reader, "contractNo"));
      return {.scope = Scope::kTender};
    }
    if (name == "DetailList") {
      detail_list_seen_ = true;
      return {.scope = Scope::kDetailList};
    }
    if (name == "CostBreakdownList") return {.scope = Scope::kAnalysisList};
    if (name == "ResourceList") return {.scope = Scope::kResourceList};
    if (name == "GrandTotalInformation") return {.scope = Scope::kGrandTotal};
    return {};
  }

  Frame InTender(const base::xml::Reader& reader, std::string_view name) {
    if (name == "ProcuringEntity") {
      return Localized(reader, procuring_entity_chosen_, &budget_.ProcuringEntity);
    }
    if (name == "ContractTitle") return Localized(reader, title_chosen_, &budget_.Title);
    if (name == "ContractLocation") return TextOf(&budget_.Location);
    return {};
  }

  static Frame NewPayItem(const base::xml::Reader& reader, PayItem& item) {
    item.Key = Trimmed(AttributeOf(reader, "itemKey"));
    item.ItemNo = Trimmed(AttributeOf(reader, "itemNo"));
    item.RefItemCode = Trimmed(AttributeOf(reader, "refItemCode"));
    item.Kind = Trimmed(AttributeOf(reader, "itemKind"));
    return {.scope = Scope::kPayItem, .pay = &item};
  }

  static Frame NewWorkItem(const base::xml::Reader& reader, WorkItem& item) {
    item.Code = Trimmed(AttributeOf(reader, "itemCode"));
    item.RefItemNo = Trimmed(AttributeOf(reader, "refItemNo"));
    item.Kind = Trimmed(AttributeOf(reader, "itemKind"));
    item.OutputQuantity = Trimmed(AttributeOf(reader, "analysisOutputQuantity"));
    return {.scope = Scope::kWorkItem, .work = &item};
  }

  // The value elements that pay items and work items share.
  struct ItemTexts {
    std::string& description;
    std::string& unit;
    std::string& quantity;
    std::string& remark;
  };
  Frame SharedText(const base::xml::Reader& reader, std::string_view name, Chosen& chosen,
                   const ItemTexts& texts) {
    if (name == "Description") return Localized(reader, chosen.description, &texts.description);
    if (name == "Unit") return Localized(reader, chosen.unit, &texts.unit);
    if (name == "Quantity") return TextOf(&texts.quantity);
    if (name == "Remark") return TextOf(&texts.remark);
    return {};
  }

  // The parent frame stays where it is while its children are read, and its item too: only the
  // innermost open item's list grows.
  Frame InPayItem(const base::xml::Reader& reader, std::string_view name, Frame& parent) {
    PayItem& item = *parent.pay;
    if (name == "PayItem") return NewPayItem(reader, item.Children.emplace_back());
    if (name == "Price") return TextOf(&item.Price);
    if (name == "Amount") return TextOf(&item.Amount);
    // The flags come from this item's own frame, so a child's Description does not use up its
    // parent's.
    return SharedText(reader, name, parent.chosen,
                      {item.Description, item.Unit, item.Quantity, item.Remark});
  }

  Frame InWorkItem(const base::xml::Reader& reader, std::string_view name, Frame& parent) {
    WorkItem& item = *parent.work;
    if (name == "WorkItem") return NewWorkItem(reader, item.Components.emplace_back());
    return SharedText(reader, name, parent.chosen,
                      {item.Description, item.Unit, item.Quantity, item.Remark});
  }

  Budget budget_;
  std::vector<Frame> stack_;  // one frame per open element, so nesting needs no recursion
  std::string text_;          // the text of the open kText element (it holds no value element)
  std::int64_t items_ = 0;
  bool detail_list_seen_ = false;
  // Kept here and not in a frame, so the first zh-TW title holds even if TenderInformation occurs
  // twice; contractNo, by contrast, is taken from the last.
  bool title_chosen_ = false;
  bool procuring_entity_chosen_ = false;
};

}  // namespace

base::Result<Budget> ReadBudgetXML(std::string_view content) {
  return BudgetReader().Read(content);
}

}  // namespace publicworks::etender
