/*
 * Builds the handler for kRoutes from the platform's NotImplementedRoutes; neither the store nor
 * the user reader is used.
 */
#include "internal/smartvarnestra/smartvarnestra.h"

#include "platform/standin/standin.h"

namespace smartvarnestra {

base::http::Handler NewHandler(std::shared_ptr<Store>,
                               std::shared_ptr<quoteaccess::CurrentUserReader>) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

}  // namespace smartvarnestra
