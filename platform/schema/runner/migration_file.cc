/*
 * Turns embedded SQL files into migrations ordered by version, without running any SQL. ParseSet
 * picks the files, reads each version from the file name and hands the text to SplitUpStatements,
 * which walks it line by line and collects the statements of the Up section. To know whether a
 * semicolon ends a statement, the splitter feeds lines to one LexState, which remembers open
 * quotes and comments from line to line, so they must reach it in file order. The first error in a
 * file fails the whole set.
 */
#include "platform/schema/runner/migration_file.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/encoding/hex.h"
#include "base/strings/strings.h"

namespace platform::schema::runner {
namespace {

// What surrounds a directive on its line; a file written on Windows keeps its CR.
constexpr std::string_view kLineSpace = " \t\r";

// Tracks whether the text scanned so far leaves us inside a literal, a quoted name, a
// dollar-quoted body or a comment, where a semicolon is only text.
class LexState {
 public:
  // Scans one line (without its newline). Returns true when the line ends, outside any quoted
  // text, with a semicolon followed only by blanks or a line comment.
  bool ScanLine(std::string_view line) {
    // Counts for this line alone, while mode_ carries over between calls. "SELECT 1; -- done"
    // gives true; "SELECT 1; SELECT 2" gives false, so both stay in one statement until a later
    // line ends with a semicolon.
    bool ends_with_semicolon = false;
    size_t i = 0;
    while (i < line.size()) {
      char c = line[i];
      switch (mode_) {
        case Mode::kNormal:
          if (c == ' ' || c == '\t' || c == '\r') break;
          if (c == ';') {
            ends_with_semicolon = true;
            break;
          }
          if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') {
            return ends_with_semicolon;  // the rest of the line is a comment
          }
          if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            mode_ = Mode::kBlockComment;
            depth_ = 1;
            ++i;
            break;
          }
          ends_with_semicolon = false;
          if (c == '\'') {
            mode_ = Mode::kString;
          } else if (c == '"') {
            mode_ = Mode::kIdent;
          } else if (c == '$') {
            size_t tag_end = DollarTagEnd(line, i);
            if (tag_end != std::string_view::npos) {
              // The tag is kept with both dollar signs, so that "$a$" inside a "$fn$" body stays
              // text.
              tag_ = std::string(line.substr(i, tag_end - i + 1));
              mode_ = Mode::kDollar;
              i = tag_end;
            }
          }
          break;
        case Mode::kString:
          // '' inside a literal is an escaped quote and simply re-enters the literal.
          if (c == '\'') mode_ = Mode::kNormal;
          break;
        case Mode::kIdent:
          if (c == '"') mode_ = Mode::kNormal;
          break;
        case Mode::kBlockComment:
          if (c == '*' && i + 1 < line.size() && line[i + 1] == '/') {
            if (--depth_ == 0) mode_ = Mode::kNormal;
            ++i;
          } else if (c == '/' && i + 1 < line.size() && line[i + 1] == '*') {
            ++depth_;
            ++i;
          }
          break;
        case Mode::kDollar:
          if (c == '$' && line.substr(i, tag_.size()) == tag_) {
            mode_ = Mode::kNormal;
            i += tag_.size();
            // i is already past the closing tag, so the shared ++i must be skipped or one
            // character would go unread.
            continue;
          }
          break;
      }
      ++i;
    }
    return ends_with_semicolon && mode_ == Mode::kNormal;
  }

  // True inside a block comment too, so a directive written there is plain text.
  bool InsideQuotedText() const { return mode_ != Mode::kNormal; }

 private:
  enum class Mode { kNormal, kString, kIdent, kBlockComment, kDollar };

  // "$tag$" or "$$" starting at i: the index of the closing '$' of the tag, else npos. A '$'
  // after an identifier character is a positional parameter or part of a name, not a quote.
  static size_t DollarTagEnd(std::string_view line, size_t i) {
    if (i > 0) {
      char p = line[i - 1];
      if (std::isalnum(static_cast<unsigned char>(p)) || p == '_') return std::string_view::npos;
    }
    for (size_t j = i + 1; j < line.size(); ++j) {
      char c = line[j];
      if (c == '$') return j;
      // A digit may not come first: "$1$" is no tag, "$a1$" is one. Bytes from 0x80 up count as
      // letters, which admits UTF-8 tags.
      bool ident = std::isalpha(static_cast<unsigned char>(c)) || c == '_' ||
                   (j > i + 1 && std::isdigit(static_cast<unsigned char>(c))) ||
                   static_cast<unsigned char>(c) >= 0x80;
      if (!ident) return std::string_view::npos;
    }
    return std::string_view::npos;
  }

  Mode mode_ = Mode::kNormal;
  int depth_ = 0;
  std::string tag_;
};

bool IsBlankOrComment(std::string_view statement) {
  LexState probe;
  size_t pos = 0;
  while (pos <= statement.size()) {
    size_t nl = statement.find('\n', pos);
    std::string_view line = base::strings::Trim(
        statement.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos),
        kLineSpace);
    if (!line.empty() && !line.starts_with("--")) return false;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return true;
}

}  // namespace

