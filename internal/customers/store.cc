/*
 * Reads and writes customers with their aliases, contacts, addresses and quote cases. The public
 * list functions fill in a ListQuery and share one SQL statement in ListWith, while the two detail
 * functions share DetailWith; the variants taking an actor first resolve that actor's access and
 * narrow the quote cases to the actor's own if needed. Writes are single statements on the pool
 * whose WHERE clauses carry the conditions, so the number of changed rows tells whether the target
 * was there. Optional texts are stored as NULL when empty and come back as empty strings.
 */
#include <string>
#include <unordered_map>
#include <utility>

#include "internal/customers/customers.h"
#include "internal/customers/store_rows.h"

namespace customers {

using base::uuid::Uuid;
using internal::ConstraintError;
using internal::NotFoundUnlessChanged;
using internal::ScanContact;
using internal::TimeParam;

namespace {

// The columns of a Summary, over enterprise_customers c and its current level; the list and the
// detail read the same row.
constexpr std::string_view kSummaryFrom =
    "SELECT c.id, c.tax_id, c.legal_name, COALESCE(c.note, ''), l.id, COALESCE(l.name, ''), "
    "COALESCE(r.rule_text, ''), c.updated_at, c.deleted_at "
    "FROM enterprise_customers c "
    "LEFT JOIN enterprise_customer_level_assignments a "
    "ON a.enterprise_customer_id = c.id AND a.ended_at IS NULL "
    "LEFT JOIN customer_levels l ON l.id = a.customer_level_id "
    "LEFT JOIN LATERAL (SELECT v.rule_text FROM customer_level_rule_versions v "
    "WHERE v.customer_level_id = l.id ORDER BY v.version_no DESC LIMIT 1) r ON true ";

// The field order must follow the select list of kSummaryFrom, since each call takes the next
// column. The level is joined with LEFT JOIN, so a customer without one still gives a row, with no
// level id and empty name and rule text. At most one assignment per customer may be open: a second
// would make the customer appear twice.
base::Result<Summary> ScanSummary(const base::pg::Row& row) {
  base::pg::RowScanner r(row);
  Summary s{
      .id = r.Id(),
      .tax_id = r.Get<std::string>(),
      .legal_name = r.Get<std::string>(),
      .note = r.Get<std::string>(),
      .level_id = r.OptionalId(),
      .level_name = r.Get<std::string>(),
      .rule_text = r.Get<std::string>(),
      .updated_at = r.Time(),
      .deleted_at = r.OptionalTime(),
  };
  // The getters hand back plain values, so the summary is used only once Finish reports no error.
  if (base::Error err = r.Finish("customer")) return base::Fail(err);
  return s;
}

}  // namespace

namespace internal {

// Takes a scanner rather than a row so that it can start in the middle of one: ScanProject calls
// it after five project columns. Any query feeding it must select id, name, title, phone, email,
// note and is_active next to each other in this order, with NULL texts already replaced.
base::Result<Contact> ScanContact(base::pg::RowScanner& r) {
  Contact c{
      .id = r.Id(),
      .name = r.Get<std::string>(),
      .title = r.Get<std::string>(),
      .phone = r.Get<std::string>(),
      .email = r.Get<std::string>(),
      .note = r.Get<std::string>(),
      .is_active = r.Get<bool>(),
  };
  if (base::Error err = r.Finish("contact")) return base::Fail(err);
  return c;
}

}  // namespace internal

// The inputs of the one customer list query.
struct Store::ListQuery {
  // An empty search switches the text filter off. The view does not own its characters, so the
  // caller's text must live until the query has run.
  std::string_view search = {};
  bool include_deleted = false;
  // Keeps only customers with at least one quote case that is not deleted, and puts the latest
  // activity first.
  bool recent_only = false;
  int limit = 0;  // 0: no limit
  // Restricts the quote cases that are looked at to those created by the actor. It affects the
  // outcome only together with recent_only, because the activity time is not used otherwise.
  bool owner_only = false;
  // Compared only when owner_only is set, so the default value matters to no other list.
  Uuid actor = {};
};

// The actor variants dereference access_ and project creation dereferences formats_ without a null
// test, so both must be set for those calls.
Store::Store(base::pg::Pool pool, base::Clock clock,
             std::shared_ptr<quoteaccess::AccessResolver> access,
             std::shared_ptr<ProjectFormatPolicy> formats)
    : pool_(std::move(pool)),
      clock_(std::move(clock)),
      access_(std::move(access)),
      formats_(std::move(formats)) {}

// Row timestamps come from the injected clock and not from the database's now(), so whoever builds
// the Store controls them.
base::Time Store::Now() const { return clock_(); }

// Bound flags switch the filters, so the SQL text is the same for each kind of list. The max()
// subquery gives one row even without quote cases, with a NULL time, so it drops no customer by
// itself; only the recent filter does. Outside recent lists the CASE is NULL throughout and the
// order falls to the name. As for wildcards, a search for a_c becomes %a_c% and also finds
// "xabcx".
base::Result<std::vector<Summary>> Store::ListWith(const base::Context& ctx, const ListQuery& q) {
  // The search text stays a bound parameter and keeps LIKE's wildcards; ESCAPE '' makes a
  // backslash an ordinary character, so no search text can make the pattern itself invalid.
  // The id breaks ties between equal names so that pages stay stable.
  const std::string sql =
      std::string(kSummaryFrom) +
      "LEFT JOIN LATERAL (SELECT max(q.latest_activity_at) AS at FROM quote_cases q "
      "WHERE q.enterprise_customer_id = c.id AND q.deleted_at IS NULL "
      "AND (NOT $4::boolean OR q.created_by = $5::uuid)) act ON true "
      "WHERE ($1::boolean OR c.deleted_at IS NULL) "
      "AND ($2::text = '' OR c.tax_id ILIKE '%' || $2::text || '%' ESCAPE '' "
      "OR c.legal_name ILIKE '%' || $2::text || '%' ESCAPE '' "
      "OR EXISTS (SELECT 1 FROM enterprise_customer_aliases al "
      "WHERE al.enterprise_customer_id = c.id AND al.alias ILIKE '%' || $2::text || '%' "
      "ESCAPE '')) "
      "AND (NOT $3::boolean OR act.at IS NOT NULL) "
      "ORDER BY CASE WHEN $3::boolean THEN act.at END DESC NULLS LAST, c.legal_name, c.id "
      "LIMIT NULLIF($6::integer, 0)";
  // The arguments are bound by position, $1 to $6, which is not the field order of ListQuery. A
  // limit of 0 becomes NULL in the statement, and LIMIT NULL means no limit.
  base::Result<base::pg::Rows> rows = pool_.Query(ctx, sql, q.include_deleted, q.search,
                                                  q.recent_only, q.owner_only, q.actor, q.limit);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list customers"));
  std::vector<Summary> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    base::Result<Summary> s = ScanSummary(row);
    if (!s) return base::Fail(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

base::Result<std::vector<Summary>> Store::List(const base::Context& ctx, std::string_view search,
                                               bool include_deleted) {
  return ListWith(ctx, {.search = search, .include_deleted = include_deleted});
}

base::Result<std::vector<Summary>> Store::ListLimited(const base::Context& ctx,
                                                      std::string_view search, bool include_deleted,
                                                      int limit) {
  return ListWith(ctx, {.search = search, .include_deleted = include_deleted, .limit = limit});
}

// Counts quote cases whoever created them; deleted customers stay out because include_deleted
// keeps its default.
base::Result<std::vector<Summary>> Store::ListRecent(const base::Context& ctx, int limit) {
  return ListWith(ctx, {.recent_only = true, .limit = limit});
}

// An actor who may not view all quotes gets only customers with a case of their own, ordered by
// the activity on those cases. If the access cannot be resolved the call fails instead of falling
// back to either list.
base::Result<std::vector<Summary>> Store::ListRecentForActor(const base::Context& ctx, int limit,
                                                             const Uuid& actor) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  return ListWith(ctx, {.recent_only = true,
                        .limit = limit,
                        .owner_only = !access->CanViewAllQuotes(),
                        .actor = actor});
}

base::Result<Uuid> Store::Create(const base::Context& ctx, std::string_view tax_id,
                                 std::string_view legal_name, std::string_view note,
                                 const Uuid& actor) {
  // Generated before the insert, so it can be returned without asking the database for it.
  const Uuid id = base::uuid::NewV4();
  const base::Time now = Now();
  // $5 and $6 are each used twice, so a new row starts with equal created and updated stamps.
  // NULLIF stores an empty note as NULL, which the summary's COALESCE turns back into an empty
  // text.
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO enterprise_customers (id, tax_id, legal_name, note, created_at, created_by, "
      "updated_at, updated_by) VALUES ($1, $2, $3, NULLIF($4::text, ''), $5, $6, $5, $6)",
      id, tax_id, legal_name, note, TimeParam(now), actor);
  if (!inserted) return base::Fail(ConstraintError(inserted.error()));
  return id;
}

// The tax id is not among the columns set here. A deleted customer does not match the WHERE
// clause, so it must be restored before it can be edited.
base::Error Store::Update(const base::Context& ctx, const Uuid& customer,
                          std::string_view legal_name, std::string_view note, const Uuid& actor) {
  return NotFoundUnlessChanged(
      pool_.Exec(ctx,
                 "UPDATE enterprise_customers SET legal_name = $2, note = NULLIF($3::text, ''), "
                 "updated_at = $4, updated_by = $5 WHERE id = $1 AND deleted_at IS NULL",
                 customer, legal_name, note, TimeParam(Now()), actor));
}

// Each direction requires the opposite state. Deleting a customer twice therefore changes no row
// the second time and keeps the first deletion's time and actor, and restoring a live customer
// changes nothing either.
base::Error Store::SetDeleted(const base::Context& ctx, bool deleted, const Uuid& customer,
                              const Uuid& actor) {
  const base::Time now = Now();
  if (deleted) {
    return NotFoundUnlessChanged(
        pool_.Exec(ctx,
                   "UPDATE enterprise_customers SET deleted_at = $2, deleted_by = $3, "
                   "updated_at = $2, updated_by = $3 WHERE id = $1 AND deleted_at IS NULL",
                   customer, TimeParam(now), actor));
  }
  return NotFoundUnlessChanged(
      pool_.Exec(ctx,
                 "UPDATE enterprise_customers SET deleted_at = NULL, deleted_by = NULL, "
                 "updated_at = $2, updated_by = $3 WHERE id = $1 AND deleted_at IS NOT NULL",
                 customer, TimeParam(now), actor));
}

base::Result<customers::Detail> Store::Detail(const base::Context& ctx, const Uuid& customer) {
  // With owner_only false the SQL never depends on the actor, so an empty Uuid will do.
  return DetailWith(ctx, customer, false, Uuid());
}

// The actor's access narrows only the quote cases; summary, aliases, contacts and addresses are
// the same as in Detail.
base::Result<customers::Detail> Store::DetailForActor(const base::Context& ctx,
                                                      const Uuid& customer, const Uuid& actor) {
  base::Result<quoteaccess::Access> access = access_->Resolve(ctx, actor);
  if (!access) return base::Fail(access.error());
  return DetailWith(ctx, customer, !access->CanViewAllQuotes(), actor);
}

// Separate reads on the pool: the detail need not be one snapshot, and the first failure ends it.
base::Result<customers::Detail> Store::DetailWith(const base::Context& ctx, const Uuid& customer,
                                                  bool owner_only, const Uuid& actor) {
  customers::Detail d;
  {
    // This read comes first because it alone decides whether the customer exists. For an unknown
    // id the later queries would just return empty lists. A deleted customer is treated as not
    // found.
    base::Result<base::pg::Row> row = pool_.QueryRow(
        ctx, std::string(kSummaryFrom) + "WHERE c.id = $1 AND c.deleted_at IS NULL", customer);
    if (!row) {
      if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotFound);
      return base::Fail(base::Wrap(row.error(), "read customer"));
    }
    base::Result<Summary> s = ScanSummary(*row);
    if (!s) return base::Fail(s.error());
    d.summary = std::move(*s);
  }
  {
    base::Result<base::pg::Rows> rows = pool_.Query(
        ctx,
        "SELECT alias FROM enterprise_customer_aliases WHERE enterprise_customer_id = $1 "
        "ORDER BY alias",
        customer);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "read aliases"));
    for (const base::pg::Row& row : *rows) {
      base::pg::RowScanner r(row);
      d.aliases.push_back(r.Get<std::string>());
      if (base::Error err = r.Finish("alias")) return base::Fail(err);
    }
  }
  {
    // The select list has to stay in step with ScanContact. Inactive contacts are included, after
    // the active ones.
    base::Result<base::pg::Rows> rows = pool_.Query(
        ctx,
        "SELECT id, name, COALESCE(title, ''), COALESCE(phone, ''), COALESCE(email, ''), "
        "COALESCE(note, ''), is_active FROM enterprise_contacts WHERE enterprise_customer_id = $1 "
        "ORDER BY is_active DESC, name, id",
        customer);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "read contacts"));
    for (const base::pg::Row& row : *rows) {
      base::pg::RowScanner r(row);
      base::Result<Contact> c = ScanContact(r);
      if (!c) return base::Fail(c.error());
      d.contacts.push_back(std::move(*c));
    }
  }
  {
    base::Result<base::pg::Rows> rows = pool_.Query(
        ctx,
        "SELECT id, address_type, address, COALESCE(note, ''), is_active FROM enterprise_addresses "
        "WHERE enterprise_customer_id = $1 ORDER BY is_active DESC, address_type, address, id",
        customer);
    if (!rows) return base::Fail(base::Wrap(rows.error(), "read addresses"));
    for (const base::pg::Row& row : *rows) {
      base::pg::RowScanner r(row);
      // The initialisers run in the order written, so they must match the columns selected above.
      Address a{.id = r.Id(),
                .address_type = r.Get<std::string>(),
                .address = r.Get<std::string>(),
                .note = r.Get<std::string>(),
                .is_active = r.Get<bool>()};
      if (base::Error err = r.Finish("address")) return base::Fail(err);
      d.addresses.push_back(std::move(a));
    }
  }
  base::Result<std::vector<QuoteCase>> cases = QuoteCases(ctx, customer, owner_only, actor);
  if (!cases) return base::Fail(cases.error());
  d.cases = std::move(*cases);
  return d;
}

