// Requests for quote between companies: importing RFQ documents, replying with a quote version as
// a document or CSV, and the replies through the B2B gateway. A stand-in for now: the handlers
// answer 401, 405, 404 outside their routes and otherwise 501; ImportFromGateway answers
// platform::standin::kNotImplemented.
// The store and the handlers are safe for concurrent use.
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/rfqexchange/formats.h"
#include "internal/varnestras/history/history.h"
#include "platform/b2bgateway/b2bgateway.h"

namespace rfqexchange {

// The routes this family answers; the loopback route table registers the same list.
inline constexpr std::string_view kRoutes[] = {
    "POST /api/v1/rfq-exchange/imports",
    "GET /api/v1/rfq-exchange/inquiries/{inquiryId}",
    "GET /api/v1/rfq-exchange/inquiries/{inquiryId}/attachments/{index}",
    "POST /api/v1/quote-versions/{versionId}/rfq-reply",
    "POST /api/v1/quote-versions/{versionId}/rfq-reply.csv",
};

// The B2B reply routes, on the public side only.
inline constexpr std::string_view kGatewayRoutes[] = {
    "GET /api/v1/b2b-gateway",
    "POST /api/v1/quote-versions/{versionId}/rfq-reply/gateway",
    "GET /api/v1/quote-versions/{versionId}/rfq-reply/gateway",
};

class Store {
 public:
  Store(base::pg::Pool pool, std::shared_ptr<varnestras::history::Store> history,
        base::Clock clock);

  // The B2B gateway's receive function: imports one received document.
  base::Error ImportFromGateway(const base::Context& ctx, platform::b2bgateway::Client& directory,
                                const platform::b2bgateway::Received& document);

 private:
  base::pg::Pool pool_;
  std::shared_ptr<varnestras::history::Store> history_;
  base::Clock clock_;
};

// RFQ import and reply routes (both sides).
base::http::Handler NewHandler(std::shared_ptr<Store> store);

// The B2B reply routes (public side only); needs the company access stage ACTIVE.
base::http::Handler NewGatewayHandler(std::shared_ptr<Store> store,
                                      std::shared_ptr<quoteaccess::AccessResolver> versions,
                                      std::shared_ptr<quoteaccess::CurrentUserReader> users,
                                      std::shared_ptr<platform::b2bgateway::Client> gateway);

}  // namespace rfqexchange
