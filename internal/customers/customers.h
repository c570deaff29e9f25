// Enterprise customers with their aliases, contacts, addresses, projects and customer levels: the
// store over their tables and the JSON handler of their routes. Other subsystems read these
// tables in SQL and insert customers by tax id, relying on the tax id being unique.
// The store, the handler and every ProjectFormatPolicy are safe for concurrent use.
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
#include "base/http/json_response.h"
#include "base/http/response.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace customers {

// The routes of the handler, from the route table beside it.
extern const std::span<const std::string_view> kRoutes;

inline constexpr base::http::ErrorShape kErrorShape = {.status = true};

// The customer, or the contact, address, project or level named, does not exist or is not live.
inline const base::Error ErrNotFound = base::Sentinel("customer not found");
// A unique or foreign-key constraint refused the write.
inline const base::Error ErrConflict = base::Sentinel("customer conflict");
// A level that was ever assigned stays for good.
inline const base::Error ErrLevelInUse = base::Sentinel("customer level is in use");
// A project's responsible contact is not an active contact of its customer, or a contact that
// is responsible for an active project would be deactivated.
inline const base::Error ErrInvalidProject = base::Sentinel("invalid customer project");
inline const base::Error ErrInvalidVarnestraFormat = base::Sentinel("invalid varnestra format");
inline const base::Error ErrProjectFormatNotAllowed =
    base::Sentinel("project varnestra format is not allowed");

// The quote format of a project, fixed when the project is created: "STANDARD" for ordinary
// quotes, "PCCES" for public-works ones. Any other text, the empty one included, is no format.
class VarnestraFormat {
 public:
  static constexpr std::string_view kStandard = "STANDARD";
  static constexpr std::string_view kPcces = "PCCES";

  VarnestraFormat() = default;
  explicit VarnestraFormat(std::string_view text) : text_(text) {}

  // Exactly one of the two upper-case texts.
  bool IsValid() const noexcept { return text_ == kStandard || text_ == kPcces; }
  const std::string& text() const noexcept { return text_; }
  friend bool operator==(const VarnestraFormat&, const VarnestraFormat&) = default;

 private:
  std::string text_;
};

// Decides whether a project may be created with a quote format now; the public-works settings
// own the answer. Nothing when allowed, ErrProjectFormatNotAllowed for a format the installation
// does not allow at the moment, ErrInvalidVarnestraFormat for a text that is no format, any
// other error when it cannot decide. What it reads it reads in tx, the transaction that creates
// the project. Implementations are safe for concurrent use.
class ProjectFormatPolicy {
 public:
  virtual ~ProjectFormatPolicy() = default;
  virtual base::Error ValidateCreateProjectFormat(const base::Context& ctx, base::pg::Tx& tx,
                                                  std::string_view format) = 0;
};

struct Summary {
  base::uuid::Uuid id;
  std::string tax_id;
  std::string legal_name;
  std::string note;  // empty when none
  std::optional<base::uuid::Uuid> level_id;
  std::string level_name;  // empty without a level
  std::string rule_text;   // the newest rule version of the level; empty when none
  base::Time updated_at;
  std::optional<base::Time> deleted_at;
};

// The optional texts read as empty when NULL and are stored as NULL when empty.
struct Contact {
  base::uuid::Uuid id = {};
  std::string name = {};
  std::string title = {};
  std::string phone = {};
  std::string email = {};
  std::string note = {};
  bool is_active = false;
};

struct Address {
  base::uuid::Uuid id = {};
  std::string address_type = {};
  std::string address = {};
  std::string note = {};
  bool is_active = false;
};

struct QuoteVersion {
  base::uuid::Uuid id;
  std::int32_t version_no = 0;
  base::Time saved_at;
  std::int64_t gross_total = 0;  // whole New Taiwan dollars
};

struct QuoteCase {
  base::uuid::Uuid id;
  std::string quote_number;  // empty before the case has one
  std::string outcome;
  base::Time latest_activity_at;
  std::vector<QuoteVersion> versions = {};  // never empty
};