// A voided or deleted version is left out, and a case none of whose versions is left is not
// listed at all.
base::Result<std::vector<QuoteCase>> Store::QuoteCases(const base::Context& ctx,
                                                       const Uuid& customer, bool owner_only,
                                                       const Uuid& actor) {
  // Each row is one version with its case's columns repeated. A version without a state row counts
  // as present, which is why the states are joined with LEFT JOIN and the NULL case is allowed
  // explicitly. The inner join to the versions is what drops a case with none left. The case id in
  // the sort order separates cases with equal activity times.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT q.id, COALESCE(q.quote_number, ''), q.outcome, q.latest_activity_at, v.id, "
      "v.version_no, v.saved_at, v.gross_total "
      "FROM quote_cases q JOIN quote_versions v ON v.quote_case_id = q.id "
      "LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
      "WHERE q.enterprise_customer_id = $1 AND q.deleted_at IS NULL "
      "AND (s.quote_version_id IS NULL OR (s.deleted_at IS NULL AND s.voided_at IS NULL)) "
      "AND (NOT $2::boolean OR q.created_by = $3::uuid) "
      "ORDER BY q.latest_activity_at DESC, q.id, v.version_no",
      customer, owner_only, actor);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "read quote cases"));
  std::vector<QuoteCase> out;
  // Holds positions in the result and not pointers, because the vector may move its elements as it
  // grows.
  std::unordered_map<Uuid, std::size_t> index_of;
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner r(row);
    QuoteCase c{.id = r.Id(),
                .quote_number = r.Get<std::string>(),
                .outcome = r.Get<std::string>(),
                .latest_activity_at = r.Time()};
    QuoteVersion v{.id = r.Id(),
                   .version_no = r.Get<std::int32_t>(),
                   .saved_at = r.Time(),
                   .gross_total = r.Get<std::int64_t>()};
    if (base::Error err = r.Finish("quote case")) return base::Fail(err);
    // The size is taken before the push, so it is the position the new case will get. For the rows
    // A1, A2, B1, case A is entered at 0 and pushed, the second row finds A and adds only its
    // version, and B is entered at 1. The key is stored before the case is moved away.
    auto [it, added] = index_of.try_emplace(c.id, out.size());
    if (added) out.push_back(std::move(c));
    out[it->second].versions.push_back(v);
  }
  return out;
}

