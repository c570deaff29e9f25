// The downloads of the case HTTP interface: the workbook answer and the source-history routes.
#include <string>

#include "base/http/mux.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/source_history.h"

namespace executionbilling {

void WriteWorkbookDownload(base::http::ResponseWriter& w, std::string_view filename,
                           std::string_view bytes) {
  w.header().Set("Content-Type",
                 "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet");
  // The names hold only token characters, so they go without quotes.
  w.header().Set("Content-Disposition", "attachment; filename=" + std::string(filename));
  w.header().Set("Content-Length", std::to_string(bytes.size()));
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

void Handler::ServeSourceHistory(base::http::ResponseWriter& w, base::http::Request& req,
                                 const std::vector<std::string_view>& parts,
                                 const base::uuid::Uuid& actor,
                                 const base::uuid::Uuid& case_id) const {
  const bool workbook = parts.size() == 3 && parts[2] == "export.xlsx";
  if (req.method != "GET" || (parts.size() != 2 && !workbook)) {
    base::http::WriteError(w, "404 page not found", 404);
    return;
  }
  base::Result<ledger::SourceHistoryFilter> filter =
      ledger::SourceHistoryFilterFromQuery(req.raw_query);
  if (!filter) {
    Reply(w, {}, filter.error());
    return;
  }
  base::Result<base::json::Value> history = store_->SourceHistory(req.ctx, *filter, actor, case_id);
  if (!history) {
    Reply(w, {}, history.error());
    return;
  }
  if (!workbook) {
    Reply(w, *history, {});
    return;
  }
  base::Result<std::string> bytes = ledger::BuildSourceHistoryWorkbook(*history);
  if (!bytes) {
    Reply(w, {}, bytes.error());
    return;
  }
  WriteWorkbookDownload(w, "execution-source-history-" + case_id.ToString() + ".xlsx", *bytes);
}

}  // namespace executionbilling
