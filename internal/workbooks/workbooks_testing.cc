/*
 * Runs LibreOffice, and pdftotext after it, so that tests can see how a workbook is rendered. The
 * bytes are written to a temporary folder and converted to PDF there; one entry point stops at
 * whether that worked, the other has pdftotext list the words with their boxes and parses them
 * into PdfWord values. CellText then finds a cell's text from the positions of the labels around
 * it. The folder must outlive every step that reads the PDF, as its destructor deletes it.
 */
#include "internal/workbooks/workbooks_testing.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/proc/environment.h"
#include "base/proc/run.h"

namespace workbooks::testing {
namespace {

// Applies to each program run separately, so a test that also calls pdftotext may take twice as
// long.
constexpr auto kTimeout = std::chrono::seconds(120);

// Gives the first executable match in PATH order, or an empty string. Empty entries are skipped,
// though a shell would take them as the current folder.
std::string FindOnPath(std::string_view program) {
  std::string path = base::proc::Getenv("PATH");
  if (path.empty()) path = "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    // For the last entry end is npos, and substr cuts the huge length down to what is left.
    const std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + std::string(program);
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}

// A folder of its own under TMPDIR, removed with everything in it however the test leaves.
class TempFolder {
 public:
  TempFolder() {
    std::string base = base::proc::Getenv("TMPDIR");
    if (base.empty()) base = "/tmp";
    std::string pattern = base + "/varnestra-soffice-XXXXXX";
    // mkdtemp replaces the X's in place and creates the folder, so pattern holds the real name
    // afterwards. On failure path_ stays empty, which ConvertToPdf reports.
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    // With an error code remove_all reports failure without throwing file system errors, which
    // must not leave a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the same folder a second time, perhaps while the other is still in use.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Converts bytes to PDF in folder; the PDF's path.
base::Result<std::string> ConvertToPdf(std::string_view bytes, std::string_view extension,
                                       const TempFolder& folder) {
  const std::string soffice = FindOnPath("soffice");
  if (soffice.empty()) return base::Fail("soffice not found on PATH");
  if (folder.path().empty()) return base::Fail("cannot create a temporary folder");
  // LibreOffice names its output after the input, so "workbook" here must match "workbook.pdf"
  // below.
  const std::string input = folder.path() + "/workbook." + std::string(extension);
  {
    // The inner block closes the file before soffice opens it.
    std::ofstream out(input, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Writes are buffered, so a full disk may show only at the flush.
    if (!out.flush()) return base::Fail("cannot write " + input);
  }
  base::proc::SpawnOptions options;
  options.path = soffice;
  // A private profile: a shared one would make concurrent runs wait on each other's lock, and a
  // first-start wizard or recovery prompt of the user's profile could hold the conversion.
  options.args = {"-env:UserInstallation=file://" + folder.path() + "/profile",
                  "--headless",
                  "--norestore",
                  "--convert-to",
                  "pdf",
                  "--outdir",
                  folder.path() + "/out",
                  input};
  // soffice is a shell script that needs PATH; HOME keeps it out of the user's folders.
  options.env = {"PATH=" + base::proc::Getenv("PATH"), "HOME=" + folder.path(),
                 "TMPDIR=" + folder.path(), "LANG=C.UTF-8"};
  options.working_dir = folder.path();
  // The script starts further processes; in one group, a single signal can reach them all.
  options.new_process_group = true;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTimeout);
  auto result = base::proc::Run(ctx, options);
  cancel();
  if (!result) return base::Fail(base::Wrap(result.error(), "soffice"));
  const std::string output = result->stdout_data + result->stderr_data;
  if (result->exit_code != 0)
    return base::Fail("soffice exited with " + std::to_string(result->exit_code) + " (signal " +
                      std::to_string(result->signal) + "): " + output);
  // An exit code of 0 is not proof enough, as soffice can end normally without converting
  // anything. The PDF must exist and not be empty.
  std::error_code ec;
  const std::string pdf = folder.path() + "/out/workbook.pdf";
  if (!std::filesystem::is_regular_file(pdf, ec) || std::filesystem::file_size(pdf, ec) == 0)
    return base::Fail("soffice wrote no PDF: " + output);
  return pdf;
}

// The value of attribute name in the element text begins with ("<word xMin=\"1.5\" …").
double Attribute(std::string_view element, std::string_view name) {
  // ' ' as a char: g++ 12 at -O2 takes " " + a temporary string for overlapping copies (a false
  // -Wrestrict).
  const std::string key = ' ' + std::string(name) + "=\"";
  // The leading space in the key makes it match a whole attribute name, not the end of a longer
  // one.
  const std::size_t at = element.find(key);
  if (at == std::string_view::npos) return 0;
  // strtod stops at the closing quote, so 1.5" yMin=… gives 1.5. It needs a terminated string,
  // hence the copy.
  return std::strtod(std::string(element.substr(at + key.size())).c_str(), nullptr);
}

// pdftotext writes a word's text with XML escapes.
std::string Unescaped(std::string_view text) {
  static const std::pair<std::string_view, char> kEscapes[] = {{"&amp;", '&'},   {"&lt;", '<'},
                                                               {"&gt;", '>'},    {"&quot;", '"'},
                                                               {"&apos;", '\''}, {"&#39;", '\''}};
  std::string out;
  // One pass, never reading its own output again: "&amp;lt;" becomes "&lt;" and not "<".
  for (std::size_t i = 0; i < text.size();) {
    bool escaped = false;
    for (const auto& [escape, c] : kEscapes) {
      if (text.substr(i).starts_with(escape)) {
        out.push_back(c);
        i += escape.size();
        escaped = true;
        break;
      }
    }
    if (!escaped) out.push_back(text[i++]);
  }
  return out;
}

// Walks through pages and words in the order they stand, so the words come out in page order,
// which CellText relies on. Pages count from 1, and pages without words count too.
std::vector<PdfWord> ParseWords(std::string_view html) {
  std::vector<PdfWord> words;
  int page = 0;
  for (std::size_t at = 0;;) {
    const std::size_t next_page = html.find("<page ", at);
    const std::size_t next_word = html.find("<word ", at);
    if (next_word == std::string_view::npos) break;
    // After the last page next_page is npos, the largest value, so the remaining words all go to
    // that page.
    if (next_page < next_word) {
      ++page;
      at = next_page + 1;
      continue;
    }
    const std::size_t open_end = html.find('>', next_word);
    const std::size_t close = html.find("</word>", open_end);
    // A word cut off before its end stops the parsing; the words before it are kept.
    if (open_end == std::string_view::npos || close == std::string_view::npos) break;
    const std::string_view element = html.substr(next_word, open_end - next_word);
    words.push_back({.page = page,
                     .x_min = Attribute(element, "xMin"),
                     .y_min = Attribute(element, "yMin"),
                     .x_max = Attribute(element, "xMax"),
                     .y_max = Attribute(element, "yMax"),
                     .text = Unescaped(html.substr(open_end + 1, close - open_end - 1))});
    at = close;
  }
  return words;
}

// The first word of page with that text for which accept holds.
template <typename Accept>
const PdfWord* Find(const std::vector<PdfWord>& words, int page, std::string_view text,
                    Accept accept) {
  // The result points into words and is valid only while that vector lives unchanged.
  for (const PdfWord& w : words)
    if (w.page == page && w.text == text && accept(w)) return &w;
  return nullptr;
}

}  // namespace

base::Error ConvertsWithLibreOffice(std::string_view bytes, std::string_view extension) {
  TempFolder folder;
  auto pdf = ConvertToPdf(bytes, extension, folder);
  return pdf ? base::Error() : pdf.error();
}

base::Result<std::vector<PdfWord>> PdfWordsWithLibreOffice(std::string_view bytes,
                                                           std::string_view extension) {
  // Looked up first, so that a missing tool is reported before the slow conversion.
  const std::string pdftotext = FindOnPath("pdftotext");
  if (pdftotext.empty()) return base::Fail("pdftotext not found on PATH (poppler-utils)");
  TempFolder folder;
  auto pdf = ConvertToPdf(bytes, extension, folder);
  if (!pdf) return base::Fail(pdf.error());
  base::proc::SpawnOptions options;
  options.path = pdftotext;
  // With -bbox each word comes with its box, and the final "-" sends the result to standard
  // output.
  options.args = {"-bbox", "-enc", "UTF-8", *pdf, "-"};
  options.env = {"PATH=" + base::proc::Getenv("PATH"), "HOME=" + folder.path()};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kTimeout);
  auto result = base::proc::Run(ctx, options);
  cancel();
  if (!result) return base::Fail(base::Wrap(result.error(), "pdftotext"));
  if (result->exit_code != 0)
    return base::Fail("pdftotext exited with " + std::to_string(result->exit_code) + ": " +
                      result->stderr_data);
  return ParseWords(result->stdout_data);
}

std::string WithoutSpaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

// The cell starts at its row and column labels and ends at the next ones. All four must be on one
// page, and the first such page decides, even if the cell is empty there. Words are joined without
// spaces, so compare the result with text passed through WithoutSpaces.
base::Result<std::string> CellText(const std::vector<PdfWord>& words, std::string_view row_label,
                                   std::string_view next_row_label, std::string_view column_label,
                                   std::string_view next_column_label) {
  // Glyph boxes of one line differ by a point or two between the Latin and the CJK font.
  constexpr double kSlack = 2;
  // The words are in page order, so the last one has the highest page that matters.
  const int pages = words.empty() ? 0 : words.back().page;
  for (int page = 1; page <= pages; ++page) {
    const auto any = [](const PdfWord&) { return true; };
    const PdfWord* row = Find(words, page, row_label, any);
    const PdfWord* column = Find(words, page, column_label, any);
    if (row == nullptr || column == nullptr) continue;
    // y grows down the page, so the next label must have the larger y_min; the same text higher up
    // is passed over.
    const PdfWord* next_row =
        Find(words, page, next_row_label, [&](const PdfWord& w) { return w.y_min > row->y_min; });
    const PdfWord* next_column = Find(words, page, next_column_label,
                                      [&](const PdfWord& w) { return w.x_min > column->x_min; });
    if (next_row == nullptr || next_column == nullptr) continue;
    std::string text;
    for (const PdfWord& w : words) {
      // With columns at x 100 and 200, a word belongs if its left edge is from 98 up to but not
      // including 198, so a long word may reach past the border. Downwards the whole box must fit:
      // with rows at y 50 and 80, from 48 to 82.
      if (w.page == page && w.x_min >= column->x_min - kSlack &&
          w.x_min < next_column->x_min - kSlack && w.y_min >= row->y_min - kSlack &&
          w.y_max <= next_row->y_min + kSlack)
        text += w.text;
    }
    return text;
  }
  return base::Fail("no page holds " + std::string(row_label) + ", " + std::string(next_row_label) +
                    ", " + std::string(column_label) + " and " + std::string(next_column_label));
}

}  // namespace workbooks::testing
