#include "internal/workbooks/fixed_value_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/strings/strings.h"
#include "base/unicode/unicode.h"
#include "base/xlsx/workbook.h"
#include "base/zip/zip.h"

namespace workbooks {
namespace {

using base::xlsx::kMaxColumns;
using base::xlsx::kMaxRows;

// Excel counts a sheet name's length in UTF-16 units, so a name within 31 code points but with
// characters outside the BMP could still be one Excel refuses.
constexpr std::size_t kMaxSheetNameUnits = 31;
// Excel's widest column.
constexpr double kMaxColumnWidth = 255;
// A wrapped range becomes one styled cell per position; past this a caller's mistake would cost
// the whole server's memory.
constexpr std::uint64_t kMaxWrappedCells = std::uint64_t{1} << 24;
// A spreadsheet holds numbers as doubles: a magnitude from 10^308 on is not a number it can
// show, and one below 10^-307 reads as zero, so such values keep their digits as text.
constexpr std::size_t kMaxNumericIntegerDigits = 308;
constexpr std::size_t kMaxNumericLeadingFractionZeros = 306;

// Row heights are estimated in pixels at 96 dpi of the workbook's one font (styles.xml),
// Calibri 11, as Excel sets it on Windows. A column's width counts widths of the font's digit
// (7 pixels) and includes 5 pixels of cell padding; a whole digit is kept back, so that a text
// set a pixel or two wider than estimated still fits. A CJK character, which Calibri lacks, takes
// a CJK font's full em: 11 points are 14.7 pixels.
constexpr int kDigitPixels = 7;
constexpr int kReservedPixels = 7;
constexpr int kWidePixels = 15;
// Calibri's advance widths at 11 points, rounded to pixels, of the printable ASCII characters
// from the space to the tilde (as its metric twin Carlito gives them).
constexpr std::uint8_t kAsciiPixels[95] = {
    3, 5,  6, 7, 7, 10, 10, 3,  4,  4, 7, 7, 4, 4, 4, 6,  7, 7, 7, 7, 7, 7,  7, 7,
    7, 7,  4, 4, 7, 7,  7,  7,  13, 8, 8, 8, 9, 7, 7, 9,  9, 4, 5, 8, 6, 13, 9, 10,
    8, 10, 8, 7, 7, 9,  8,  13, 8,  7, 7, 4, 6, 4, 7, 7,  4, 7, 8, 6, 8, 7,  4, 7,
    8, 3,  4, 7, 3, 12, 8,  8,  8,  8, 5, 6, 5, 8, 7, 10, 6, 7, 6, 5, 7, 5,  7};
// Other letters (accented, Greek, Cyrillic) and symbols: a little over Calibri's average.
constexpr int kOtherPixels = 8;
// A column that no call widened: Excel's default width.
constexpr double kDefaultColumnWidth = 8.43;
// One line of the font takes the default row height, as in Excel; LibreOffice sets Calibri's
// and the CJK fonts' lines closer, so a row holds its lines in either.
constexpr double kLinePoints = 15;
// Excel's tallest row.
constexpr double kMaxRowPoints = 409;

constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNamespace =
    "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelationshipsNamespace =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kRelationshipType =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr std::string_view kContentType = "application/vnd.openxmlformats-officedocument.";

enum class Kind : std::uint8_t { kNumber, kText };

// One write of a cell; the value's bytes live in the sheet's arena. A later write of the same
// position wins.
struct CellRecord {
  std::uint32_t row;
  std::uint32_t column;
  std::size_t offset;
  std::uint32_t length;
  Kind kind;

  std::uint64_t Key() const { return (std::uint64_t{row} << 32) | column; }
};

struct Rect {
  int top, left, bottom, right;

