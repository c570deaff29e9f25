#include "internal/rfqexchange/rfqexchange.h"

#include <utility>

#include "platform/standin/standin.h"

namespace rfqexchange {

Store::Store(base::pg::Pool pool, std::shared_ptr<varnestras::history::Store> history,
             base::Clock clock)
    : pool_(std::move(pool)), history_(std::move(history)), clock_(std::move(clock)) {}

base::Error Store::ImportFromGateway(const base::Context&, platform::b2bgateway::Client&,
                                     const platform::b2bgateway::Received&) {
  return platform::standin::kNotImplemented;
}

base::http::Handler NewHandler(std::shared_ptr<Store>) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

base::http::Handler NewGatewayHandler(std::shared_ptr<Store>,
                                      std::shared_ptr<quoteaccess::AccessResolver>,
                                      std::shared_ptr<quoteaccess::CurrentUserReader>,
                                      std::shared_ptr<platform::b2bgateway::Client>) {
  return platform::standin::NotImplementedRoutes(kGatewayRoutes);
}

}  // namespace rfqexchange
