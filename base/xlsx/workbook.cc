/*
 * Reads the sheets and cell texts of an xlsx workbook, a zip archive of XML parts. Open walks the
 * small parts once and keeps the archive, the sheet list and the shared strings in State;
 * worksheets stay unread until ReadRows walks one and hands its rows to a callback. WalkPart
 * drives each of these walks, passing XML events to a handler and naming the part in errors. Cells
 * refer to shared strings by position, so that table must be complete before rows are read.
 */
#include "base/xlsx/workbook.h"

#include <charconv>
#include <map>
#include <utility>

#include "base/fsutil/path.h"
#include "base/unicode/unicode.h"
#include "base/xml/reader.h"

namespace base::xlsx {
namespace {

using base::xml::Event;

// Package parts nest a handful of levels deep; their element count is bounded by their size.
constexpr base::xml::Limits kXmlLimits{.max_depth = 64, .max_elements = INT64_MAX};

// Compared with the end of a relationship's Type, so the namespace in front of it does not matter.
constexpr std::string_view kSharedStringsType = "/sharedStrings";

std::string_view TrimAscii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  // Some non-space character exists at this point, so the search from the end finds one too, at b
  // or later.
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// A part whole, decompressed within the archive's limits.
base::Result<std::string> ReadPart(const base::zip::Archive& archive, std::string_view name) {
  const std::int64_t index = archive.Find(name);
  if (index < 0) return base::Fail(std::string(name) + " is missing");
  return archive.ReadEntry(static_cast<std::uint64_t>(index), SIZE_MAX);
}

// Puts the part's name on an error, so that a failure deep in the XML tells which part it came
// from.
base::Error PartError(std::string_view part, const base::Error& err) {
  return base::Wrap(err, std::string(part));
}

// A relationship target of xl/workbook.xml as a part name.
std::string ResolveTarget(std::string_view target) {
  // A leading slash means the package root; other targets are relative to the folder of
  // workbook.xml. Both "/xl/worksheets/sheet1.xml" and "worksheets/sheet1.xml" become
  // "xl/worksheets/sheet1.xml".
  if (!target.empty() && target.front() == '/') return base::fsutil::CleanPath(target.substr(1));
  return base::fsutil::CleanPath("xl/" + std::string(target));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The UTF-16 code unit of an "_xHHHH_" at i, or -1.
int CodeUnitAt(std::string_view text, std::size_t i) {
  // The length test comes first, as the caller may pass an i at the very end of the text.
  // "_x000A_" fills the 7 characters and gives 10.
  if (i + 7 > text.size() || text[i] != '_' || text[i + 1] != 'x' || text[i + 6] != '_') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int digit = HexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Texts carry the characters XML cannot (most control characters) as "_xHHHH_", a UTF-16 code
// unit in hex, and a literal "_xHHHH_" with its underscore escaped as "_x005F_". A surrogate pair
// comes as two escapes; a lone surrogate, and U+0000 (which no text column of ours can store),
// read as U+FFFD.
std::string DecodeCodeUnitEscapes(std::string text) {
  if (text.find("_x") == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const int unit = CodeUnitAt(text, i);
    if (unit < 0) {
      // Not an escape: one byte is copied and the search goes on at the next, so an underscore
      // just before a real escape does no harm.
      out.push_back(text[i++]);
      continue;
    }
    // Skipping the whole escape keeps its result from being read again: "_x005F_x000A_" gives an
    // underscore, then "x000A_" is copied as it stands, and the text reads "_x000A_".
    i += 7;
    char32_t code_point = static_cast<char32_t>(unit);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = CodeUnitAt(text, i);
      // Only a low surrogate completes the pair: "_xD83D__xDE00_" gives 0x10000 + 0xF400 + 0x200 =
      // U+1F600. Otherwise i stays put, and whatever follows is decoded on its own in the next
      // round.
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code_point = 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                     (static_cast<char32_t>(low) - 0xDC00);
        i += 7;
      }
    }
    if (code_point == 0) code_point = base::unicode::kReplacementChar;
    base::unicode::AppendRune(out, code_point);
  }
  return out;
}

// Rich text runs hold the text; phonetic runs (rPh) are a reading aid, not part of it.
class TextCollector {
 public:
  // A t inside a phonetic run does not switch collecting on. Text from several runs is appended,
  // so the pieces join into one string.
  void Start(std::string_view name) {
    if (name == "rPh") ++phonetic_;
    if (name == "t" && phonetic_ == 0) in_text_ = true;
  }
  void End(std::string_view name) {
    if (name == "rPh" && phonetic_ > 0) --phonetic_;
    if (name == "t") in_text_ = false;
  }
  void Text(std::string_view text) {
    if (in_text_) text_.append(text);
  }
  // Hands over the text and resets the collector for the next item; callers also use it just to
  // clear leftovers. Escapes are decoded only here because one may be split between two text
  // events.
  std::string Take() {
    in_text_ = false;
    phonetic_ = 0;
    return DecodeCodeUnitEscapes(std::exchange(text_, {}));
  }

