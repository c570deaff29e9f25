/*
 * Writes a readiness result as a JSON object, either into a writer the caller already holds or
 * into a string of its own. Each helper adds exactly one value, so its caller has to write the key
 * first; the keys come out in the fixed order of the calls.
 */
#include <string>

#include "base/json/writer.h"
#include "internal/workbookexport/projection.h"

namespace workbookexport {
namespace {

void WriteTexts(base::json::Writer& w, const std::vector<std::string>& texts) {
  w.BeginArray();
  for (const std::string& t : texts) w.String(t);
  w.EndArray();
}

void WritePreview(base::json::Writer& w, const ReadinessPreview& preview) {
  w.BeginObject().Key("rowLimit").Int(preview.RowLimit).Key("sheets").BeginArray();
  for (const ReadinessPreviewSheet& sheet : preview.Sheets) {
    w.BeginObject().Key("name").String(sheet.Name).Key("totalRows").Int(sheet.TotalRows);
    w.Key("rows").BeginArray();
    for (const std::vector<std::string>& row : sheet.Rows) WriteTexts(w, row);
    w.EndArray().Key("truncated").Bool(sheet.Truncated).EndObject();
  }
  w.EndArray().EndObject();
}

}  // namespace

void WriteReadinessResult(base::json::Writer& w, const ReadinessResult& result) {
  w.BeginObject().Key("ready").Bool(result.Ready).Key("sheets");
  WriteTexts(w, result.Sheets);
  w.Key("issues");
  // Unset issues become null, while a set but empty list becomes [], so a reader can tell the two
  // apart.
  if (result.Issues) {
    w.BeginArray();
    for (const ReadinessIssue& issue : *result.Issues) {
      w.BeginObject().Key("code").String(issue.Code);
      if (!issue.Field.empty()) w.Key("field").String(issue.Field);
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Null();
  }
  // Without a preview the key itself is left out, not written as null as it is for issues.
  if (result.Preview) {
    w.Key("preview");
    WritePreview(w, *result.Preview);
  }
  w.EndObject();
}

std::string ReadinessResultJson(const ReadinessResult& result) {
  base::json::Writer w;
  WriteReadinessResult(w, result);
  // The calls above are well nested, so the writer cannot refuse the document.
  return std::move(w).Finish().value_or(std::string());
}

}  // namespace workbookexport