  bool Overlaps(const Rect& o) const {
    return top <= o.bottom && o.top <= bottom && left <= o.right && o.left <= right;
  }
  std::uint64_t Area() const {
    return std::uint64_t(bottom - top + 1) * std::uint64_t(right - left + 1);
  }
};

struct PrintTitles {
  std::int64_t first, last;
};

struct Sheet {
  std::string name;
  std::string folded;  // for the caseless comparison of names
  std::vector<CellRecord> cells;
  std::string arena;
  bool ordered = true;  // cells strictly increasing by position, as most callers write them
  std::map<int, double> widths;
  std::vector<Rect> merges;
  // Merges by top row, with the tallest one's height, so that an overlap check looks only at
  // merges that can reach the new one.
  std::multimap<int, std::size_t> merges_by_top;
  int tallest_merge = 0;
  std::optional<Rect> dimension;
  std::vector<Rect> wrapped;
  std::uint64_t wrapped_cells = 0;
  std::optional<PrintTitles> print_titles;
  std::optional<A4PrintOptions> page;
};

void AppendInt(std::string& out, std::int64_t value) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void AppendColumn(std::string& out, int column) {
  char buffer[4];
  int n = 0;
  while (column > 0) {
    buffer[n++] = static_cast<char>('A' + (column - 1) % 26);
    column = (column - 1) / 26;
  }
  while (n > 0) out.push_back(buffer[--n]);
}

void AppendCell(std::string& out, int column, int row) {
  AppendColumn(out, column);
  AppendInt(out, row);
}

void AppendRange(std::string& out, const Rect& r) {
  AppendCell(out, r.left, r.top);
  if (r.left == r.right && r.top == r.bottom) return;
  out.push_back(':');
  AppendCell(out, r.right, r.bottom);
}

void AppendCodeUnitEscape(std::string& out, unsigned unit) {
  constexpr char kHex[] = "0123456789ABCDEF";
  out += "_x";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(unit >> shift) & 0xF]);
  out.push_back('_');
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// A literal "_xHHHH_" would read back as the character it names, so its underscore is escaped.
bool StartsCodeUnitEscape(std::string_view text, std::size_t i) {
  return i + 7 <= text.size() && text[i + 1] == 'x' && IsHex(text[i + 2]) && IsHex(text[i + 3]) &&
         IsHex(text[i + 4]) && IsHex(text[i + 5]) && text[i + 6] == '_';
}

// Cell text as XML character data. XML 1.0 cannot carry most control characters, nor U+FFFE and
// U+FFFF, even as references, so those take the spreadsheet format's own _xHHHH_ escape; a
// carriage return becomes a reference because a reader would turn a literal one into a line feed.
// Invalid UTF-8 becomes U+FFFD, as base/xml's writer does.
void AppendCellText(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const base::unicode::Rune rune = base::unicode::DecodeRune(text.substr(i));
      if (!rune.valid) {
        base::unicode::AppendRune(out, base::unicode::kReplacementChar);
      } else if (rune.code_point == 0xFFFE || rune.code_point == 0xFFFF) {
        AppendCodeUnitEscape(out, rune.code_point);
      } else {
        out.append(text.substr(i, rune.length));
      }
      i += rune.length;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
      case '\n':
        out.push_back(static_cast<char>(c));
        break;
      case '_':
        out += StartsCodeUnitEscape(text, i) ? "_x005F_" : "_";
        break;
      default:
        if (c < 0x20) {
          AppendCodeUnitEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
}

bool IsXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

base::Error CheckSheetName(std::string_view name) {
  if (!base::unicode::ValidUtf8(name)) return base::Error("sheet name is not valid utf-8");
  if (base::unicode::TrimSpace(name).empty()) return base::Error("sheet name is blank");
  std::size_t units = 0;
  for (std::size_t i = 0; i < name.size();) {
    const base::unicode::Rune rune = base::unicode::DecodeRune(name.substr(i));
    units += rune.code_point > 0xFFFF ? 2 : 1;
    if (rune.code_point < 0x20) return base::Error("sheet name holds a control character");
    // XML cannot carry these at all, and workbook.xml holds the name as it is.
    if (rune.code_point == 0xFFFE || rune.code_point == 0xFFFF)
      return base::Error("sheet name holds U+FFFE or U+FFFF");
    i += rune.length;
  }
  if (units > kMaxSheetNameUnits) return base::Error("sheet name is longer than 31 characters");
  if (name.find_first_of(":\\/?*[]") != std::string_view::npos)
    return base::Error("sheet name holds one of : \\ / ? * [ ]");
  if (name.front() == '\'' || name.back() == '\'')
    return base::Error("sheet name begins or ends with an apostrophe");
  return {};
}

base::Result<std::string> FoldedSheetName(std::string_view name) {
  if (base::Error err = CheckSheetName(name)) return base::Fail(err);
  return base::unicode::CaseFold(name);
}

base::Result<base::xlsx::CellPosition> ParseCell(std::string_view cell) {
  auto position = base::xlsx::ParseCellName(cell);
  if (!position) return base::Fail("invalid cell reference \"" + std::string(cell) + "\"");
  return *position;
}

base::Result<Rect> ParseRect(std::string_view first, std::string_view last) {
  auto a = ParseCell(first);
  if (!a) return base::Fail(a.error());
  auto b = ParseCell(last);
  if (!b) return base::Fail(b.error());
  return Rect{std::min(a->row, b->row), std::min(a->column, b->column), std::max(a->row, b->row),
              std::max(a->column, b->column)};
}

base::Result<int> ParseColumn(std::string_view letters) {
  const bool letters_only =
      !letters.empty() &&
      std::all_of(letters.begin(), letters.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  auto position = base::xlsx::ParseCellName(std::string(letters) + "1");
  if (!letters_only || !position)
    return base::Fail("invalid column \"" + std::string(letters) + "\"");
  return position->column;
}

// Whether a number's plain text can be a numeric cell without losing digits.
bool FitsNumericCell(std::string_view plain) {
  if (significantDigitCount(plain) >= 16) return false;
  std::string_view magnitude = plain;
  if (!magnitude.empty() && magnitude.front() == '-') magnitude.remove_prefix(1);
  const std::size_t point = magnitude.find('.');
  const std::string_view integer = magnitude.substr(0, point);
  if (integer.size() > kMaxNumericIntegerDigits) return false;
  if (integer == "0" && point != std::string_view::npos) {
    const std::string_view fraction = magnitude.substr(point + 1);
    if (fraction.find_first_not_of('0') > kMaxNumericLeadingFractionZeros) return false;
  }
  return true;
}

}  // namespace

int significantDigitCount(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const bool has_point = text.find('.') != std::string_view::npos;
  std::size_t begin = 0;
  // Leading zeros go whether or not a point stands between them ("0.05", ".05").
  while (begin < text.size() && (text[begin] == '0' || text[begin] == '.')) ++begin;
  std::size_t end = text.size();
  if (!has_point) {
    while (end > begin && text[end - 1] == '0') --end;
  }
  std::size_t count = 0;
  for (std::size_t i = begin; i < end; ++i) count += text[i] != '.';
  return count == 0 ? 1 : static_cast<int>(std::min<std::size_t>(count, INT32_MAX));
}

namespace {

// The lines that text without line feeds takes in lines of usable pixels when it wraps as
// spreadsheet programs wrap it: at spaces (a space at the end of a line hangs past it) and before
// and after each CJK character, inside a word only where the word alone fills a whole line.
// Counting stops at limit.
std::int64_t WrappedLineCount(std::string_view text, int usable, std::int64_t limit) {
  std::int64_t lines = 1;
  int line = 0;  // the width on the current line before the word being read
  int word = 0;  // the width of the word being read, on the current line
  auto letter = [&](int width) {
    if (line + word + width > usable) {
      if (line > 0) {
        ++lines;
        line = 0;
      }
      if (word > 0 && word + width > usable) {
        ++lines;
        word = 0;
      }
    }
    word += width;
  };
  for (std::size_t i = 0; i < text.size() && lines < limit;) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      if (c == ' ' || c == '\t') {
        line += word;
        word = 0;
        if (line + kAsciiPixels[0] <= usable) line += kAsciiPixels[0];
      } else if (c >= 0x20 && c < 0x7F) {
        letter(kAsciiPixels[c - 0x20]);
      }
      continue;
    }
    const base::unicode::Rune rune = base::unicode::DecodeRune(text.substr(i));
    i += rune.length;
    const int columns = rune.valid ? base::unicode::DisplayWidth(rune.code_point) : 1;
    if (columns == 0) continue;
    if (columns == 1) {
      letter(kOtherPixels);
      continue;
    }
    line += word;
    word = 0;
    if (line > 0 && line + kWidePixels > usable) {
      ++lines;
      line = 0;
    }
    line += kWidePixels;
  }
  return std::min(lines, limit);
}

}  // namespace