struct Detail {
  Summary summary;
  std::vector<std::string> aliases;
  std::vector<Contact> contacts;
  std::vector<Address> addresses;
  std::vector<QuoteCase> cases;
};

struct Project {
  base::uuid::Uuid id;
  base::uuid::Uuid enterprise_customer_id;
  std::string name;
  VarnestraFormat varnestra_format;
  base::uuid::Uuid responsible_contact_id;
  Contact responsible_contact = {};
  bool is_active = false;
  base::Time updated_at = {};
};

struct Level {
  base::uuid::Uuid id;
  std::string code;
  std::string name;
  std::int32_t display_order = 0;
  bool is_active = false;
  std::int32_t rule_version_no = 0;  // 0 without a rule version
  std::string rule_text;
  std::optional<base::Time> rule_effective_at;
  bool can_delete = false;  // no assignment, current or ended, ever named the level
};

// Customers, projects and levels in the database. The store neither trims nor validates texts:
// the handler does, and the tables' checks back it up. "actor" is the acting user, written into
// the audit columns; every timestamp one operation writes is one reading of the clock.
// Safe for concurrent use: every call works through the pool.
class Store {
 public:
  // access resolves the actor's quote access for the recent list and the detail; formats is
  // asked before every project creation.
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::AccessResolver> access,
        std::shared_ptr<ProjectFormatPolicy> formats);

  // Customers whose tax id, legal name or an alias contains search case-insensitively (a percent
  // sign or underscore in it matches as in LIKE; empty matches all), by legal name.
  base::Result<std::vector<Summary>> List(const base::Context& ctx, std::string_view search,
                                          bool include_deleted);
  // The same, at most limit of them.
  base::Result<std::vector<Summary>> ListLimited(const base::Context& ctx, std::string_view search,
                                                 bool include_deleted, int limit);
  // Live customers with live quote cases, the latest activity first.
  base::Result<std::vector<Summary>> ListRecent(const base::Context& ctx, int limit);
  // The same with only the actor's own cases counting when the actor is restricted to them.
  base::Result<std::vector<Summary>> ListRecentForActor(const base::Context& ctx, int limit,
                                                        const base::uuid::Uuid& actor);

  // The new customer's id; ErrConflict for a tax id any customer holds, deleted ones included.
  base::Result<base::uuid::Uuid> Create(const base::Context& ctx, std::string_view tax_id,
                                        std::string_view legal_name, std::string_view note,
                                        const base::uuid::Uuid& actor);
  base::Error Update(const base::Context& ctx, const base::uuid::Uuid& customer,
                     std::string_view legal_name, std::string_view note,
                     const base::uuid::Uuid& actor);
  // Deletes a live customer, or restores (deleted false) a deleted one; ErrNotFound otherwise.
  base::Error SetDeleted(const base::Context& ctx, bool deleted, const base::uuid::Uuid& customer,
                         const base::uuid::Uuid& actor);
  // A live customer with every quote case.
  base::Result<customers::Detail> Detail(const base::Context& ctx,
                                         const base::uuid::Uuid& customer);
  // A live customer with the quote cases the actor may see.
  base::Result<customers::Detail> DetailForActor(const base::Context& ctx,
                                                 const base::uuid::Uuid& customer,
                                                 const base::uuid::Uuid& actor);

  // Deleted customers accept aliases too; a missing customer or the same alias twice is
  // ErrConflict.
  base::Error AddAlias(const base::Context& ctx, const base::uuid::Uuid& customer,
                       std::string_view alias, const base::uuid::Uuid& actor);
  // contact.id is ignored; the new contact's id.
  base::Result<base::uuid::Uuid> AddContact(const base::Context& ctx,
                                            const base::uuid::Uuid& customer,
                                            const Contact& contact, const base::uuid::Uuid& actor);
  // ErrInvalidProject when the contact would be deactivated while responsible for an active
  // project.
  base::Error UpdateContact(const base::Context& ctx, const base::uuid::Uuid& customer,
                            const Contact& contact, const base::uuid::Uuid& actor);
  base::Result<base::uuid::Uuid> AddAddress(const base::Context& ctx,
                                            const base::uuid::Uuid& customer,
                                            const Address& address, const base::uuid::Uuid& actor);
  base::Error UpdateAddress(const base::Context& ctx, const base::uuid::Uuid& customer,
                            const Address& address, const base::uuid::Uuid& actor);

  // Projects of a live customer, active ones first, then by name.
  base::Result<std::vector<Project>> ListProjects(const base::Context& ctx,
                                                  const base::uuid::Uuid& customer);
  // CreateProjectWithFormat with STANDARD.
  base::Result<Project> CreateProject(const base::Context& ctx, std::string_view name,
                                      bool is_active, const base::uuid::Uuid& customer,
                                      const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& responsible_contact);
  // The insert and its read-back share one transaction, so a written project is never reported
  // as a failure.
  base::Result<Project> CreateProjectWithFormat(const base::Context& ctx, std::string_view name,
                                                bool is_active, const VarnestraFormat& format,
                                                const base::uuid::Uuid& customer,
                                                const base::uuid::Uuid& actor,
                                                const base::uuid::Uuid& responsible_contact);
  // Every statement in the caller's transaction, which the caller commits or rolls back.
  base::Result<Project> CreateProjectInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                   std::string_view name, bool is_active,
                                                   const base::uuid::Uuid& customer,
                                                   const base::uuid::Uuid& actor,
                                                   const base::uuid::Uuid& responsible_contact,
                                                   const VarnestraFormat& format);
  // Replaces name, responsible contact and active flag; the format never changes.
  base::Result<Project> UpdateProject(const base::Context& ctx, std::string_view name,
                                      bool is_active, const base::uuid::Uuid& customer,
                                      const base::uuid::Uuid& project,
                                      const base::uuid::Uuid& actor,
                                      const base::uuid::Uuid& responsible_contact);

  // Live levels, active or not, by display order and name.
  base::Result<std::vector<Level>> Levels(const base::Context& ctx);
  // A new level is always active.
  base::Result<base::uuid::Uuid> CreateLevel(const base::Context& ctx, std::string_view code,
                                             std::string_view name, std::int32_t display_order,
                                             const base::uuid::Uuid& actor);
  base::Error UpdateLevel(const base::Context& ctx, const base::uuid::Uuid& level,
                          std::string_view code, std::string_view name, std::int32_t display_order,
                          bool is_active, const base::uuid::Uuid& actor);
  // ErrLevelInUse for a level any assignment ever named.
  base::Error DeleteUnusedLevel(const base::Context& ctx, const base::uuid::Uuid& level,
                                const base::uuid::Uuid& actor);
  // The next rule version under the level's row lock, so concurrent additions are numbered
  // one after the other.
  base::Error AddRuleVersion(const base::Context& ctx, const base::uuid::Uuid& level,
                             std::string_view rule_text, const base::uuid::Uuid& actor);
  // Ends the current assignment and starts one for level (none: the customer keeps no level),
  // under the customer's row lock; the current level again writes nothing.
  base::Error AssignLevel(const base::Context& ctx, const base::uuid::Uuid& customer,
                          const std::optional<base::uuid::Uuid>& level,
                          const base::uuid::Uuid& actor);

 private:
  struct ListQuery;
  base::Result<std::vector<Summary>> ListWith(const base::Context& ctx, const ListQuery& q);
  base::Result<customers::Detail> DetailWith(const base::Context& ctx,
                                             const base::uuid::Uuid& customer, bool owner_only,
                                             const base::uuid::Uuid& actor);
  base::Result<std::vector<QuoteCase>> QuoteCases(const base::Context& ctx,
                                                  const base::uuid::Uuid& customer, bool owner_only,
                                                  const base::uuid::Uuid& actor);
  base::Time Now() const;

  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::AccessResolver> access_;
  std::shared_ptr<ProjectFormatPolicy> formats_;
};

// Serves kRoutes over store; every acting user may use every route.
base::http::Handler NewHandler(std::shared_ptr<Store> store);

}  // namespace customers