 private:
  std::string text_;
  bool in_text_ = false;
  int phonetic_ = 0;
};

}  // namespace

// Letters count from A = 1 with no zero digit, hence the minus one in both steps: 28 gives B, then
// 27 / 26 = 1 gives A in front, so "AB". A column out of range gives an empty name.
std::string ColumnName(int column) {
  if (column < 1 || column > kMaxColumns) return {};
  std::string out;
  while (column > 0) {
    const int digit = (column - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + digit));
    column = (column - 1) / 26;
  }
  return out;
}

std::string CellName(int column, int row) {
  if (row < 1 || row > kMaxRows) return {};
  std::string name = ColumnName(column);
  if (name.empty()) return {};
  return name + std::to_string(row);
}

base::Result<CellPosition> ParseCellName(std::string_view name) {
  std::size_t i = 0;
  long column = 0;
  // "AB12" gives 1 * 26 + 2 = 28. Stopping after three letters bounds the column at 18278; a
  // fourth letter then fails the digit test below.
  while (i < name.size() && name[i] >= 'A' && name[i] <= 'Z' && i < 3) {
    column = column * 26 + (name[i] - 'A' + 1);
    ++i;
  }
  // The row must start with 1 to 9, which refuses "A0", "A01" and the minus sign that from_chars
  // would accept.
  if (i == 0 || i == name.size() || name[i] < '1' || name[i] > '9' || column > kMaxColumns)
    return base::Fail("invalid cell name");
  int row = 0;
  const auto [end, ec] = std::from_chars(name.data() + i, name.data() + name.size(), row);
  // The end test refuses trailing characters, and ec reports a row too large for an int.
  if (ec != std::errc() || end != name.data() + name.size() || row > kMaxRows)
    return base::Fail("invalid cell name");
  return CellPosition{static_cast<int>(column), row};
}

// The archive is kept because rows are decompressed on demand. The position in sheets is the index
// that ReadRows takes.
struct Workbook::State {
  base::zip::Archive archive;
  std::vector<SheetInfo> sheets;
  std::vector<std::string> shared_strings;
};