double WrappedTextHeight(std::string_view text, double column_width) {
  const int usable =
      std::max(static_cast<int>(std::lround(column_width * kDigitPixels)) - kReservedPixels, 1);
  // No character is wider than its UTF-8 bytes times the widest letter: such a short text is one
  // line.
  constexpr int kWidestPerByte = 13;
  if (text.size() <= static_cast<std::size_t>(usable / kWidestPerByte) &&
      text.find('\n') == std::string_view::npos)
    return kLinePoints;
  const auto limit = static_cast<std::int64_t>(std::ceil(kMaxRowPoints / kLinePoints));
  std::int64_t lines = 0;
  for (std::size_t start = 0; lines < limit;) {
    const std::size_t end = text.find('\n', start);
    lines += WrappedLineCount(text.substr(start, end - start), usable, limit - lines);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return std::min(static_cast<double>(lines) * kLinePoints, kMaxRowPoints);
}

struct FixedValueWriter::Book {
  std::vector<Sheet> sheets;

  base::Result<Sheet*> Find(std::string_view name) {
    for (Sheet& s : sheets)
      if (s.name == name) return &s;
    auto folded = base::unicode::CaseFold(name);
    if (folded) {
      for (Sheet& s : sheets)
        if (s.folded == *folded) return &s;
    }
    return base::Fail("sheet \"" + std::string(name) + "\" does not exist");
  }

  base::Error Put(std::string_view sheet_name, std::string_view cell, Kind kind,
                  std::string_view value) {
    auto sheet = Find(sheet_name);
    if (!sheet) return sheet.error();
    auto position = ParseCell(cell);
    if (!position) return position.error();
    if (value.size() > std::numeric_limits<std::uint32_t>::max())
      return base::Error("cell text too long");
    Sheet& s = **sheet;
    CellRecord record{static_cast<std::uint32_t>(position->row),
                      static_cast<std::uint32_t>(position->column), s.arena.size(),
                      static_cast<std::uint32_t>(value.size()), kind};
    if (!s.cells.empty() && s.cells.back().Key() >= record.Key()) s.ordered = false;
    s.arena.append(value);
    s.cells.push_back(record);
    return {};
  }

  base::Result<std::string> Serialise();
};

FixedValueWriter::FixedValueWriter(std::unique_ptr<Book> book) : book_(std::move(book)) {}
FixedValueWriter::~FixedValueWriter() = default;
FixedValueWriter::FixedValueWriter(FixedValueWriter&&) noexcept = default;
FixedValueWriter& FixedValueWriter::operator=(FixedValueWriter&&) noexcept = default;

namespace {
const base::Error kClosed = base::Sentinel("workbook writer is closed");
}

base::Result<FixedValueWriter> FixedValueWriter::New(std::string_view initial_sheet) {
  if (initial_sheet.empty()) return base::Fail(ErrInitialSheetNameRequired);
  auto folded = FoldedSheetName(initial_sheet);
  if (!folded) return base::Fail(folded.error());
  auto book = std::make_unique<Book>();
  Sheet& sheet = book->sheets.emplace_back();
  sheet.name = std::string(initial_sheet);
  sheet.folded = std::move(*folded);
  return FixedValueWriter(std::move(book));
}

base::Error FixedValueWriter::AddSheet(std::string_view sheet) {
  if (!book_) return kClosed;
  auto folded = FoldedSheetName(sheet);
  if (!folded) return folded.error();
  for (const Sheet& s : book_->sheets)
    if (s.folded == *folded) return {};
  Sheet& added = book_->sheets.emplace_back();
  added.name = std::string(sheet);
  added.folded = std::move(*folded);
  return {};
}

base::Error FixedValueWriter::SetText(std::string_view sheet, std::string_view cell,
                                      std::string_view text) {
  if (!book_) return kClosed;
  return book_->Put(sheet, cell, Kind::kText, text);
}

base::Error FixedValueWriter::SetInteger(std::string_view sheet, std::string_view cell,
                                         std::int64_t value) {
  if (!book_) return kClosed;
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view plain(buffer, static_cast<std::size_t>(end - buffer));
  return book_->Put(sheet, cell, FitsNumericCell(plain) ? Kind::kNumber : Kind::kText, plain);
}

base::Error FixedValueWriter::SetDecimal(std::string_view sheet, std::string_view cell,
                                         const base::decimal::Decimal& value) {
  if (!book_) return kClosed;
  const std::string plain = value.String();
  return book_->Put(sheet, cell, FitsNumericCell(plain) ? Kind::kNumber : Kind::kText, plain);
}

base::Error FixedValueWriter::SetColumnWidth(std::string_view sheet, std::string_view first_column,
                                             std::string_view last_column, double width) {
  if (!book_) return kClosed;
  auto s = book_->Find(sheet);
  if (!s) return s.error();
  auto first = ParseColumn(first_column);
  if (!first) return first.error();
  auto last = ParseColumn(last_column);
  if (!last) return last.error();
  if (!(width >= 0 && width <= kMaxColumnWidth))
    return base::Error("column width must be from 0 to 255");
  for (int c = std::min(*first, *last); c <= std::max(*first, *last); ++c) (*s)->widths[c] = width;
  return {};
}

base::Error FixedValueWriter::Merge(std::string_view sheet, std::string_view first_cell,
                                    std::string_view last_cell) {
  if (!book_) return kClosed;
  auto found = book_->Find(sheet);
  if (!found) return found.error();
  auto rect = ParseRect(first_cell, last_cell);
  if (!rect) return rect.error();
  // A one-cell merge is no merge; spreadsheet programs repair a file that holds one.
  if (rect->Area() == 1) return {};
  Sheet& s = **found;
  // Overlapping merges make a file spreadsheet programs refuse to open without repair.
  const auto from = s.merges_by_top.lower_bound(rect->top - s.tallest_merge);
  const auto to = s.merges_by_top.upper_bound(rect->bottom);
  for (auto it = from; it != to; ++it) {
    if (s.merges[it->second].Overlaps(*rect))
      return base::Error("merged range overlaps another merged range");
  }
  s.merges_by_top.emplace(rect->top, s.merges.size());
  s.merges.push_back(*rect);
  s.tallest_merge = std::max(s.tallest_merge, rect->bottom - rect->top + 1);
  return {};
}

base::Error FixedValueWriter::SetDimension(std::string_view sheet, std::string_view range) {
  if (!book_) return kClosed;
  auto s = book_->Find(sheet);
  if (!s) return s.error();
  const std::size_t colon = range.find(':');
  auto rect = colon == std::string_view::npos
                  ? ParseRect(range, range)
                  : ParseRect(range.substr(0, colon), range.substr(colon + 1));
  if (!rect) return rect.error();
  (*s)->dimension = *rect;
  return {};
}

base::Error FixedValueWriter::SetWrappedRange(std::string_view sheet, std::string_view first_cell,
                                              std::string_view last_cell) {
  if (!book_) return kClosed;
  auto s = book_->Find(sheet);
  if (!s) return s.error();
  auto rect = ParseRect(first_cell, last_cell);
  if (!rect) return rect.error();
  if ((*s)->wrapped_cells + rect->Area() > kMaxWrappedCells)
    return base::Error("wrapped range too large");
  (*s)->wrapped_cells += rect->Area();
  (*s)->wrapped.push_back(*rect);
  return {};
}

base::Error FixedValueWriter::SetPrintTitleRows(std::string_view sheet, std::int64_t first,
                                                std::int64_t last) {
  if (!book_) return kClosed;
  if (first < 1 || last < first || last > kMaxRows) return ErrInvalidPrintTitleRows;
  auto s = book_->Find(sheet);
  if (!s) return s.error();
  if ((*s)->print_titles)
    return base::Error("defined name _xlnm.Print_Titles of sheet \"" + (*s)->name +
                       "\" already exists");
  (*s)->print_titles = PrintTitles{first, last};
  return {};
}

base::Error FixedValueWriter::SetA4PrintOptions(std::string_view sheet, A4PrintOptions options) {
  if (!book_) return kClosed;
  auto s = book_->Find(sheet);
  if (!s) return s.error();
  // The format's counts are unsigned 32-bit; anything else makes a file that needs repair.
  constexpr std::int64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
  if (options.FitToWidth < 0 || options.FitToWidth > kMaxCount || options.FitToHeight < 0 ||
      options.FitToHeight > kMaxCount)
    return base::Error("fit to page counts must be from 0 to 4294967295");
  (*s)->page = options;
  return {};
}

base::Result<std::string> FixedValueWriter::Bytes() {
  if (!book_) return base::Fail(kClosed);
  return book_->Serialise();
}

namespace {

// The shared strings of the whole workbook, each distinct text once.
class SharedStrings {
 public:
  std::uint32_t Index(std::string_view text) {
    ++count_;
    auto [it, added] = index_.try_emplace(text, static_cast<std::uint32_t>(index_.size()));
    if (added) {
      xml_ += "<si><t";
      if (!text.empty() && (IsXmlSpace(text.front()) || IsXmlSpace(text.back())))
        xml_ += " xml:space=\"preserve\"";
      xml_.push_back('>');
      AppendCellText(xml_, text);
      xml_ += "</t></si>";
    }
    return it->second;
  }
  bool Empty() const { return count_ == 0; }

  std::string Part() const {
    std::string out(kXmlDeclaration);
    out += "<sst xmlns=\"";
    out += kMainNamespace;
    out += "\" count=\"";
    AppendInt(out, count_);
    out += "\" uniqueCount=\"";
    AppendInt(out, static_cast<std::int64_t>(index_.size()));
    out += "\">";
    out += xml_;
    out += "</sst>";
    return out;
  }

 private:
  std::unordered_map<std::string_view, std::uint32_t> index_;
  std::string xml_;
  std::int64_t count_ = 0;
};

// The cells of a sheet in row-major order, each position once with its last value.
std::vector<CellRecord> SortedCells(const Sheet& sheet) {
  std::vector<CellRecord> cells = sheet.cells;
  if (sheet.ordered) return cells;
  std::stable_sort(cells.begin(), cells.end(),
                   [](const CellRecord& a, const CellRecord& b) { return a.Key() < b.Key(); });
  std::size_t out = 0;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (out > 0 && cells[out - 1].Key() == cells[i].Key()) {
      cells[out - 1] = cells[i];
    } else {
      cells[out++] = cells[i];
    }
  }
  cells.resize(out);
  return cells;
}

// The used rectangle of written and styled cells; A1 for an empty sheet.
Rect UsedRange(const std::vector<CellRecord>& cells, const std::vector<Rect>& wrapped) {
  if (cells.empty() && wrapped.empty()) return Rect{1, 1, 1, 1};
  Rect used{kMaxRows, kMaxColumns, 1, 1};
  for (const CellRecord& c : cells) {
    used.left = std::min<int>(used.left, c.column);
    used.right = std::max<int>(used.right, c.column);
  }
  if (!cells.empty()) {
    used.top = cells.front().row;
    used.bottom = cells.back().row;
  }
  for (const Rect& r : wrapped) {
    used = Rect{std::min(used.top, r.top), std::min(used.left, r.left),
                std::max(used.bottom, r.bottom), std::max(used.right, r.right)};
  }
  return used;
}

void AppendDouble(std::string& out, double value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void AppendColumns(std::string& out, const std::map<int, double>& widths) {
  if (widths.empty()) return;
  out += "<cols>";
  for (auto it = widths.begin(); it != widths.end();) {
    auto end = std::next(it);
    int last = it->first;
    while (end != widths.end() && end->first == last + 1 && end->second == it->second) {
      last = end->first;
      ++end;
    }
    out += "<col min=\"";
    AppendInt(out, it->first);
    out += "\" max=\"";
    AppendInt(out, last);
    out += "\" width=\"";
    AppendDouble(out, it->second);
    out += "\" customWidth=\"1\"/>";
    it = end;
  }
  out += "</cols>";
}

// The style index of the wrapped, top-aligned cell format in styles.xml.
constexpr std::string_view kWrappedStyle = "1";

void AppendCellStart(std::string& out, int column, int row, bool wrapped) {
  out += "<c r=\"";
  AppendCell(out, column, row);
  out.push_back('"');
  if (wrapped) {
    out += " s=\"";
    out += kWrappedStyle;
    out.push_back('"');
  }
}

double ColumnWidth(const Sheet& sheet, int column) {
  const auto it = sheet.widths.find(column);
  return it == sheet.widths.end() ? kDefaultColumnWidth : it->second;
}

// The merged range that covers a cell, if any.
const Rect* MergeAt(const Sheet& sheet, int row, int column) {
  const auto from = sheet.merges_by_top.lower_bound(row - sheet.tallest_merge + 1);
  const auto to = sheet.merges_by_top.upper_bound(row);
  for (auto it = from; it != to; ++it) {
    const Rect& m = sheet.merges[it->second];
    if (m.bottom >= row && m.left <= column && column <= m.right) return &m;
  }
  return nullptr;
}

// The height that the wrapped text cells of a row need: of cells, those from first on that lie in
// row; spans are the row's wrapped columns. Of a merge only the first cell shows, over the whole
// merge's width; a merge over several rows shares their heights, which are left as they are.
double RowHeight(const Sheet& sheet, const std::vector<CellRecord>& cells, std::size_t first,
                 int row, const std::vector<std::pair<int, int>>& spans) {
  double height = kLinePoints;
  std::size_t span = 0;
  for (std::size_t i = first; i < cells.size() && static_cast<int>(cells[i].row) == row; ++i) {
    const CellRecord& cell = cells[i];
    const int column = static_cast<int>(cell.column);
    while (span < spans.size() && spans[span].second < column) ++span;
    if (span == spans.size()) break;
    if (cell.kind != Kind::kText || spans[span].first > column) continue;
    const std::string_view text(sheet.arena.data() + cell.offset, cell.length);
    double needed = WrappedTextHeight(text, ColumnWidth(sheet, column));
    if (needed <= height) continue;
    if (const Rect* merge = MergeAt(sheet, row, column)) {
      if (merge->top != row || merge->left != column || merge->bottom != row) continue;
      double width = 0;
      for (int c = merge->left; c <= merge->right; ++c) width += ColumnWidth(sheet, c);
      needed = WrappedTextHeight(text, width);
    }
    height = std::max(height, needed);
  }
  return height;
}

// The rows of sheetData: the written cells merged with the blank cells that only carry the
// wrapped style.
void AppendSheetData(std::string& out, const Sheet& sheet, const std::vector<CellRecord>& cells,
                     SharedStrings& strings) {
  out += "<sheetData>";
  std::size_t next = 0;
  std::vector<std::pair<int, int>> spans;  // wrapped columns of the current row
  int row = 0;
  for (;;) {
    // The next row that holds a written cell or lies in a wrapped range.
    std::int64_t candidate = next < cells.size() ? cells[next].row : INT64_MAX;
    for (const Rect& r : sheet.wrapped)
      if (r.bottom > row) candidate = std::min<std::int64_t>(candidate, std::max(r.top, row + 1));
    if (candidate == INT64_MAX) break;
    row = static_cast<int>(candidate);

    spans.clear();
    for (const Rect& r : sheet.wrapped)
      if (r.top <= row && row <= r.bottom) spans.emplace_back(r.left, r.right);
    std::sort(spans.begin(), spans.end());
    std::size_t merged = 0;
    for (const auto& s : spans) {
      if (merged > 0 && s.first <= spans[merged - 1].second + 1) {
        spans[merged - 1].second = std::max(spans[merged - 1].second, s.second);
      } else {
        spans[merged++] = s;
      }
    }
    spans.resize(merged);

    out += "<row r=\"";
    AppendInt(out, row);
    if (const double height = RowHeight(sheet, cells, next, row, spans); height > kLinePoints) {
      out += "\" ht=\"";
      AppendDouble(out, height);
      out += "\" customHeight=\"1";
    }
    out += "\">";
    std::size_t span = 0;
    int column = 0;  // the last column written in this row
    // Styled blanks for the wrapped columns after column and before stop; afterwards the current
    // span is the first that reaches stop, if any.
    auto blank_until = [&](int stop) {
      for (; span < spans.size(); ++span) {
        for (int c = std::max(spans[span].first, column + 1); c <= spans[span].second && c < stop;
             ++c) {
          AppendCellStart(out, c, row, true);
          out += "/>";
          column = c;
        }
        if (spans[span].second >= stop) break;
      }
    };
    while (next < cells.size() && static_cast<int>(cells[next].row) == row) {
      const CellRecord& cell = cells[next++];
      const int c = static_cast<int>(cell.column);
      blank_until(c);
      AppendCellStart(out, c, row, span < spans.size() && spans[span].first <= c);
      const std::string_view value(sheet.arena.data() + cell.offset, cell.length);
      if (cell.kind == Kind::kNumber) {
        out += "><v>";
        out += value;
      } else {
        out += " t=\"s\"><v>";
        AppendInt(out, strings.Index(value));
      }
      out += "</v></c>";
      column = c;
    }
    blank_until(kMaxColumns + 1);
    out += "</row>";
  }
  out += "</sheetData>";
}

std::string SheetPart(const Sheet& sheet, bool first, SharedStrings& strings) {
  const std::vector<CellRecord> cells = SortedCells(sheet);
  std::string out;
  out.reserve(64 * cells.size() + 1024);
  out += kXmlDeclaration;
  out += "<worksheet xmlns=\"";
  out += kMainNamespace;
  out += "\" xmlns:r=\"";
  out += kRelationshipsNamespace;
  out += "\">";
  // The schema's order: sheetPr, dimension, sheetViews, sheetFormatPr, cols, sheetData, …,
  // mergeCells, …, pageSetup.
  if (sheet.page) out += "<sheetPr><pageSetUpPr fitToPage=\"1\"/></sheetPr>";
  out += "<dimension ref=\"";
  AppendRange(out, sheet.dimension ? *sheet.dimension : UsedRange(cells, sheet.wrapped));
  out += "\"/>";
  out += first ? "<sheetViews><sheetView tabSelected=\"1\" workbookViewId=\"0\"/></sheetViews>"
               : "<sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>";
  out += "<sheetFormatPr defaultRowHeight=\"15\"/>";
  AppendColumns(out, sheet.widths);
  AppendSheetData(out, sheet, cells, strings);
  if (!sheet.merges.empty()) {
    out += "<mergeCells count=\"";
    AppendInt(out, static_cast<std::int64_t>(sheet.merges.size()));
    out += "\">";
    for (const Rect& m : sheet.merges) {
      out += "<mergeCell ref=\"";
      AppendRange(out, m);
      out += "\"/>";
    }
    out += "</mergeCells>";
  }
  if (sheet.page) {
    out += "<pageSetup paperSize=\"9\" orientation=\"";
    out += sheet.page->Landscape ? "landscape" : "portrait";
    out += "\" fitToWidth=\"";
    AppendInt(out, sheet.page->FitToWidth);
    out += "\" fitToHeight=\"";
    AppendInt(out, sheet.page->FitToHeight);
    out += "\"/>";
  }
  out += "</worksheet>";
  return out;
}

std::string PrintTitlesReference(const Sheet& sheet) {
  std::string out = "'";
  for (char c : sheet.name) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  out += "'!$";
  AppendInt(out, sheet.print_titles->first);
  out += ":$";
  AppendInt(out, sheet.print_titles->last);
  return out;
}

std::string WorkbookPart(const std::vector<Sheet>& sheets) {
  std::string out(kXmlDeclaration);
  out += "<workbook xmlns=\"";
  out += kMainNamespace;
  out += "\" xmlns:r=\"";
  out += kRelationshipsNamespace;
  out += "\"><workbookPr/><bookViews><workbookView/></bookViews><sheets>";
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    out += "<sheet name=\"";
    base::strings::AppendHtmlEscaped(out, sheets[i].name);
    out += "\" sheetId=\"";
    AppendInt(out, static_cast<std::int64_t>(i + 1));
    out += "\" r:id=\"rId";
    AppendInt(out, static_cast<std::int64_t>(i + 1));
    out += "\"/>";
  }
  out += "</sheets>";
  // Excel keeps defined names sorted by name and then by sheet; all of ours share one name, so
  // sheet order is that order.
  std::string names;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    if (!sheets[i].print_titles) continue;
    names += "<definedName name=\"_xlnm.Print_Titles\" localSheetId=\"";
    AppendInt(names, static_cast<std::int64_t>(i));
    names += "\">";
    base::strings::AppendHtmlEscaped(names, PrintTitlesReference(sheets[i]));
    names += "</definedName>";
  }
  if (!names.empty()) out += "<definedNames>" + names + "</definedNames>";
  out += "</workbook>";
  return out;
}