base::Error Store::AddAlias(const base::Context& ctx, const Uuid& customer, std::string_view alias,
                            const Uuid& actor) {
  const base::Time now = Now();
  // A VALUES insert without a conflict clause either adds its row or fails, so there is no row
  // count to examine, unlike in AddContact.
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO enterprise_customer_aliases (id, enterprise_customer_id, alias, created_at, "
      "created_by, updated_at, updated_by) VALUES ($1, $2, $3, $4, $5, $4, $5)",
      base::uuid::NewV4(), customer, alias, TimeParam(now), actor);
  if (!inserted) return ConstraintError(inserted.error());
  return {};
}

// Ignores any id in the given contact and returns the newly generated one. Selecting from the
// customer's row makes the check and the insert one statement: a missing or deleted customer
// yields no row to insert, and the zero count becomes the error.
base::Result<Uuid> Store::AddContact(const base::Context& ctx, const Uuid& customer,
                                     const Contact& contact, const Uuid& actor) {
  const Uuid id = base::uuid::NewV4();
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO enterprise_contacts (id, enterprise_customer_id, name, title, phone, email, "
      "note, is_active, created_at, created_by, updated_at, updated_by) "
      "SELECT $1, c.id, $3, NULLIF($4::text, ''), NULLIF($5::text, ''), NULLIF($6::text, ''), "
      "NULLIF($7::text, ''), $8, $9, $10, $9, $10 "
      "FROM enterprise_customers c WHERE c.id = $2 AND c.deleted_at IS NULL",
      id, customer, contact.name, contact.title, contact.phone, contact.email, contact.note,
      contact.is_active, TimeParam(Now()), actor);
  if (base::Error err = NotFoundUnlessChanged(inserted)) return base::Fail(err);
  return id;
}

