/*
 * Answers requests with a 503 code line while a machine transfer holds the server back, either
 * unconditionally or after reading the source markers. The markers are looked up again on each
 * request, so a change takes effect without a restart.
 */
#include "platform/machinetransfer/gates/transfergates.h"

#include <string>
#include <utility>

#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::gates {

// The headers must be settled before WriteHeader sends them. A Content-Length left by an earlier
// handler would describe a different body.
void WriteTransferAnswer(base::http::ResponseWriter& w, std::string_view code) {
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(503);
  (void)w.Write(std::string(code) + "\n");
}

base::http::Handler QuarantineOnlineHandler() {
  return [](base::http::ResponseWriter& w, base::http::Request&) {
    WriteTransferAnswer(w, "TRANSFER_QUARANTINED");
  };
}

base::http::Handler SourceFreezeOnlineHandler(std::string attachment_dir,
                                              base::http::Handler next) {
  return [dir = std::move(attachment_dir), next = std::move(next)](base::http::ResponseWriter& w,
                                                                   base::http::Request& req) {
    // A marker that cannot be read counts as present: serving during a transfer could fork the
    // data between the two machines.
    base::Result<bool> frozen = machinetransfer::markers::SourceFrozen(req.ctx, dir);
    // Freeze is tested first, so a source with both markers answers TRANSFER_FROZEN.
    if (!frozen || *frozen) return WriteTransferAnswer(w, "TRANSFER_FROZEN");
    base::Result<bool> retired = machinetransfer::markers::SourceRetired(req.ctx, dir);
    if (!retired || *retired) return WriteTransferAnswer(w, "TRANSFER_RETIRED");
    next(w, req);
  };
}

}  // namespace platform::machinetransfer::gates