Workbook::Workbook(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
// The destructor and moves are defined here, where State is complete, because unique_ptr needs the
// full type to delete it.
Workbook::~Workbook() = default;
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;

// The reference points into State, so it lasts only as long as that does; a moved-from workbook
// has no state and must not be asked.
const std::vector<SheetInfo>& Workbook::Sheets() const noexcept { return state_->sheets; }

namespace {

using base::xml::FindAttribute;

// Calls on(reader) for every event of a part; an error of on stops the walk and is returned.
template <typename On>
base::Error WalkPart(const base::zip::Archive& archive, std::string_view part, On on) {
  // The decompressed part is held here until the walk ends, so the reader's input stays alive
  // during each call of on.
  auto bytes = ReadPart(archive, part);
  if (!bytes) return PartError(part, bytes.error());
  auto reader = base::xml::Reader::Open(*bytes, kXmlLimits);
  if (!reader) return PartError(part, reader.error());
  for (;;) {
    auto more = reader->Next();
    if (!more) return PartError(part, more.error());
    // Next reports the end of the part as false; the empty error returned here means success.
    if (!*more) return {};
    if (base::Error err = on(*reader)) return PartError(part, err);
  }
}

// Id → part name, and the shared-strings part, of xl/_rels/workbook.xml.rels. A workbook without
// that part has neither.
base::Error ReadWorkbookRelationships(const base::zip::Archive& archive,
                                      std::map<std::string, std::string>& targets,
                                      std::string& shared_strings) {
  constexpr std::string_view kPart = "xl/_rels/workbook.xml.rels";
  if (archive.Find(kPart) < 0) return {};
  return WalkPart(archive, kPart, [&](const base::xml::Reader& r) -> base::Error {
    if (r.event() != Event::kStart || r.local_name() != "Relationship") return {};
    // An external target is not a part of this archive. A sheet that points to one ends up without
    // a part.
    if (FindAttribute(r, "TargetMode").value_or("") == "External") return {};
    const std::string part = ResolveTarget(FindAttribute(r, "Target").value_or(""));
    if (FindAttribute(r, "Type").value_or("").ends_with(kSharedStringsType)) shared_strings = part;
    // With a repeated Id, emplace keeps the first target, while the last shared-strings
    // relationship wins above.
    targets.emplace(std::string(FindAttribute(r, "Id").value_or("")), part);
    return {};
  });
}

base::Error ReadSheetList(const base::zip::Archive& archive,
                          const std::map<std::string, std::string>& targets,
                          std::vector<SheetInfo>& sheets) {
  return WalkPart(archive, "xl/workbook.xml", [&](const base::xml::Reader& r) -> base::Error {
    if (r.event() != Event::kStart || r.local_name() != "sheet") return {};
    SheetInfo sheet;
    sheet.name = FindAttribute(r, "name").value_or("");
    const std::string_view state = FindAttribute(r, "state").value_or("visible");
    // A missing or unknown state counts as visible.
    sheet.visible = state != "hidden" && state != "veryHidden";
    // r:id; no other attribute of <sheet> has the local name "id".
    if (auto id = FindAttribute(r, "id")) {
      auto it = targets.find(std::string(*id));
      if (it != targets.end()) sheet.part = it->second;
    }
    sheets.push_back(std::move(sheet));
    return {};
  });
}

base::Error ReadSharedStrings(const base::zip::Archive& archive, std::string_view part,
                              std::vector<std::string>& strings) {
  // A workbook may have no shared strings. The table then stays empty, and only a cell that refers
  // to it fails.
  if (part.empty() || archive.Find(part) < 0) return {};
  TextCollector text;
  bool in_item = false;
  return WalkPart(archive, part, [&](const base::xml::Reader& r) -> base::Error {
    switch (r.event()) {
      case Event::kStart:
        if (r.local_name() == "si") {
          in_item = true;
          text.Take();
        } else if (in_item) {
          text.Start(r.local_name());
        }
        break;
      case Event::kEnd:
        if (r.local_name() == "si" && in_item) {
          in_item = false;
          // An empty item is stored too: cells name strings by position, and skipping one would
          // shift those after it.
          strings.push_back(text.Take());
        } else if (in_item) {
          text.End(r.local_name());
        }
        break;
      case Event::kText:
        if (in_item) text.Text(r.text());
        break;
    }
    return {};
  });
}

}  // namespace

base::Result<Workbook> Workbook::Open(std::string_view bytes, base::zip::Limits limits) {
  auto archive = base::zip::Archive::Open(bytes, limits);
  if (!archive) return base::Fail(archive.error());
  auto state = std::make_unique<State>(State{std::move(*archive), {}, {}});
  std::map<std::string, std::string> targets;
  std::string shared_strings;
  // Relationships come first: the sheet list needs the targets to find its parts, and the shared
  // strings need their part name.
  if (auto err = ReadWorkbookRelationships(state->archive, targets, shared_strings))
    return base::Fail(err);
  if (auto err = ReadSheetList(state->archive, targets, state->sheets)) return base::Fail(err);
  if (auto err = ReadSharedStrings(state->archive, shared_strings, state->shared_strings))
    return base::Fail(err);
  return Workbook(std::move(state));
}

namespace {

// The walk of one worksheet's sheetData.
class SheetWalk {
 public:
  // Both arguments are kept by reference and must outlive the walk.
  SheetWalk(const std::vector<std::string>& shared, const std::function<base::Error(Row&)>& visit)
      : shared_(shared), visit_(visit) {}

  base::Error On(const base::xml::Reader& r) {
    switch (r.event()) {
      case Event::kStart:
        return Start(r);
      case Event::kEnd:
        return End(r.local_name());
      case Event::kText:
        // The text of one element may come in several events, so it is appended.
        if (in_value_) value_.append(r.text());
        if (in_inline_) inline_text_.Text(r.text());
        return {};
    }
    return {};
  }

 private:
  base::Error Start(const base::xml::Reader& r) {
    const std::string_view name = r.local_name();
    // A cell value is plain text; without this test, text inside a nested element would run into
    // the value.
    if (in_value_) return base::Error("element inside a cell value");
    if (name == "sheetData") {
      in_data_ = true;
      return {};
    }
    if (!in_data_) return {};
    if (name == "row" && !in_cell_) return StartRow(FindAttribute(r, "r"));
    if (name == "c" && in_row_ && !in_cell_)
      return StartCell(FindAttribute(r, "r"), FindAttribute(r, "t").value_or(""));
    if (!in_cell_) return {};
    if (name == "f") {
      // Only the presence of a formula is recorded. Its text is ignored, since no collecting flag
      // is set for it.
      cell_.formula = true;
    } else if (name == "v") {
      in_value_ = true;
    } else if (name == "is") {
      in_inline_ = true;
      inline_text_.Take();
    } else if (in_inline_) {
      inline_text_.Start(name);
    }
    return {};
  }

  base::Error End(std::string_view name) {
    if (name == "sheetData") {
      in_data_ = false;
      return {};
    }
    if (!in_data_) return {};
    if (in_cell_) {
      if (name == "v") {
        in_value_ = false;
      } else if (name == "is") {
        in_inline_ = false;
        // Kept apart from value_, so that EndCell can choose between the two once the cell's type
        // and content are known.
        inline_value_ = inline_text_.Take();
        has_inline_ = true;
      } else if (in_inline_) {
        inline_text_.End(name);
      } else if (name == "c") {
        return EndCell();
      }
      return {};
    }
    if (name == "row" && in_row_) {
      in_row_ = false;
      // Rows without kept cells are not visited, so the row numbers a visitor sees can have gaps.
      if (row_.cells.empty()) return {};
      // The visitor may change the row or move its cells out, because StartRow clears and
      // renumbers it. It must not keep a reference, as the same object serves the next row.
      return visit_(row_);
    }
    return {};
  }

  base::Error StartRow(std::optional<std::string_view> r) {
    // The row number is optional: a row without one follows the last, so 5 is followed by 6.
    int number = last_row_ + 1;
    if (r) {
      const auto [end, ec] = std::from_chars(r->data(), r->data() + r->size(), number);
      if (ec != std::errc() || end != r->data() + r->size())
        return base::Error("invalid row number");
    }
    // Rows must strictly increase. As last_row_ starts at 0, this also refuses zero and negative
    // numbers.
    if (number <= last_row_ || number > kMaxRows) return base::Error("rows out of order");
    last_row_ = number;
    last_column_ = 0;
    in_row_ = true;
    row_.number = number;
    row_.cells.clear();
    return {};
  }

  base::Error StartCell(std::optional<std::string_view> r, std::string_view type) {
    // A cell without a reference takes the next column, so one after C5 is in column 4. A given
    // reference must name the current row and lie to the right of the last cell.
    int column = last_column_ + 1;
    if (r) {
      auto pos = ParseCellName(*r);
      if (!pos) return base::Error("invalid cell reference");
      if (pos->row != row_.number) return base::Error("cell outside its row");
      column = pos->column;
    }
    if (column <= last_column_ || column > kMaxColumns) return base::Error("cells out of order");
    last_column_ = column;
    in_cell_ = true;
    type_ = std::string(type);
    cell_ = Cell{column, {}, false};
    value_.clear();
    inline_value_.clear();
    has_inline_ = false;
    return {};
  }

  base::Error EndCell() {
    in_cell_ = false;
    if (type_ == "s") {
      // A formula may come without a stored result and then has an empty value. Without a formula,
      // a missing index is an error.
      if (!value_.empty() || !cell_.formula) {
        auto text = SharedString(value_);
        if (!text) return text.error();
        cell_.value = *text;
      }
    } else if (type_ == "inlineStr") {
      // An inline cell that had no is element falls back to the text of its v element.
      cell_.value = has_inline_ ? std::move(inline_value_) : std::move(value_);
    } else {
      // Other types, numbers among them, keep the text of the v element unconverted.
      cell_.value = std::move(value_);
    }
    // Empty cells are dropped unless they hold a formula, so a visitor must go by the cell's
    // column and not by its position in the row.
    if (cell_.value.empty() && !cell_.formula) return {};
    row_.cells.push_back(std::move(cell_));
    return {};
  }

  base::Result<std::string> SharedString(std::string_view index_text) const {
    const std::string_view digits = TrimAscii(index_text);
    std::size_t index = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    // The whole trimmed text must be an unsigned number: "3" names the fourth string, while "3x",
    // "+3" and an index past the end fail.
    if (digits.empty() || digits.front() == '-' || digits.front() == '+' || ec != std::errc() ||
        end != digits.data() + digits.size() || index >= shared_.size())
      return base::Fail("shared string index out of range");
    // Returned as a copy, since other cells may name the same string.
    return shared_[index];
  }

  const std::vector<std::string>& shared_;
  const std::function<base::Error(Row&)>& visit_;
  // These flags track where in the nesting of sheetData, row, cell and content the walk stands;
  // Start and End ignore elements that do not fit the current place.
  bool in_data_ = false, in_row_ = false, in_cell_ = false, in_value_ = false, in_inline_ = false;
  bool has_inline_ = false;
  int last_row_ = 0, last_column_ = 0;
  Row row_;
  Cell cell_;
  std::string type_, value_, inline_value_;
  TextCollector inline_text_;
};

}  // namespace

// Each call decompresses and walks the sheet afresh with its own SheetWalk, so nothing carries
// over from an earlier call. An error from visit stops the walk and comes back with the part's
// name.
base::Error Workbook::ReadRows(std::size_t index,
                               const std::function<base::Error(Row&)>& visit) const {
  if (index >= state_->sheets.size()) return base::Error("sheet index out of range");
  const SheetInfo& sheet = state_->sheets[index];
  if (sheet.part.empty()) return base::Error("sheet " + sheet.name + " has no part");
  SheetWalk walk(state_->shared_strings, visit);
  return WalkPart(state_->archive, sheet.part,
                  [&](const base::xml::Reader& r) { return walk.On(r); });
}

}  // namespace base::xlsx