// Refuses to deactivate a contact that is still responsible for an active project, the counterpart
// of project writes accepting only active contacts. With is_active true the project test has no
// effect, and inactive projects never block the change.
base::Error Store::UpdateContact(const base::Context& ctx, const Uuid& customer,
                                 const Contact& contact, const Uuid& actor) {
  base::Result<std::int64_t> changed = pool_.Exec(
      ctx,
      "UPDATE enterprise_contacts k SET name = $3, title = NULLIF($4::text, ''), "
      "phone = NULLIF($5::text, ''), email = NULLIF($6::text, ''), note = NULLIF($7::text, ''), "
      "is_active = $8, updated_at = $9, updated_by = $10 "
      "WHERE k.id = $1 AND k.enterprise_customer_id = $2 AND ($8::boolean OR NOT EXISTS ("
      "SELECT 1 FROM enterprise_projects p WHERE p.enterprise_customer_id = "
      "k.enterprise_customer_id "
      "AND p.responsible_contact_id = k.id AND p.is_active))",
      contact.id, customer, contact.name, contact.title, contact.phone, contact.email, contact.note,
      contact.is_active, TimeParam(Now()), actor);
  if (!changed) return changed.error();
  if (*changed > 0) return {};
  // Nothing was changed at this point; this read only picks the error. If the contact exists for
  // this customer, the active project was the obstacle: deactivating the contact of one active
  // project changes 0 rows, finds the contact here and returns ErrInvalidProject.
  base::Result<base::pg::Rows> exists = pool_.Query(
      ctx, "SELECT 1 FROM enterprise_contacts WHERE id = $1 AND enterprise_customer_id = $2",
      contact.id, customer);
  if (!exists) return base::Wrap(exists.error(), "read contact");
  return exists->empty() ? ErrNotFound : ErrInvalidProject;
}

