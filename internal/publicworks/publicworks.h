// Public-works (PCCES) quoting: the company-wide switch that turns the feature on (the single
// public_works_settings row), its handler, the policy that decides whether a quote format may be
// used now, and the project extensions: the four public-works facts kept beside a PCCES
// project.
// The stores, the policy and the handlers are safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/customers/customers.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "internal/varnestras/draft/draft.h"

namespace publicworks {

// The patterns of the settings and project-extension handlers, from the route tables beside them.
extern const std::span<const std::string_view> kSettingsRoutes;
extern const std::span<const std::string_view> kProjectExtensionRoutes;

// The customers package's errors themselves, so that its callers match what the policy returns.
inline const base::Error& ErrInvalidVarnestraFormat = customers::ErrInvalidVarnestraFormat;
inline const base::Error& ErrProjectFormatNotAllowed = customers::ErrProjectFormatNotAllowed;

// The local user of a change, as the settings name it.
struct ActorSummary {
  base::uuid::Uuid id;
  std::string display_name;
};

// The switch as the store reads it and the handler answers it.
struct Settings {
  bool enabled = false;
  // Whether the current user may change the switch; filled by the handler, never by the store.
  bool can_manage = false;
  // Both absent until the first change.
  std::optional<base::Time> updated_at;
  std::optional<ActorSummary> updated_by;
};

// What the policy needs of the settings: the switch as the caller's transaction sees it, since
// the policy is asked while that transaction holds its connection.
class ProjectFormatSettingsReader {
 public:
  virtual ~ProjectFormatSettingsReader() = default;
  // The switch row read in tx; a missing row is an error like any failed read.
  virtual base::Result<Settings> Read(const base::Context& ctx, base::pg::Tx& tx) = 0;
};

// What the handler needs of the settings.
class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;
  // The switch row; a missing row is an error like any failed read.
  virtual base::Result<Settings> Read(const base::Context& ctx) = 0;
  // Sets the switch for actor, also to the value it has; ErrForbidden (of the quote-access store)
  // when the management rule, checked in the same statement, refuses actor.
  virtual base::Result<Settings> Update(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        bool enabled) = 0;
};

// The switch over PostgreSQL; the clock stamps each change.
class SettingsStore : public SettingsRepository, public ProjectFormatSettingsReader {
 public:
  SettingsStore(base::pg::Pool pool, base::Clock clock);
  base::Result<Settings> Read(const base::Context& ctx) override;
  base::Result<Settings> Read(const base::Context& ctx, base::pg::Tx& tx) override;
  base::Result<Settings> Update(const base::Context& ctx, const base::uuid::Uuid& actor,
                                bool enabled) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

inline const base::Error ErrProjectExtensionNotFound =
    base::Sentinel("PCCES project extension not found");

// The four public-works facts of a PCCES project; the texts are empty, the agency nullopt, when
// the project has no extension row yet or the column is NULL.
struct ProjectExtension {
  base::uuid::Uuid enterprise_project_id;
  std::string project_code;
  std::string accounting_subject;
  std::string work_location;
  std::optional<std::string> agency_name;
};

// A change of the facts, already trimmed: the three texts non-empty, a blank agency nullopt.
struct ProjectExtensionInput {
  std::string project_code;
  std::string accounting_subject;
  std::string work_location;
  std::optional<std::string> agency_name;
};

// The extensions over PostgreSQL. A project is found only when it is PCCES, its customer is
// live, and the actor may see it (Read) or change it (Update): every such project for an
// administrator, for others the projects they created or hold a live quote case on, widened to
// every project for reading when the company does not restrict non-administrators. Anything else
// is ErrProjectExtensionNotFound.
class ProjectExtensionStore {
 public:
  ProjectExtensionStore(base::pg::Pool pool, base::Clock clock);
  base::Result<ProjectExtension> Read(const base::Context& ctx, const base::uuid::Uuid& project,
                                      const quoteaccess::Access& access);
  // Replaces the whole row (a missing agency clears a stored one) and answers it as stored.
  base::Result<ProjectExtension> Update(const base::Context& ctx, const base::uuid::Uuid& actor,
                                        const base::uuid::Uuid& project,
                                        const quoteaccess::Access& access,
                                        const ProjectExtensionInput& input);

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

inline const base::Error ErrConfirmationIdempotencyKeyReused =
    base::Sentinel("confirmation idempotency key reused");
inline const base::Error ErrConfirmationIdempotencyIncomplete =
    base::Sentinel("confirmation idempotency record is incomplete");

// The idempotency record of one import confirmation, inside the confirmation's transaction.
struct ConfirmationIdempotencyClaim {
  base::uuid::Uuid id;
  bool replayed = false;
  std::string response;  // the stored response document; set only when replayed
};
// "/api/v1/pcces-workbook-imports/<id>/confirm".
std::string ConfirmationEndpoint(const base::uuid::Uuid& import_id);
// 64 lower-case hex digits of SHA-256 over the request's compact JSON.
std::string HashConfirmationRequest(std::string_view request_json);
// A new PENDING record, or the existing one of actor, endpoint and key: replayed when COMPLETED
// with the same hash, ErrConfirmationIdempotencyKeyReused for another hash, and
// ErrConfirmationIdempotencyIncomplete while still PENDING (another transaction holds it).
base::Result<ConfirmationIdempotencyClaim> ClaimConfirmationIdempotency(
    const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& actor,
    std::string_view endpoint, std::string_view key, std::string_view request_json, base::Time now);
base::Error CompleteConfirmationIdempotency(const base::Context& ctx, base::pg::Tx& tx,
                                            const base::uuid::Uuid& record,
                                            std::string_view response_json, int status,
                                            std::string_view resource_type,
                                            const base::uuid::Uuid& resource, base::Time now);

// STANDARD always, without reading the switch; PCCES only while the switch is on
// (ErrProjectFormatNotAllowed while off, a failed read as it came); any other text, lower case
// included, ErrInvalidVarnestraFormat.
class ProjectFormatPolicy : public customers::ProjectFormatPolicy,
                            public varnestras::draft::VarnestraFormatPolicy {
 public:
  explicit ProjectFormatPolicy(std::shared_ptr<ProjectFormatSettingsReader> settings);
  base::Error ValidateCreateProjectFormat(const base::Context& ctx, base::pg::Tx& tx,
                                          std::string_view format) override;
  base::Error ValidateCreateVarnestraFormat(const base::Context& ctx, base::pg::Tx& tx,
                                            std::string_view format) override;

 private:
  std::shared_ptr<ProjectFormatSettingsReader> settings_;
};

// Whether user may change the switch in the company stage the user was read with: the system
// administrator before the company is active, a company administrator once it is, nobody in an
// unknown stage.
bool CanManageSettings(const quoteaccess::CurrentUser& user);

// kSettingsRoutes: every active user reads the switch; CanManageSettings decides who changes it.
base::http::Handler NewSettingsHandler(std::shared_ptr<SettingsRepository> repository,
                                       std::shared_ptr<quoteaccess::CurrentUserReader> users);
// kProjectExtensionRoutes
base::http::Handler NewProjectExtensionHandler(std::shared_ptr<ProjectExtensionStore> store,
                                               std::shared_ptr<quoteaccess::AccessResolver> access);

}  // namespace publicworks
