/*
 * Puts the two attribution headers on a response before the wrapped handler runs, so they are
 * already there when it starts to write.
 */
#include "cmd/varnestra-api/attribution.h"

#include <string>
#include <utility>

#include "base/encoding/percent.h"
#include "internal/varnestraproduct/varnestraproduct.h"

namespace {

// Encoded once, on the first call; the language makes that initialization thread-safe, so
// concurrent requests share one string.
const std::string& EncodedTagline() {
  static const std::string encoded =
      base::encoding::PercentEncode(varnestraproduct::kProductTagline);
  return encoded;
}

}  // namespace

void addProductAttribution(base::http::Header& header) {
  header.Set("X-Product-Attribution", varnestraproduct::kProductAttribution);
  header.Set("X-Product-Tagline-Encoded", EncodedTagline());
}

void setProductAttributionHeaders(base::http::ResponseWriter& w) {
  addProductAttribution(w.header());
}

base::http::Handler withProductAttribution(base::http::Handler next) {
  return [next = std::move(next)](base::http::ResponseWriter& w, base::http::Request& req) {
    setProductAttributionHeaders(w);
    next(w, req);
  };
}
