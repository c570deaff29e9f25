// The company binding: the singleton row that binds this installation to a company on the
// maker's cloud services (no row: the LOCAL stage). Written only by the company connector; read
// by most packages through BindingLoader.
// The store and every BindingLoader are safe for concurrent use.
#pragma once

#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace platform::companyconnection {

inline const base::Error kBindingNotFound = base::Sentinel("company binding not found");

struct CompanyBinding {
  std::string installation_id;
  std::string organization_id;
  std::string organization_name;
  std::string hostname;
  std::string stage;  // "COMPANY_PENDING" or "ACTIVE"
  std::optional<std::string> tax_id;
};

class BindingLoader {
 public:
  virtual ~BindingLoader() = default;
  // The binding, or kBindingNotFound when the installation is not bound.
  virtual base::Result<CompanyBinding> Load(const base::Context& ctx) = 0;
};

class PostgresBindingStore : public BindingLoader {
 public:
  PostgresBindingStore(base::pg::Pool pool, base::Clock clock);
  base::Result<CompanyBinding> Load(const base::Context& ctx) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

}  // namespace platform::companyconnection
