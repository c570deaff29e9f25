/*
 * Each handler is built from its route list alone: kRoutes for the import and reply routes,
 * kGatewayRoutes for the B2B reply routes. The store and the other arguments are unnamed and do
 * not affect the result.
 */
#include "internal/rfqexchange/rfqexchange.h"

#include <utility>

#include "platform/standin/standin.h"

namespace rfqexchange {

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
