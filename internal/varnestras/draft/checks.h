// Inside the drafts package: the checks that settle a calculated document against the database
// before it is stored (catalogue price snapshots, the enterprise customer, project and contact,
// the quote format), each in the caller's transaction, and the calculation they repeat after a
// rewrite. Each failure is a draft Error (draft.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/varnestras/document/result.h"
#include "internal/varnestras/draft/draft.h"

namespace varnestras::draft {

// An INTERNAL_ERROR with err as its cause.
inline base::Error Internal(base::Error err) {
  return NewError(kInternalError, {}, std::move(err));
}

// The calculation of a document: an INTERNAL_ERROR for the engine's own failures, a
// VALIDATION_ERROR with the document's field errors one for one.
base::Result<document::Result> calculate(std::string_view document);

// The id of a UUID text; none for no text or another text.
std::optional<base::uuid::Uuid> ParsedId(const std::optional<std::string>& text);

// ---- catalogue price snapshots ----

// What the checks read of a line (every value as text; members not listed are ignored).
struct catalogItemSnapshot {
  std::optional<std::string> itemId{};
  std::optional<std::string> code{};
  std::optional<std::string> name{};
  friend bool operator==(const catalogItemSnapshot&, const catalogItemSnapshot&) = default;
};

struct catalogPriceSnapshot {
  std::string priceSource{};
  std::string itemPriceEntryId{};
  std::string priceUpdatedAt{};  // of sourceRevision
  std::string unit{};
  std::string originalTaxBasis{};
  std::string originalUnitPrice{};
  std::string normalizedNetUnitPrice{};
  friend bool operator==(const catalogPriceSnapshot&, const catalogPriceSnapshot&) = default;
};

// A line of the node tree; groups are walked through, not listed.
struct catalogNode {
  std::string id{};
  catalogItemSnapshot item{};
  std::string unit{};
  catalogPriceSnapshot basePriceSnapshot{};
};

// The lines of a document, depth first in document order.
using CatalogLines = std::vector<catalogNode>;
base::Result<CatalogLines> catalogLines(std::string_view document);

// Every ITEM_PRICE line must match the catalogue's current state.
base::Error validateNewCatalogReferences(const base::Context& ctx, base::pg::Tx& tx,
                                         std::string_view document);
// A new draft: against the catalogue, or against a live historical version whose unchanged
// lines keep their prices.
base::Error validateCreateCatalogReferences(const base::Context& ctx, base::pg::Tx& tx,
                                            std::string_view document,
                                            const std::optional<base::uuid::Uuid>& historical);
// An autosave: new lines and refreshed ones against the catalogue, kept lines unchanged.
base::Error validateCatalogUpdate(const base::Context& ctx, base::pg::Tx& tx,
                                  const CatalogLines& previous, const CatalogLines& next,
                                  const std::vector<std::string>& refresh_ids);

// ---- customer and project ----

struct CustomerIdentity {
  std::string customer_type{};  // "ENTERPRISE" or "PERSONAL"
  std::optional<base::uuid::Uuid> enterprise_customer_id{};
  std::optional<std::string> personal_snapshot{};  // the customer object, for a personal customer
};

// An enterprise customer found (or created) by its tax id, its id written into the document.
base::Result<document::Result> resolveEnterpriseCustomer(const base::Context& ctx, base::pg::Tx& tx,
                                                         base::Time now,
                                                         const base::uuid::Uuid& actor,
                                                         document::Result result);
// The project and its responsible contact checked, their master data written into the document.
base::Result<document::Result> resolveEnterpriseProject(const base::Context& ctx, base::pg::Tx& tx,
                                                        bool project_required,
                                                        document::Result result);
base::Result<CustomerIdentity> customerIdentity(const document::Result& result);
base::Result<std::optional<base::uuid::Uuid>> projectIdentity(const document::Result& result);
// "STANDARD" without a project.
base::Result<std::string> projectVarnestraFormat(const base::Context& ctx, base::pg::Tx& tx,
                                                 const std::optional<std::string>& project_id);
base::Result<std::string> varnestraFormatForProjectID(
    const base::Context& ctx, base::pg::Tx& tx, const std::optional<base::uuid::Uuid>& project_id);

// What a reopened draft's document must keep of its case.
struct CaseIdentity {
  std::string customer_type{};
  std::optional<base::uuid::Uuid> enterprise_customer_id{};
  std::optional<base::uuid::Uuid> enterprise_project_id{};
  std::optional<std::string> customer_tax_id{};  // the case customer's current tax id
  std::optional<std::string> personal_snapshot{};
};
base::Error validateIdentity(const CaseIdentity& c, const document::Result& result);

// Equal as JSON values: member order aside, numbers by value.
bool jsonEqual(std::string_view a, std::string_view b);

}  // namespace varnestras::draft
