#include "internal/rfqexchange/rfqexchange.h"

#include <utility>

#include "platform/auth/stand_in.h"

namespace rfqexchange {

Store::Store(base::pg::Pool pool, std::shared_ptr<varnestras::history::Store> history,
             base::Clock clock)
    : pool_(std::move(pool)), history_(std::move(history)), clock_(std::move(clock)) {}

base::Error Store::ImportFromGateway(const base::Context&, platform::b2bgateway::Client&,
                                     const platform::b2bgateway::ReceivedDocument&) {
  return kNotImplemented;
}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::auth::NotImplementedRoutes(kRoutes);
}

base::http::Handler NewGatewayHandler(std::shared_ptr<Store>,
                                      std::shared_ptr<quoteaccess::AccessResolver>,
                                      std::shared_ptr<quoteaccess::CurrentUserReader>,
                                      std::shared_ptr<platform::b2bgateway::Client>) {
  return platform::auth::NotImplementedRoutes({
      "GET /api/v1/b2b-gateway",
      "POST /api/v1/quote-versions/{versionId}/rfq-reply/gateway",
      "GET /api/v1/quote-versions/{versionId}/rfq-reply/gateway",
  });
}

}  // namespace rfqexchange