// The name as Go's %q prints it, so that odd bytes in a file name stay visible in the error.
std::string Quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      base::encoding::AppendHex(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

base::Result<std::int64_t> VersionOfName(std::string_view file_name) {
  size_t underscore = file_name.find('_');
  std::int64_t version = 0;
  if (underscore != std::string_view::npos) {
    auto digits = file_name.substr(0, underscore);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // The number must fill the whole part before the first underscore: "00012_a.sql" gives 12,
    // "12a_b.sql" fails, and so does a number too large for 64 bits. A minus sign is accepted
    // here; ParseSet turns such versions down.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      return version;
    }
  }
  return base::Fail("invalid migration filename " + Quoted(file_name));
}

base::Result<std::vector<std::string>> SplitUpStatements(std::string_view content) {
  enum class Section { kNone, kUp, kDown } section = Section::kNone;
  bool seen_up = false;
  bool in_block = false;  // between StatementBegin and StatementEnd
  LexState lex;
  std::string current;
  std::vector<std::string> out;
  int line_no = 0;

  auto fail = [&](const std::string& what) {
    return base::Fail("line " + std::to_string(line_no) + ": " + what);
  };

  size_t pos = 0;
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    std::string_view line =
        content.substr(pos, nl == std::string_view::npos ? content.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? content.size() : nl + 1;
    ++line_no;

    std::string_view trimmed = base::strings::Trim(line, kLineSpace);
    // A directive counts only outside quoted text, so lex is in normal mode whenever the section
    // or the block state changes.
    if (!lex.InsideQuotedText() && trimmed.starts_with("-- +goose")) {
      std::string_view annotation = base::strings::Trim(trimmed.substr(9), kLineSpace);
      if (annotation == "Up") {
        if (in_block) return fail("Up inside StatementBegin");
        section = Section::kUp;
        seen_up = true;
      } else if (annotation == "Down") {
        if (in_block) return fail("Down inside StatementBegin");
        if (section == Section::kUp && !IsBlankOrComment(current)) {
          return fail("statement before Down does not end with a semicolon");
        }
        current.clear();
        section = Section::kDown;
      } else if (annotation == "StatementBegin") {
        if (in_block) return fail("nested StatementBegin");
        if (section == Section::kUp && !IsBlankOrComment(current)) {
          return fail("StatementBegin inside an unfinished statement");
        }
        current.clear();
        in_block = true;
      } else if (annotation == "StatementEnd") {
        if (!in_block) return fail("StatementEnd without StatementBegin");
        in_block = false;
        // The block goes out as one statement with all its inner semicolons. Blocks outside Up are
        // checked for pairing but dropped.
        if (section == Section::kUp && !IsBlankOrComment(current)) out.push_back(current);
        current.clear();
      } else if (annotation == "NO TRANSACTION") {
        return fail("migrations always run in a transaction");
      } else {
        return fail("unknown annotation " + std::string(annotation));
      }
      continue;
    }
    // Lines before Up and in Down never reach lex, so an odd quote there cannot affect a later Up.
    if (section != Section::kUp) continue;

    current.append(line);
    current.push_back('\n');
    // Block lines bypass lex, so it stays in the normal mode it had at StatementBegin, and the end
    // marker is recognised whatever quotes the body leaves open.
    if (in_block) continue;  // the block's own end marker ends the statement
    if (lex.ScanLine(line)) {
      if (!IsBlankOrComment(current)) out.push_back(current);
      current.clear();
    }
  }
  if (!seen_up) return base::Fail("no Up section");
  if (in_block) return base::Fail("StatementBegin without StatementEnd");
  // Text left over here would otherwise be lost silently. An Up section with nothing but line
  // comments passes and gives an empty list.
  if (section == Section::kUp && !IsBlankOrComment(current)) {
    return base::Fail("last statement does not end with a semicolon");
  }
  return out;
}

base::Result<std::vector<MigrationFile>> ParseSet(std::span<const EmbeddedFile> files) {
  std::vector<MigrationFile> out;
  for (const EmbeddedFile& f : files) {
    if (f.path.find('/') != std::string_view::npos || !f.path.ends_with(".sql")) continue;
    auto version = VersionOfName(f.path);
    if (!version) return base::Fail(version.error());
    if (*version < 1) {
      return base::Fail("migration " + std::string(f.path) + " has a version below 1");
    }
    auto statements = SplitUpStatements(f.data);
    if (!statements) return base::Fail(base::Wrap(statements.error(), std::string(f.path)));
    out.push_back({*version, std::string(f.path), std::move(*statements)});
  }
  // By number, not by name: 2_b.sql comes before 10_a.sql.
  std::sort(out.begin(), out.end(),
            [](const MigrationFile& a, const MigrationFile& b) { return a.version < b.version; });
  for (size_t i = 1; i < out.size(); ++i) {
    // Equal versions are neighbours after the sort. Different names can still clash, as 01_a.sql
    // and 1_b.sql do.
    if (out[i].version == out[i - 1].version) {
      return base::Fail("duplicate migration version " + std::to_string(out[i].version) + ": " +
                        out[i - 1].name + ", " + out[i].name);
    }
  }
  return out;
}

}  // namespace platform::schema::runner
