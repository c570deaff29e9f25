// Reading and writing of the costing bodies, shared by Handler and AnalysisHandler. Private to
// the package.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/json/decode.h"
#include "base/json/value.h"

namespace costs {

struct AICandidateInput;

// A Handler that serves every request with one shared, immutable handler object.
template <typename H>
base::http::Handler Serving(std::shared_ptr<const H> handler) {
  return [handler = std::move(handler)](base::http::ResponseWriter& w, base::http::Request& req) {
    handler->Serve(w, req);
  };
}

// Costing bodies are a handful of short texts; a body past this is no costing request.
inline constexpr std::size_t kMaxBodyBytes = 1 << 20;

// Reads the body as exactly one JSON object with only the members declare declares; an error
// when it is larger than kMaxBodyBytes, not JSON, or has another member.
base::Error Decode(base::http::Request& req,
                   const std::function<void(base::json::ObjectDecoder&)>& declare);

// With err empty: status and {"data": data}. Otherwise the error's answer, by the one mapping of
// the package's errors.
void WriteData(base::http::ResponseWriter& w, int status, const base::Error& err,
               base::json::Value data = {});
// status and {"error":{"code":code}}.
void WriteError(base::http::ResponseWriter& w, int status, std::string_view code);

// Decimal text as the bodies carry it: trimmed, optional sign, digits with at most one point,
// optional exponent.
std::optional<base::decimal::Decimal> ParseDecimal(std::string_view text);
// Whether value, rounded to places as its numeric column stores it, has at most integer_digits
// digits before the point, and whether it is stored as zero: checked before the write, so that
// what is stored is what was validated.
bool FitsColumn(const base::decimal::Decimal& value, int places, int integer_digits);
bool StoresAsZero(const base::decimal::Decimal& value, int places);
// A confirmed AI candidate as analyses store and list it; code and name are left out when empty.
base::json::Value AICandidateJson(const AICandidateInput& candidate);

// The text trimmed of white space, as users' texts are.
std::string TrimText(std::string_view text);

}  // namespace costs
