// The product attribution every answer carries, on the loopback side and on the public origin.
// Stateless; safe for concurrent use.
#pragma once

#include "base/http/header.h"
#include "base/http/response.h"

// Sets X-Product-Attribution and X-Product-Tagline-Encoded in header.
void addProductAttribution(base::http::Header& header);
// The same on the header of w, before anything is written.
void setProductAttributionHeaders(base::http::ResponseWriter& w);
// Stage 2 of the loopback chain: the attribution on every answer, then next.
base::http::Handler withProductAttribution(base::http::Handler next);
