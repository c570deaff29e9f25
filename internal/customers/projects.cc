/*
 * Lists, creates and updates the projects of a customer, keeping each one tied to a responsible
 * contact of that same customer. The writes put their conditions on the customer and the contact
 * into the SQL statement itself, so a broken condition shows up as zero changed rows, and
 * ProjectRelationshipError then finds out which one failed. After a successful write the row is
 * read back in the same transaction through ProjectWith, and the listing uses the same select text
 * and scanner. CreateProject and CreateProjectWithFormat both end in CreateProjectInTransaction,
 * which leaves the commit to its caller.
 */
#include <string>
#include <utility>

#include "internal/customers/customers.h"
#include "internal/customers/store_rows.h"

namespace customers {

using base::uuid::Uuid;
using internal::ConstraintError;
using internal::TimeParam;

namespace {

// A project with its responsible contact of the same customer.
constexpr std::string_view kProjectFrom =
    "SELECT p.id, p.enterprise_customer_id, p.name, p.varnestra_format, p.responsible_contact_id, "
    "k.id, k.name, COALESCE(k.title, ''), COALESCE(k.phone, ''), COALESCE(k.email, ''), "
    "COALESCE(k.note, ''), k.is_active, p.is_active, p.updated_at "
    "FROM enterprise_projects p JOIN enterprise_contacts k "
    "ON k.id = p.responsible_contact_id AND k.enterprise_customer_id = p.enterprise_customer_id ";

// Reads columns strictly in the order of kProjectFrom: five of the project, seven of the contact
// through ScanContact, then the last two of the project. Braced initialisers are evaluated left to
// right, so reordering the fields or the select list alone would put values in the wrong place.
base::Result<Project> ScanProject(const base::pg::Row& row) {
  base::pg::RowScanner r(row);
  Project p{
      .id = r.Id(),
      .enterprise_customer_id = r.Id(),
      .name = r.Get<std::string>(),
      .varnestra_format = VarnestraFormat(r.Get<std::string>()),
      .responsible_contact_id = r.Id(),
  };
  base::Result<Contact> contact = internal::ScanContact(r);
  if (!contact) return base::Fail(contact.error());
  p.responsible_contact = std::move(*contact);
  p.is_active = r.Get<bool>();
  p.updated_at = r.Time();
  if (base::Error err = r.Finish("project")) return base::Fail(err);
  return p;
}

// A missing or deleted customer is an ordinary false; only a failed query is an error, so callers
// must test both the result and its value.
base::Result<bool> ActiveCustomerExists(const base::Context& ctx, base::pg::Tx& tx,
                                        const Uuid& customer) {
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx, "SELECT 1 FROM enterprise_customers WHERE id = $1 AND deleted_at IS NULL", customer);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read customer"));
  return !rows->empty();
}

// Both ids must match, so a project of another customer looks the same as one that does not exist.
// The transaction is passed in so that a row written in it but not yet committed can be read.
base::Result<Project> ProjectWith(const base::Context& ctx, base::pg::Tx& tx, const Uuid& customer,
                                  const Uuid& project) {
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx, std::string(kProjectFrom) + "WHERE p.id = $1 AND p.enterprise_customer_id = $2", project,
      customer);
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotFound);
    return base::Fail(base::Wrap(row.error(), "read project"));
  }
  return ScanProject(*row);
}

// Why a project write changed nothing: the customer is gone, or else the contact is not an
// active contact of it (for an update, only when the project is the customer's at all).
base::Error ProjectRelationshipError(const base::Context& ctx, base::pg::Tx& tx,
                                     const Uuid& customer, const std::optional<Uuid>& project) {
  base::Result<bool> live = ActiveCustomerExists(ctx, tx, customer);
  if (!live) return live.error();
  if (!*live) return ErrNotFound;
  // No project id means a create. The customer has just been found live, so the contact is what
  // failed the insert's conditions.
  if (!project) return ErrInvalidProject;
  base::Result<base::pg::Rows> rows = tx.Query(
      ctx, "SELECT 1 FROM enterprise_projects WHERE id = $1 AND enterprise_customer_id = $2",
      *project, customer);
  if (!rows) return base::Wrap(rows.error(), "read project");
  // If the customer does own the project, the contact is left as the reason; otherwise the project
  // itself is not found.
  return rows->empty() ? ErrNotFound : ErrInvalidProject;
}

}  // namespace

base::Result<std::vector<Project>> Store::ListProjects(const base::Context& ctx,
                                                       const Uuid& customer) {
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx, {.read_only = true});
  if (!tx) return base::Fail(tx.error());
  // Asked separately because the list query returns no rows both for an unknown customer and for
  // one without projects. The first must be ErrNotFound, the second an empty list.
  base::Result<bool> live = ActiveCustomerExists(ctx, *tx, customer);
  if (!live) return base::Fail(live.error());
  if (!*live) return base::Fail(ErrNotFound);
  // In PostgreSQL false sorts before true, so DESC puts active projects first; the id settles
  // equal names.
  base::Result<base::pg::Rows> rows =
      tx->Query(ctx,
                std::string(kProjectFrom) +
                    "WHERE p.enterprise_customer_id = $1 ORDER BY p.is_active DESC, p.name, p.id",
                customer);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list projects"));
  std::vector<Project> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::Result<Project> p = ScanProject(row);
    if (!p) return base::Fail(p.error());
    out.push_back(std::move(*p));
  }
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return out;
}