// Built like AddContact: the id in the given address is not used, and a missing or deleted
// customer results in zero inserted rows.
base::Result<Uuid> Store::AddAddress(const base::Context& ctx, const Uuid& customer,
                                     const Address& address, const Uuid& actor) {
  const Uuid id = base::uuid::NewV4();
  base::Result<std::int64_t> inserted = pool_.Exec(
      ctx,
      "INSERT INTO enterprise_addresses (id, enterprise_customer_id, address_type, address, note, "
      "is_active, created_at, created_by, updated_at, updated_by) "
      "SELECT $1, c.id, $3, $4, NULLIF($5::text, ''), $6, $7, $8, $7, $8 "
      "FROM enterprise_customers c WHERE c.id = $2 AND c.deleted_at IS NULL",
      id, customer, address.address_type, address.address, address.note, address.is_active,
      TimeParam(Now()), actor);
  if (base::Error err = NotFoundUnlessChanged(inserted)) return base::Fail(err);
  return id;
}

// The customer id in the WHERE clause stops one customer's address from being changed through
// another. No project refers to an address here, so zero rows has a single meaning and needs no
// second query as in UpdateContact.
base::Error Store::UpdateAddress(const base::Context& ctx, const Uuid& customer,
                                 const Address& address, const Uuid& actor) {
  return NotFoundUnlessChanged(
      pool_.Exec(ctx,
                 "UPDATE enterprise_addresses SET address_type = $3, address = $4, "
                 "note = NULLIF($5::text, ''), is_active = $6, updated_at = $7, updated_by = $8 "
                 "WHERE id = $1 AND enterprise_customer_id = $2",
                 address.id, customer, address.address_type, address.address, address.note,
                 address.is_active, TimeParam(Now()), actor));
}

}  // namespace customers
