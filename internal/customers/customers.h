// Enterprise customers with their aliases, contacts, projects, addresses and customer levels.
// A stand-in for now: the handler answers 401, 405 and otherwise 501 in the customers' error
// shape ({"error":{"status","code"}}).
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/json_response.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace customers {

inline constexpr std::string_view kRoutes[] = {
    "GET /api/v1/enterprise-customers",
    "POST /api/v1/enterprise-customers",
    "GET /api/v1/enterprise-customers/{customerId}",
    "PATCH /api/v1/enterprise-customers/{customerId}",
    "DELETE /api/v1/enterprise-customers/{customerId}",
    "POST /api/v1/enterprise-customers/{customerId}/restore",
    "POST /api/v1/enterprise-customers/{customerId}/aliases",
    "POST /api/v1/enterprise-customers/{customerId}/contacts",
    "PATCH /api/v1/enterprise-customers/{customerId}/contacts/{contactId}",
    "GET /api/v1/enterprise-customers/{customerId}/projects",
    "POST /api/v1/enterprise-customers/{customerId}/projects",
    "PATCH /api/v1/enterprise-customers/{customerId}/projects/{projectId}",
    "POST /api/v1/enterprise-customers/{customerId}/addresses",
    "PATCH /api/v1/enterprise-customers/{customerId}/addresses/{addressId}",
    "PUT /api/v1/enterprise-customers/{customerId}/level",
    "GET /api/v1/customer-levels",
    "POST /api/v1/customer-levels",
    "PATCH /api/v1/customer-levels/{levelId}",
    "DELETE /api/v1/customer-levels/{levelId}",
    "POST /api/v1/customer-levels/{levelId}/rule-versions",
};

inline constexpr base::http::ErrorShape kErrorShape = {.status = true};

// Decides whether a project may be created with a quote format ("STANDARD", "PCCES") now; the
// public-works settings own the answer. Implementations are safe for concurrent use.
class ProjectFormatPolicy {
 public:
  virtual ~ProjectFormatPolicy() = default;
  virtual base::Error ValidateCreateProjectFormat(const base::Context& ctx,
                                                  std::string_view format) = 0;
};

// Customers in the database. Safe for concurrent use: every call works through the pool.
class Store {
 public:
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::AccessResolver> access,
        std::shared_ptr<ProjectFormatPolicy> formats);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  std::shared_ptr<ProjectFormatPolicy> formats_;
};

// kRoutes.
base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace customers
