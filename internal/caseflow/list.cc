// The case list and project-name suggestions. The list reads one snapshot: one query for the
// cases, then one each for the versions, reminders, follow-ups and events of each batch of them.
#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/json/reader.h"
#include "base/memory/allocator.h"
#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "base/unicode/unicode.h"
#include "internal/caseflow/caseflow.h"
#include "internal/caseflow/store_internal.h"

namespace caseflow {

using base::pg::Param;
using base::pg::Tx;
using base::uuid::Uuid;

namespace {

constexpr std::size_t kMaxSuggestions = 20;
// Cases whose parts are read together: few enough that their parts take little memory, enough
// that the round trips cost little beside the rows.
constexpr std::size_t kListBatch = 500;

// The version whose snapshot stands for the case: usable before voided, the case's latest before
// the others, then the highest number. A deleted version counts as absent.
#define VARNESTRA_REPRESENTATIVE_VERSION                                                   \
  "LEFT JOIN LATERAL (SELECT v.enterprise_tax_id, v.address, v.project_name, v.document "  \
  "FROM quote_versions v LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "   \
  "WHERE v.quote_case_id = c.id AND s.deleted_at IS NULL "                                 \
  "ORDER BY s.voided_at IS NOT NULL, v.id IS NOT DISTINCT FROM c.latest_version_id DESC, " \
  "v.version_no DESC LIMIT 1) r ON true "

// $1 include deleted, $2 owner or NULL, $3 customer, $4 project, $5 outcome or '', $6 the
// search pattern or ''. The item walk follows every member below "nodes", which in a quote
// document reaches the line nodes at every depth of groups; silent, so a document without
// nodes matches nothing instead of failing the list.
constexpr std::string_view kCasesSql =
    "SELECT c.id::text, c.enterprise_customer_id::text, c.enterprise_project_id::text, "
    "c.quote_number, c.customer_type, "
    "COALESCE(ec.legal_name, c.personal_customer_snapshot ->> 'name', '') AS customer_name, "
    "COALESCE(r.enterprise_tax_id, ''), COALESCE(r.address, ''), "
    "COALESCE(r.project_name, ep.name, ''), c.outcome, COALESCE(c.post_win_status, ''), "
    "c.latest_version_id::text, c.winning_version_id::text, c.latest_activity_at, c.deleted_at, "
    "c.created_by::text, u.display_name "
    "FROM quote_cases c JOIN local_users u ON u.id = c.created_by "
    "LEFT JOIN enterprise_customers ec ON ec.id = c.enterprise_customer_id "
    "LEFT JOIN enterprise_projects ep ON ep.id = "
    "c.enterprise_project_id " VARNESTRA_REPRESENTATIVE_VERSION
    "WHERE c.quote_number IS NOT NULL AND ($1::boolean OR c.deleted_at IS NULL) "
    "AND ($2::uuid IS NULL OR c.created_by = $2::uuid) "
    "AND ($3::uuid IS NULL OR c.enterprise_customer_id = $3::uuid) "
    "AND ($4::uuid IS NULL OR c.enterprise_project_id = $4::uuid) "
    "AND ($5::text = '' OR c.outcome = $5::text) "
    "AND ($6::text = '' OR c.quote_number ILIKE $6::text "
    "OR COALESCE(ec.legal_name, c.personal_customer_snapshot ->> 'name', '') ILIKE $6::text "
    "OR r.enterprise_tax_id ILIKE $6::text OR r.address ILIKE $6::text "
    "OR COALESCE(r.project_name, ep.name) ILIKE $6::text "
    "OR EXISTS (SELECT 1 FROM jsonb_path_query(r.document, "
    "'strict $.nodes.** ? (@.nodeType == \"LINE\")', '{}', true) n "
    "WHERE n -> 'item' ->> 'code' ILIKE $6::text OR n -> 'item' ->> 'name' ILIKE $6::text)) "
    "ORDER BY c.deleted_at IS NOT NULL, c.deleted_at, c.latest_activity_at DESC, c.id";

constexpr std::string_view kVersionsSql =
    "SELECT v.quote_case_id::text, v.id::text, v.version_no, v.gross_total, v.quote_date::text, "
    "v.valid_until::text, v.saved_at, s.voided_at, COALESCE(s.void_reason, ''), "
    "CASE WHEN jsonb_typeof(v.document -> 'installments') = 'array' "
    "THEN (v.document -> 'installments')::text ELSE '[]' END "
    "FROM quote_versions v LEFT JOIN quote_version_states s ON s.quote_version_id = v.id "
    "WHERE v.quote_case_id = ANY($1::uuid[]) AND s.deleted_at IS NULL "
    "ORDER BY v.quote_case_id, v.version_no DESC";

constexpr std::string_view kRemindersSql =
    "SELECT quote_case_id::text, id::text, winning_version_id::text, installment_row_id::text, "
    "expected_on::text, COALESCE(note, '') FROM payment_reminders "
    "WHERE quote_case_id = ANY($1::uuid[]) AND deleted_at IS NULL "
    "ORDER BY quote_case_id, expected_on, id";

constexpr std::string_view kFollowUpsSql =
    "SELECT f.quote_case_id::text, f.id::text, f.note, f.next_follow_up_on::text, f.created_at, "
    "f.created_by::text, a.display_name, f.revoked_at, f.revoked_by::text, "
    "COALESCE(r.display_name, '') FROM quote_follow_ups f "
    "JOIN local_users a ON a.id = f.created_by LEFT JOIN local_users r ON r.id = f.revoked_by "
    "WHERE f.quote_case_id = ANY($1::uuid[]) "
    "ORDER BY f.quote_case_id, f.created_at DESC, f.id DESC";

constexpr std::string_view kEventsSql =
    "SELECT quote_case_id::text, id::text, event_type, previous_value::text, new_value::text, "
    "COALESCE(reason_label_snapshot, ''), COALESCE(detail, ''), created_at "
    "FROM quote_case_events WHERE quote_case_id = ANY($1::uuid[]) "
    "ORDER BY quote_case_id, created_at DESC, id DESC";

constexpr std::string_view kSuggestionsSql =
    "SELECT r.project_name FROM quote_cases c " VARNESTRA_REPRESENTATIVE_VERSION
    "WHERE c.quote_number IS NOT NULL AND c.deleted_at IS NULL "
    "AND c.enterprise_customer_id = $1::uuid AND ($2::uuid IS NULL OR c.created_by = $2::uuid) "
    "AND r.project_name IS NOT NULL ORDER BY c.latest_activity_at DESC, c.id";

#undef VARNESTRA_REPRESENTATIVE_VERSION

// Search text as a LIKE pattern: its % and _ stay wildcards, but a backslash is only itself, so
// a trailing one is no broken pattern and a middle one escapes nothing.
std::string SearchPattern(std::string_view search) {
  const std::string_view trimmed = base::unicode::TrimSpace(search);
  if (trimmed.empty()) return "";
  std::string pattern = "%";
  for (char ch : trimmed) {
    if (ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  return pattern;
}

base::Result<base::timeutil::CivilDate> ScanDate(base::pg::RowScanner& s) {
  return base::timeutil::ParseDate(s.Get<std::string>());
}

base::Result<std::optional<base::timeutil::CivilDate>> ScanOptionalDate(base::pg::RowScanner& s) {
  const std::optional<std::string> text = s.Get<std::optional<std::string>>();
  if (!text) return std::optional<base::timeutil::CivilDate>();
  base::Result<base::timeutil::CivilDate> date = base::timeutil::ParseDate(*text);
  if (!date) return base::Fail(date.error());
  return std::optional(*date);
}

// Our own stored JSON, so no request caps apply.
base::Result<base::json::Value> ParseStored(std::string_view text) {
  return base::json::Parse(text, {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                  .max_depth = base::json::kMaxDepthLimit});
}

std::string TextMember(const base::json::Value& object, std::string_view key) {
  const base::json::Value* v = object.Find(key);
  return v != nullptr && v->is_string() ? std::string(v->string_value()) : std::string();
}

base::Result<std::vector<Installment>> ParseInstallments(std::string_view text) {
  base::Result<base::json::Value> array = ParseStored(text);
  if (!array) return base::Fail(base::Wrap(array.error(), "read installments"));
  std::vector<Installment> out;
  if (!array->is_array()) return out;
  out.reserve(array->elements().size());
  for (const base::json::Value& e : array->elements()) {
    Installment& i = out.emplace_back();
    i.id = TextMember(e, "id");
    i.name = TextMember(e, "name");
    i.description = TextMember(e, "description");
    const base::json::Value* amount = e.Find("grossAmount");
    if (amount != nullptr && amount->is_number()) i.gross_amount = amount->Int64().value_or(0);
  }
  return out;
}

using CaseIndex = std::unordered_map<Uuid, std::size_t>;

// Runs sql over every listed case and hands each row, with its case, to add.
base::Error ForEachCaseRow(const base::Context& ctx, Tx& tx, std::string_view sql,
                           const std::vector<std::optional<std::string>>& ids,
                           const CaseIndex& index, std::vector<Case>& cases,
                           const std::function<base::Error(base::pg::RowScanner&, Case&)>& add) {
  base::Result<base::pg::Rows> rows = tx.Query(ctx, sql, Param::Array(ids));
  if (!rows) return rows.error();
  for (const base::pg::Row& row : *rows) {
    base::pg::RowScanner s(row);
    const Uuid case_id = s.Id();
    const auto at = index.find(case_id);
    if (at == index.end()) return base::Error("list row of an unlisted case");
    if (base::Error err = add(s, cases[at->second])) return err;
  }
  return {};
}

base::Error AddVersion(base::pg::RowScanner& s, Case& c) {
  Version& v = c.versions.emplace_back();
  v.id = s.Id();
  v.version_no = s.Get<std::int32_t>();
  v.gross_total = s.Get<std::int64_t>();
  base::Result<base::timeutil::CivilDate> quote_date = ScanDate(s);
  base::Result<std::optional<base::timeutil::CivilDate>> valid_until = ScanOptionalDate(s);
  v.saved_at = s.Time();
  v.voided_at = s.OptionalTime();
  v.void_reason = s.Get<std::string>();
  const std::string installments = s.Get<std::string>();
  if (base::Error err = s.Finish("quote version")) return err;
  if (!quote_date) return quote_date.error();
  if (!valid_until) return valid_until.error();
  v.quote_date = *quote_date;
  v.valid_until = *valid_until;
  base::Result<std::vector<Installment>> parsed = ParseInstallments(installments);
  if (!parsed) return parsed.error();
  v.installments = std::move(*parsed);
  return {};
}

base::Error AddReminder(base::pg::RowScanner& s, Case& c) {
  Reminder& r = c.reminders.emplace_back();
  r.id = s.Id();
  r.winning_version_id = s.Id();
  r.installment_row_id = s.Id();
  base::Result<base::timeutil::CivilDate> expected = ScanDate(s);
  r.note = s.Get<std::string>();
  if (base::Error err = s.Finish("payment reminder")) return err;
  if (!expected) return expected.error();
  r.expected_on = *expected;
  return {};
}

// Rows come newest first, so the first live one with a day is the case's next follow-up; a
// newer one without a day leaves it standing.
base::Error AddFollowUp(base::pg::RowScanner& s, Case& c) {
  FollowUp& f = c.follow_ups.emplace_back();
  f.id = s.Id();
  f.note = s.Get<std::string>();
  base::Result<std::optional<base::timeutil::CivilDate>> next = ScanOptionalDate(s);
  f.created_at = s.Time();
  f.created_by = s.Id();
  f.created_by_name = s.Get<std::string>();
  f.revoked_at = s.OptionalTime();
  f.revoked_by = s.OptionalId();
  f.revoked_by_name = s.Get<std::string>();
  if (base::Error err = s.Finish("quote follow-up")) return err;
  if (!next) return next.error();
  f.next_follow_up_on = *next;
  if (!c.current_next_follow_up_on && !f.revoked_at && f.next_follow_up_on) {
    c.current_next_follow_up_on = f.next_follow_up_on;
  }
  return {};
}

base::Error AddEvent(base::pg::RowScanner& s, Case& c) {
  Event& e = c.events.emplace_back();
  e.id = s.Id();
  e.event_type = s.Get<std::string>();
  const std::string previous = s.Get<std::string>();
  const std::string next = s.Get<std::string>();
  e.reason_label = s.Get<std::string>();
  e.detail = s.Get<std::string>();
  e.created_at = s.Time();
  if (base::Error err = s.Finish("quote case event")) return err;
  base::Result<base::json::Value> previous_value = ParseStored(previous);
  if (!previous_value) return previous_value.error();
  base::Result<base::json::Value> new_value = ParseStored(next);
  if (!new_value) return new_value.error();
  e.previous_value = std::move(*previous_value);
  e.new_value = std::move(*new_value);
  return {};
}

base::Error ScanCase(const base::pg::Row& row, Case& c) {
  base::pg::RowScanner s(row);
  c.id = s.Id();
  c.enterprise_customer_id = s.OptionalId();
  c.enterprise_project_id = s.OptionalId();
  c.quote_number = s.Get<std::string>();
  c.customer_type = s.Get<std::string>();
  c.customer_name = s.Get<std::string>();
  c.tax_id = s.Get<std::string>();
  c.address = s.Get<std::string>();
  c.project_name = s.Get<std::string>();
  c.outcome = s.Get<std::string>();
  c.post_win_status = s.Get<std::string>();
  c.latest_version_id = s.OptionalId();
  c.winning_version_id = s.OptionalId();
  c.latest_activity_at = s.Time();
  c.deleted_at = s.OptionalTime();
  c.owner_id = s.Id();
  c.owner_name = s.Get<std::string>();
  return s.Finish("quote case");
}

// quoteaccess's list rule: the owner the list is held to, or none for every owner.
base::Result<std::optional<Uuid>> ScopedOwner(quoteaccess::Store& access, const base::Context& ctx,
                                              quoteaccess::Scope scope, const Uuid& actor) {
  base::Result<quoteaccess::Access> resolved = access.Resolve(ctx, actor);
  if (!resolved) return base::Fail(resolved.error());
  base::Result<bool> owner_only = resolved->OwnerOnly(scope);
  if (!owner_only) return base::Fail(owner_only.error());
  return *owner_only ? std::optional(actor) : std::nullopt;
}

// The cases of the list, each with its parts, handed on in order. Everything it reads is freed
// by its end.
base::Error HandOnCases(const base::Context& ctx, Tx& tx, bool include_deleted,
                        const std::optional<Uuid>& owner, const ListFilters& filters,
                        const Store::CaseSink& each) {
  // The cases alone, row by row, are small beside their parts, which are read and handed on a
  // batch of cases at a time: a list of any length holds one batch's parts at once.
  std::vector<Case> cases;
  base::Result<std::int64_t> listed = tx.QueryEach(
      ctx, kCasesSql,
      [&](const base::pg::Row& row) { return ScanCase(row, cases.emplace_back()); },
      include_deleted, owner, filters.enterprise_customer_id, filters.enterprise_project_id,
      filters.outcome, SearchPattern(filters.search));
  if (!listed) return listed.error();
  struct Part {
    std::string_view sql;
    base::Error (*add)(base::pg::RowScanner&, Case&);
  };
  static constexpr Part kParts[] = {
      {kVersionsSql, &AddVersion},
      {kRemindersSql, &AddReminder},
      {kFollowUpsSql, &AddFollowUp},
      {kEventsSql, &AddEvent},
  };
  CaseIndex index;
  std::vector<std::optional<std::string>> ids;
  for (std::size_t first = 0; first < cases.size(); first += kListBatch) {
    const std::size_t end = std::min(cases.size(), first + kListBatch);
    index.clear();
    ids.clear();
    for (std::size_t i = first; i < end; ++i) {
      index.emplace(cases[i].id, i);
      ids.emplace_back(cases[i].id.ToString());
    }
    for (const Part& part : kParts) {
      if (base::Error err = ForEachCaseRow(ctx, tx, part.sql, ids, index, cases, part.add)) {
        return err;
      }
    }
    for (std::size_t i = first; i < end; ++i) {
      if (base::Error err = each(std::move(cases[i]))) return err;
      cases[i] = Case();
    }
  }
  return {};
}

}  // namespace

base::Error Store::ListCases(const base::Context& ctx, bool include_deleted,
                            const std::optional<Uuid>& owner, const ListFilters& filters,
                            const CaseSink& each) {
  // One snapshot for every read, so a case and its parts never disagree, however many batches
  // the parts take.
  base::Result<Tx> tx = history_reads_.Begin(
      ctx, {.isolation = base::pg::Isolation::kRepeatableRead, .read_only = true,
            .one_process = true});
  if (!tx) return tx.error();
  // What the list freed stays with the allocator, with the thread that built it, and the list
  // that takes the turn next builds on another handler thread: while lists follow one another,
  // every thread that ran one would keep part of a list's worth. So it builds on a thread of its
  // own, and what it freed goes back before the turn passes.
  base::Error err;
  base::memory::RunAndReturnFreedMemory(
      [&] { err = HandOnCases(ctx, *tx, include_deleted, owner, filters, each); });
  if (err) return err;
  return tx->Commit(ctx);
}

base::Error Store::ListForActorEach(const base::Context& ctx, quoteaccess::Scope scope,
                                    bool include_deleted, const Uuid& actor,
                                    const ListFilters& filters, const CaseSink& each) {
  base::Result<std::optional<Uuid>> owner = ScopedOwner(*access_, ctx, scope, actor);
  if (!owner) return owner.error();
  return ListCases(ctx, include_deleted, *owner, filters, each);
}

base::Result<std::vector<Case>> Store::ListWhole(const base::Context& ctx, bool include_deleted,
                                                 const std::optional<Uuid>& owner,
                                                 const ListFilters& filters) {
  std::vector<Case> cases;
  base::Error err = ListCases(ctx, include_deleted, owner, filters, [&](Case&& c) {
    cases.push_back(std::move(c));
    return base::Error();
  });
  if (err) return base::Fail(err);
  return cases;
}

base::Result<std::vector<Case>> Store::ListForActorFiltered(const base::Context& ctx,
                                                            quoteaccess::Scope scope,
                                                            bool include_deleted, const Uuid& actor,
                                                            const ListFilters& filters) {
  base::Result<std::optional<Uuid>> owner = ScopedOwner(*access_, ctx, scope, actor);
  if (!owner) return base::Fail(owner.error());
  return ListWhole(ctx, include_deleted, *owner, filters);
}

base::Result<std::vector<Case>> Store::ListForActor(const base::Context& ctx,
                                                    quoteaccess::Scope scope, bool include_deleted,
                                                    const Uuid& actor) {
  return ListForActorFiltered(ctx, scope, include_deleted, actor, {});
}

base::Result<std::vector<Case>> Store::List(const base::Context& ctx) {
  return ListWhole(ctx, false, std::nullopt, {});
}

base::Result<std::vector<Case>> Store::ListIncludingDeleted(const base::Context& ctx) {
  return ListWhole(ctx, true, std::nullopt, {});
}

base::Result<std::vector<std::string>> Store::ListProjectNameSuggestionsForActor(
    const base::Context& ctx, quoteaccess::Scope scope, const Uuid& actor,
    const Uuid& enterprise_customer_id) {
  base::Result<std::optional<Uuid>> owner = ScopedOwner(*access_, ctx, scope, actor);
  if (!owner) return base::Fail(owner.error());
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx, kSuggestionsSql, enterprise_customer_id, *owner);
  if (!rows) return base::Fail(rows.error());
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const base::pg::Row& row : *rows) {
    base::Result<std::string> name = row.Get<std::string>(0);
    if (!name) return base::Fail(name.error());
    const std::string_view trimmed = base::unicode::TrimSpace(*name);
    if (trimmed.empty()) continue;
    // Rows come newest first, so the first spelling of a name is the one kept.
    if (!seen.insert(base::unicode::ToLower(trimmed)).second) continue;
    names.emplace_back(trimmed);
    if (names.size() == kMaxSuggestions) break;
  }
  return names;
}

}  // namespace caseflow
