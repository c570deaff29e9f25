#include "internal/smartvarnestra/smartvarnestra.h"

#include <utility>

#include "platform/standin/standin.h"

namespace smartvarnestra {

Store::Store(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::http::Handler NewHandler(std::shared_ptr<Store>,
                               std::shared_ptr<quoteaccess::CurrentUserReader>) {
  return platform::standin::NotImplementedRoutes(kRoutes);
}

}  // namespace smartvarnestra