base::Result<Project> Store::CreateProject(const base::Context& ctx, std::string_view name,
                                           bool is_active, const Uuid& customer, const Uuid& actor,
                                           const Uuid& responsible_contact) {
  return CreateProjectWithFormat(ctx, name, is_active, VarnestraFormat(VarnestraFormat::kStandard),
                                 customer, actor, responsible_contact);
}

base::Result<Project> Store::CreateProjectWithFormat(const base::Context& ctx,
                                                     std::string_view name, bool is_active,
                                                     const VarnestraFormat& format,
                                                     const Uuid& customer, const Uuid& actor,
                                                     const Uuid& responsible_contact) {
  // Asked before a transaction is opened: an invalid format reads and writes nothing.
  if (!format.IsValid()) return base::Fail(ErrInvalidVarnestraFormat);
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  base::Result<Project> project = CreateProjectInTransaction(ctx, *tx, name, is_active, customer,
                                                             actor, responsible_contact, format);
  if (!project) return project;  // the transaction rolls back when it goes out of scope
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return project;
}

// Works inside the caller's transaction and neither commits nor rolls back. On failure the caller
// must give the transaction up, as CreateProjectWithFormat does by returning without a commit.
base::Result<Project> Store::CreateProjectInTransaction(const base::Context& ctx, base::pg::Tx& tx,
                                                        std::string_view name, bool is_active,
                                                        const Uuid& customer, const Uuid& actor,
                                                        const Uuid& responsible_contact,
                                                        const VarnestraFormat& format) {
  // Repeated here because a caller bringing its own transaction does not pass through
  // CreateProjectWithFormat.
  if (!format.IsValid()) return base::Fail(ErrInvalidVarnestraFormat);
  // The policy gets the same transaction and can refuse the format before anything is inserted.
  if (base::Error err = formats_->ValidateCreateProjectFormat(ctx, tx, format.text())) {
    return base::Fail(err);
  }
  // Chosen here rather than by the database, so the new row can be read back by its id below.
  const Uuid id = base::uuid::NewV4();
  // The contact's active flag is tested by the inserting statement itself, not by a read before.
  base::Result<std::int64_t> inserted = tx.Exec(
      ctx,
      "INSERT INTO enterprise_projects (id, enterprise_customer_id, name, responsible_contact_id, "
      "is_active, varnestra_format, created_at, created_by, updated_at, updated_by) "
      "SELECT $1, c.id, $3, k.id, $5, $6, $7, $8, $7, $8 "
      "FROM enterprise_customers c JOIN enterprise_contacts k ON k.enterprise_customer_id = c.id "
      "WHERE c.id = $2 AND c.deleted_at IS NULL AND k.id = $4 AND k.is_active",
      id, customer, name, responsible_contact, is_active, format.text(), TimeParam(Now()), actor);
  if (!inserted) return base::Fail(ConstraintError(inserted.error()));
  // Zero rows is not an SQL error: the SELECT found no live customer with that active contact. For
  // an inactive contact of a live customer, the count is 0, the customer check passes and the
  // caller gets ErrInvalidProject.
  if (*inserted == 0) return base::Fail(ProjectRelationshipError(ctx, tx, customer, std::nullopt));
  return ProjectWith(ctx, tx, customer, id);
}

// Leaves the project's format as it is. The contact named must be active even if it is already the
// responsible one, so a project whose contact has been deactivated can be saved only with another
// contact.
base::Result<Project> Store::UpdateProject(const base::Context& ctx, std::string_view name,
                                           bool is_active, const Uuid& customer,
                                           const Uuid& project, const Uuid& actor,
                                           const Uuid& responsible_contact) {
  base::Result<base::pg::Tx> tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  base::Result<std::int64_t> changed = tx->Exec(
      ctx,
      "UPDATE enterprise_projects p SET name = $3, responsible_contact_id = $4, is_active = $5, "
      "updated_at = $6, updated_by = $7 "
      "FROM enterprise_customers c, enterprise_contacts k "
      "WHERE p.id = $1 AND p.enterprise_customer_id = $2 AND c.id = p.enterprise_customer_id "
      "AND c.deleted_at IS NULL AND k.id = $4 AND k.enterprise_customer_id = "
      "p.enterprise_customer_id "
      "AND k.is_active",
      project, customer, name, responsible_contact, is_active, TimeParam(Now()), actor);
  if (!changed) return base::Fail(ConstraintError(changed.error()));
  // Passing the project id lets the lookup tell a project that is not this customer's from an
  // unusable contact.
  if (*changed == 0) return base::Fail(ProjectRelationshipError(ctx, *tx, customer, project));
  // Read before the commit, so a failure here returns without committing the change.
  base::Result<Project> updated = ProjectWith(ctx, *tx, customer, project);
  if (!updated) return updated;
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  return updated;
}

}  // namespace customers