void AppendRelationship(std::string& out, std::string_view id, std::string_view type,
                        std::string_view target) {
  out += "<Relationship Id=\"";
  out += id;
  out += "\" Type=\"";
  out += kRelationshipType;
  out += type;
  out += "\" Target=\"";
  out += target;
  out += "\"/>";
}

constexpr std::string_view kRelationshipsStart =
    "<Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";

std::string PackageRelationships() {
  std::string out(kXmlDeclaration);
  out += kRelationshipsStart;
  AppendRelationship(out, "rId1", "officeDocument", "xl/workbook.xml");
  out += "</Relationships>";
  return out;
}

std::string WorkbookRelationships(std::size_t sheets, bool shared_strings) {
  std::string out(kXmlDeclaration);
  out += kRelationshipsStart;
  for (std::size_t i = 1; i <= sheets; ++i) {
    const std::string n = std::to_string(i);
    AppendRelationship(out, "rId" + n, "worksheet", "worksheets/sheet" + n + ".xml");
  }
  AppendRelationship(out, "rId" + std::to_string(sheets + 1), "styles", "styles.xml");
  if (shared_strings)
    AppendRelationship(out, "rId" + std::to_string(sheets + 2), "sharedStrings",
                       "sharedStrings.xml");
  out += "</Relationships>";
  return out;
}

