#include "platform/companyconnection/binding.h"

#include <utility>

namespace platform::companyconnection {

PostgresBindingStore::PostgresBindingStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::Result<CompanyBinding> PostgresBindingStore::Load(const base::Context& ctx) {
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "SELECT installation_id::text, organization_id::text, organization_name, hostname, stage, "
      "tax_id FROM company_binding WHERE singleton");
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(kBindingNotFound);
    return base::Fail(base::Wrap(row.error(), "load company binding"));
  }
  CompanyBinding b;
  base::Error err;
  auto text = [&](std::size_t column, std::string* out) {
    base::Result<std::string> v = row->Get<std::string>(column);
    if (v) *out = std::move(*v);
    if (!v && !err) err = v.error();
  };
  text(0, &b.installation_id);
  text(1, &b.organization_id);
  text(2, &b.organization_name);
  text(3, &b.hostname);
  text(4, &b.stage);
  base::Result<std::optional<std::string>> tax_id = row->Get<std::optional<std::string>>(5);
  if (tax_id) b.tax_id = std::move(*tax_id);
  if (!tax_id && !err) err = tax_id.error();
  if (err) return base::Fail(base::Wrap(err, "scan company binding"));
  return b;
}

}  // namespace platform::companyconnection
