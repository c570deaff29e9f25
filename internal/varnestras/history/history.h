// Quote version history: the list of saved versions, the list of open drafts, one version in
// full, and reopening a saved version as its case's editable draft. It reads the draft, version
// and case tables and writes only when it reopens a version (one draft, the case's activity time
// and one audit event, in one transaction). Every answer is read fresh from the database.
//
// The same Store serves both route tables and the RFQ reply export, which reads versions through
// Get with the same access check. The store and the handlers are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace varnestras::history {

// The pattern of each handler below, from the route tables beside them.
extern const std::span<const std::string_view> kListRoutes;
extern const std::span<const std::string_view> kDetailRoutes;
extern const std::span<const std::string_view> kDraftRoutes;
extern const std::span<const std::string_view> kDraftListRoutes;

// The version list answers at most this many rows, newest first, without paging.
inline constexpr std::size_t kMaxListedVersions = 100;

// The version is not there, its case is soft-deleted or the version is deleted (and, for a
// reopening, voided).
inline const base::Error kVersionNotFound = base::Sentinel("varnestra version not found");
// A reopening of a version whose case outcome is not IN_PROGRESS.
inline const base::Error errInvalidState = base::Sentinel("varnestra case is not in progress");
// A reopening while the case's draft is locked by someone else, an ADMIN included.
inline const base::Error errDraftLocked =
    base::Sentinel("varnestra draft is locked by another user");

// One saved version in the version list.
struct VersionSummary {
  base::uuid::Uuid QuoteCaseID;
  std::string QuoteNumber;
  base::uuid::Uuid QuoteVersionID;
  std::int64_t VersionNo = 0;
  std::string CustomerName;
  std::optional<std::string> ProjectName;
  std::string VarnestraFormat;
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
  base::Time SavedAt;
  // "FILE" or "GATEWAY" when the case answers an inquiry that an RFQ import created.
  std::optional<std::string> RFQChannel;
};

// The case owner as the version recorded them; a member the snapshot lacks is empty.
struct Reporter {
  std::string Name;
  std::string Phone;
  std::string Email;
};

// One version in full. RFQChannel is always empty here.
struct VersionDetail {
  VersionSummary Summary;
  history::Reporter Reporter;
  base::json::Value Document;  // the stored quote document (legacy samples repaired)
};

// One open draft in the draft list; the name, project and gross total come from its document.
struct DraftSummary {
  base::uuid::Uuid DraftID;
  base::uuid::Uuid QuoteCaseID;
  std::string QuoteNumber;  // "" while the case has none
  std::int64_t Revision = 0;
  std::string CustomerName;  // "" when the document has none
  std::optional<std::string> ProjectName;
  std::string VarnestraFormat;  // the case project's, "STANDARD" without a project
  std::int64_t GrossTotal = 0;  // 0 when the document has none
  base::Time UpdatedAt;
};

// The answer of a reopening: the first nine members of the draft answer, in its order.
struct DraftResponse {
  base::uuid::Uuid DraftID;
  base::uuid::Uuid QuoteCaseID;
  std::int64_t Revision = 0;
  base::json::Value Document;
  std::int64_t NetTotal = 0;
  std::int64_t TaxTotal = 0;
  std::int64_t GrossTotal = 0;
  bool IdentityLocked = true;
  std::string VarnestraFormat;  // the reopened version's
};

// The JSON objects of the routes, members in the order above.
void WriteJson(base::json::Writer& out, const VersionSummary& v);
void WriteJson(base::json::Writer& out, const VersionDetail& v);
void WriteJson(base::json::Writer& out, const DraftSummary& d);
void WriteJson(base::json::Writer& out, const DraftResponse& d);

// What the RFQ reply export reads.
class VersionReader {
 public:
  virtual ~VersionReader() = default;
  // Allowed by RequireVersionView; a voided version is answered like any other.
  // kVersionNotFound, or the access check's error (quoteaccess::ErrNotFound,
  // ErrUnauthenticated).
  virtual base::Result<VersionDetail> Get(const base::Context& ctx, const base::uuid::Uuid& actor,
                                          const base::uuid::Uuid& version_id) = 0;
};

// What the route handlers call.
class Repository : public VersionReader {
 public:
  // Versions neither voided nor deleted of cases not deleted, newest saved first, at most
  // kMaxListedVersions. scope "mine" lists the actor's own cases (for ADMINs too); "all" is
  // quoteaccess::ErrForbidden unless the actor may view every quote.
  virtual base::Result<std::vector<VersionSummary>> List(const base::Context& ctx,
                                                         const base::uuid::Uuid& actor,
                                                         quoteaccess::Scope scope) = 0;
  // Drafts of cases not deleted, whoever holds their lock, last changed first, no limit.
  virtual base::Result<std::vector<DraftSummary>> ListDrafts(const base::Context& ctx,
                                                             const base::uuid::Uuid& actor,
                                                             quoteaccess::Scope scope) = 0;
  // Reopens the version as its case's draft, locked to the actor; hands back the case's draft
  // unchanged when the actor already holds it. Only the case owner or an ADMIN may.
  // quoteaccess::ErrNotFound, kVersionNotFound (also for a voided version), errInvalidState,
  // errDraftLocked, or a unique violation when another path inserted the draft first.
  virtual base::Result<DraftResponse> CreateDraft(const base::Context& ctx,
                                                  const base::uuid::Uuid& version_id,
                                                  const base::uuid::Uuid& actor) = 0;
};

class Store : public Repository {
 public:
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::Store> access);

  base::Result<std::vector<VersionSummary>> List(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 quoteaccess::Scope scope) override;
  base::Result<std::vector<DraftSummary>> ListDrafts(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor,
                                                     quoteaccess::Scope scope) override;
  base::Result<VersionDetail> Get(const base::Context& ctx, const base::uuid::Uuid& actor,
                                  const base::uuid::Uuid& version_id) override;
  base::Result<DraftResponse> CreateDraft(const base::Context& ctx,
                                          const base::uuid::Uuid& version_id,
                                          const base::uuid::Uuid& actor) override;

 private:
  // Whether a list in scope holds only the actor's cases, or Resolve's or the scope's error.
  base::Result<bool> OwnerOnly(const base::Context& ctx, const base::uuid::Uuid& actor,
                               quoteaccess::Scope scope);

  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::Store> access_;
};

// The four routes answer {"data": …} on success and {"error":{"code","message"}} on failure.
// kListRoutes: ?scope=mine (also when absent or blank) or all.
base::http::Handler NewListHandler(std::shared_ptr<Repository> store);
// kDetailRoutes
base::http::Handler NewDetailHandler(std::shared_ptr<Repository> store);
// kDraftRoutes: 201; no request body is read.
base::http::Handler NewDraftHandler(std::shared_ptr<Repository> store);
// kDraftListRoutes: ?scope as for kListRoutes.
base::http::Handler NewDraftListHandler(std::shared_ptr<Repository> store);

}  // namespace varnestras::history
