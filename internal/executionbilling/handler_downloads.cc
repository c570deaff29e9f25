// The downloads of the case HTTP interface: the workbook answer and the source-history routes.
#include <string>

#include "base/http/mux.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/source_history.h"
#include "internal/executionbilling/routes.h"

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

namespace {

// GET …/source-history, as JSON or as its workbook.
void ServeSourceHistory(const RouteCall& c, const std::shared_ptr<Store>& store, bool workbook) {
  base::Result<ledger::SourceHistoryFilter> filter =
      ledger::SourceHistoryFilterFromQuery(c.req.raw_query);
  if (!filter) {
    Reply(c.w, {}, filter.error());
    return;
  }
  base::Result<base::json::Value> history =
      store->SourceHistory(c.req.ctx, *filter, c.actor, c.case_id);
  if (!history) {
    Reply(c.w, {}, history.error());
    return;
  }
  if (!workbook) {
    ReplyInOrder(c.w, *history);
    return;
  }
  base::Result<std::string> bytes = ledger::BuildSourceHistoryWorkbook(*history);
  if (!bytes) {
    Reply(c.w, {}, bytes.error());
    return;
  }
  WriteWorkbookDownload(c.w, "execution-source-history-" + c.case_id.ToString() + ".xlsx", *bytes);
}

}  // namespace

void HandlerRoutes::SourceHistory(const RouteCall& c) {
  ServeSourceHistory(c, c.handler.store_, false);
}
void HandlerRoutes::SourceHistoryWorkbook(const RouteCall& c) {
  ServeSourceHistory(c, c.handler.store_, true);
}

// Anything else below …/source-history, HEAD included, is the mux's plain 404.
void HandlerRoutes::SourceHistoryNotFound(const RouteCall& c) {
  base::http::WriteError(c.w, "404 page not found", 404);
}

}  // namespace executionbilling