void AppendOverride(std::string& out, std::string_view part, std::string_view type) {
  out += "<Override PartName=\"";
  out += part;
  out += "\" ContentType=\"";
  out += kContentType;
  out += type;
  out += "\"/>";
}

std::string ContentTypes(std::size_t sheets, bool shared_strings) {
  std::string out(kXmlDeclaration);
  out +=
      "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
      "<Default Extension=\"rels\" "
      "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
      "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  AppendOverride(out, "/xl/workbook.xml", "spreadsheetml.sheet.main+xml");
  for (std::size_t i = 1; i <= sheets; ++i)
    AppendOverride(out, "/xl/worksheets/sheet" + std::to_string(i) + ".xml",
                   "spreadsheetml.worksheet+xml");
  AppendOverride(out, "/xl/styles.xml", "spreadsheetml.styles+xml");
  if (shared_strings)
    AppendOverride(out, "/xl/sharedStrings.xml", "spreadsheetml.sharedStrings+xml");
  out += "</Types>";
  return out;
}

// The default format, and the wrapped, top-aligned one when a sheet uses it.
std::string StylesPart(bool wrapped) {
  std::string out(kXmlDeclaration);
  out += "<styleSheet xmlns=\"";
  out += kMainNamespace;
  out +=
      "\"><fonts count=\"1\"><font><sz val=\"11\"/><name val=\"Calibri\"/><family "
      "val=\"2\"/></font></fonts><fills count=\"2\"><fill><patternFill "
      "patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill></fills>"
      "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
      "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
      "borderId=\"0\"/></cellStyleXfs>";
  out += wrapped ? "<cellXfs count=\"2\">" : "<cellXfs count=\"1\">";
  out += "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>";
  if (wrapped)
    out +=
        "<xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
        "applyAlignment=\"1\"><alignment vertical=\"top\" wrapText=\"1\"/></xf>";
  out +=
      "</cellXfs><cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" "
      "builtinId=\"0\"/></cellStyles><dxfs count=\"0\"/><tableStyles count=\"0\"/></styleSheet>";
  return out;
}

}  // namespace

base::Result<std::string> FixedValueWriter::Book::Serialise() {
  SharedStrings strings;
  std::vector<std::string> parts;
  parts.reserve(sheets.size());
  bool wrapped = false;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    parts.push_back(SheetPart(sheets[i], i == 0, strings));
    wrapped = wrapped || !sheets[i].wrapped.empty();
  }
  const bool shared = !strings.Empty();
  base::zip::Writer zip(base::zip::kDefaultCompressionLevel);
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("[Content_Types].xml", ContentTypes(sheets.size(), shared));
  entries.emplace_back("_rels/.rels", PackageRelationships());
  entries.emplace_back("xl/workbook.xml", WorkbookPart(sheets));
  entries.emplace_back("xl/_rels/workbook.xml.rels", WorkbookRelationships(sheets.size(), shared));
  entries.emplace_back("xl/styles.xml", StylesPart(wrapped));
  for (std::size_t i = 0; i < parts.size(); ++i)
    entries.emplace_back("xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                         std::move(parts[i]));
  if (shared) entries.emplace_back("xl/sharedStrings.xml", strings.Part());
  for (const auto& [name, data] : entries)
    if (base::Error err = zip.Add(name, data)) return base::Fail(err);
  return zip.Finish();
}

}  // namespace workbooks
