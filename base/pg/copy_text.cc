#include "base/pg/copy_text.h"

#include "base/encoding/hex.h"

namespace base::pg {

std::string EncodeCopyRow(const CopyRow& row) {
  std::size_t size = row.size();
  for (const auto& value : row) size += value ? value->size() : 2;
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out += '\t';
    if (!row[i]) {
      out += "\\N";
      continue;
    }
    // Runs without an escape are copied whole: a large value (a file's hex, a document) is
    // mostly one run.
    const char* run = row[i]->data();
    const char* const end = run + row[i]->size();
    for (const char* p = run; p < end; ++p) {
      char escape;
      switch (*p) {
        case '\\':
          escape = '\\';
          break;
        case '\t':
          escape = 't';
          break;
        case '\n':
          escape = 'n';
          break;
        case '\r':
          escape = 'r';
          break;
        default:
          continue;
      }
      out.append(run, p);
      out += '\\';
      out += escape;
      run = p + 1;
    }
    out.append(run, end);
  }
  out += '\n';
  return out;
}

Result<CopyRow> DecodeCopyRow(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  CopyRow row;
  std::string field;
  bool null_field = false;
  auto finish = [&] {
    if (null_field) {
      row.emplace_back(std::nullopt);
    } else {
      row.emplace_back(std::move(field));
    }
    field.clear();
    null_field = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\t') {
      finish();
      continue;
    }
    if (c != '\\') {
      field += c;
      continue;
    }
    if (++i >= line.size()) return Fail("copy row: backslash at end of line");
    const char e = line[i];
    switch (e) {
      case 'N':
        // \N is NULL only as the whole field.
        if (!field.empty() || (i + 1 < line.size() && line[i + 1] != '\t')) {
          return Fail("copy row: \\N inside a value");
        }
        null_field = true;
        break;
      case 'b':
        field += '\b';
        break;
      case 'f':
        field += '\f';
        break;
      case 'n':
        field += '\n';
        break;
      case 'r':
        field += '\r';
        break;
      case 't':
        field += '\t';
        break;
      case 'v':
        field += '\v';
        break;
      case 'x': {
        int v = 0, n = 0;
        while (n < 2 && i + 1 < line.size() && encoding::HexDigitValue(line[i + 1]) >= 0)
          v = v * 16 + encoding::HexDigitValue(line[++i]), ++n;
        if (n == 0) {
          field += 'x';
        } else {
          field += static_cast<char>(v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          int v = e - '0', n = 1;
          while (n < 3 && i + 1 < line.size() && line[i + 1] >= '0' && line[i + 1] <= '7') {
            v = v * 8 + (line[++i] - '0');
            ++n;
          }
          field += static_cast<char>(v);
        } else {
          field += e;
        }
    }
  }
  finish();
  return row;
}

}  // namespace base::pg
