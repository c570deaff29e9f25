// The gates that keep the network-facing handlers (execution billing, company connection,
// credential restore, LINE sync run, the B2B replies and the signed pre-authentication routes)
// still while a machine transfer is under way. Both the loopback pipeline and the public origin
// wrap those handlers with them; the answers are plain text, not JSON, because the transfer tool
// and the web application match the code line as it is.
#pragma once

#include <string>
#include <string_view>

#include "base/http/response.h"

namespace platform::machinetransfer::gates {

// 503 with the plain-text body code + "\n" (text/plain; charset=utf-8, nosniff, no stale
// Content-Length).
void WriteTransferAnswer(base::http::ResponseWriter& w, std::string_view code);

// What replaces a network-facing handler when the server started offline: every request answers
// 503 "TRANSFER_QUARANTINED".
base::http::Handler QuarantineOnlineHandler();

// Before every request: the source-freeze marker present or unreadable answers 503
// "TRANSFER_FROZEN"; then the source-retired marker present or unreadable answers 503
// "TRANSFER_RETIRED"; otherwise next runs.
base::http::Handler SourceFreezeOnlineHandler(std::string attachment_dir, base::http::Handler next);

}  // namespace platform::machinetransfer::gates
