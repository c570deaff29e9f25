/*
 * Builds and runs the SQL that decides which rows belong to the demonstration, reports on them and
 * deletes them. The plan starts from the ids found in the fixture sources, copied into
 * demo_fixture_ids, and grows temporary sets from them by owner, by reference and by ids mentioned
 * inside JSON documents. A single list of tables and conditions then yields both the counts and
 * the DELETE statements. Those conditions read the temporary sets, so buildDemoRemovalPlan must
 * run first in the same transaction, and the sets vanish when it ends. The SQL texts for the plan,
 * the reports and the deletion are built once and kept.
 */
#include "internal/initialdata/removal_plan.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/pg/copy_text.h"
#include "base/strings/quote.h"
#include "base/uuid/uuid.h"
#include "internal/initialdata/demo_attachments.h"
#include "internal/initialdata/fixture_scripts.h"
#include "internal/initialdata/reset.h"

namespace initialdata {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The word characters behind the \b tests in CollectFixtureUUIDs, ASCII only: a byte of a
// multi-byte character counts as a boundary.
bool IsWordChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// The lower-case canonical form 8-4-4-4-12 at text[at].
bool CanonicalUUIDAt(std::string_view text, std::size_t at) {
  // Keeps the loop below from reading past the end of text.
  if (at + 36 > text.size()) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    const char c = text[at + i];
    // The hyphens follow from the group lengths: 8, then 8+1+4 = 13, 13+1+4 = 18 and 18+1+4 = 23,
    // which leaves 12 digits from 24 to 35.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!IsLowerHex(c)) {
      return false;
    }
  }
  return true;
}

// Every non-overlapping match of \b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b,
// leftmost first, as a regular-expression scan finds them.
void CollectFixtureUUIDs(std::string_view text, std::vector<std::string_view>& out) {
  std::size_t i = 0;
  // Adding 36 to i, rather than subtracting it from the size, keeps a text shorter than 36
  // characters from wrapping around to a huge unsigned bound.
  while (i + 36 <= text.size()) {
    // A match begins and ends with a hex digit, which is a word character, so \b holds exactly
    // when the neighbour is missing or is not one. An id followed directly by another digit or by
    // an underscore is therefore passed over.
    const bool starts_word = i == 0 || !IsWordChar(text[i - 1]);
    const bool ends_word = i + 36 == text.size() || !IsWordChar(text[i + 36]);
    if (starts_word && ends_word && CanonicalUUIDAt(text, i)) {
      // The views point into text, which must outlive out.
      out.push_back(text.substr(i, 36));
      i += 36;
    } else {
      ++i;
    }
  }
}

// True when some value at any depth of doc (doc itself included) is the JSON string of an id in
// set: object keys are not values, and an absent document mentions nothing. A string equals an
// id's canonical text exactly when it is lower-case canonical UUID text naming that id, so each
// such string is probed against the set's unique index; comparing every value with every id as
// JSON would cost the product of the two for each document.
std::string Mentions(std::string_view doc, std::string_view set) {
  // The #>> '{}' operator takes the string out of its JSON quotes. The cast sits inside the CASE
  // so that it runs only on text of the right shape; other strings give null, which is not IN any
  // set, instead of failing the whole statement. Both arguments are pasted in as SQL, so pass only
  // fixed column and table names.
  return "EXISTS (SELECT 1 FROM jsonb_path_query(" + std::string(doc) +
         ", 'strict $.** ? (@.type() == \"string\")') AS m(v) WHERE (CASE WHEN (m.v #>> '{}') ~ "
         "'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN (m.v #>> "
         "'{}')::uuid END) IN (SELECT s.id FROM " +
         std::string(set) + " s))";
}

// A null column makes the test null, not true, so an unset reference does not bring a row into a
// set. The names are pasted in unquoted and must be fixed text.
std::string In(std::string_view column, std::string_view set) {
  return std::string(column) + " IN (SELECT id FROM " + std::string(set) + ")";
}

// One set: a temporary table of ids dropped at commit, filled by select, indexed at once so that
// later sets, the report and the deletion test membership against it.
std::string Set(std::string_view name, std::string_view select) {
  // The select must yield a column named id and no id twice, or the unique index fails and the
  // plan with it. The index is also what the later ON CONFLICT (id) clauses rely on.
  return "CREATE TEMPORARY TABLE " + std::string(name) + " ON COMMIT DROP AS " +
         std::string(select) + ";\nCREATE UNIQUE INDEX ON " + std::string(name) + " (id);\n";
}

// For tables whose only links to the demonstration are the row's own id and its creator: a row
// that a demonstration user added later is taken along with the fixture rows.
std::string OwnedBy(std::string_view table) {
  return "SELECT id FROM " + std::string(table) + " WHERE " + In("id", "demo_fixture_ids") +
         " OR " + In("created_by", "demo_actors");
}

// Order matters throughout this script, because each set may read only sets created before it. It
// runs from users and master data through inquiries, imports and quotes to the records that hang
// on them, and where a later set reveals more members of an earlier one, an INSERT adds them.
const std::string& PlanStatements() {
  static const std::string sql = [] {
    std::string s;
    // Comes first because most ownership tests below read it. The subject names also find a
    // demonstration user whose id is not among the fixture ids.
    s += Set("demo_actors", "SELECT id FROM local_users WHERE " + In("id", "demo_fixture_ids") +
                                " OR external_subject IN ('varnestra-demo-fixture-v1', "
                                "'varnestra-demo-analysis-fixture-v2', "
                                "'varnestra-demo-smart-varnestra-fixture-v3')");
    s += Set("demo_customers", OwnedBy("enterprise_customers"));
    s += Set("demo_customer_levels", OwnedBy("customer_levels"));
    s += Set("demo_classification_trees", OwnedBy("classification_trees"));
    s += Set("demo_items", OwnedBy("items"));
    // A project of a demonstration customer belongs to the set whoever created it, since its
    // customer is going to be deleted.
    s += Set("demo_projects", "SELECT id FROM enterprise_projects WHERE " +
                                  In("id", "demo_fixture_ids") + " OR " +
                                  In("enterprise_customer_id", "demo_customers"));
    // Besides ownership, an inquiry is taken when its accepted result, its current analysis or an
    // outgoing answer mentions a demonstration item. A user's own inquiry answered with such an
    // item is therefore removed, and readDemoRemovalOtherRows lists it.
    s += Set("demo_inquiries",
             "SELECT t.id FROM inquiry_todos t WHERE " + In("t.id", "demo_fixture_ids") + " OR " +
                 In("t.created_by", "demo_actors") + " OR " +
                 In("t.enterprise_customer_id", "demo_customers") + " OR " +
                 Mentions("t.accepted_result_snapshot", "demo_items") +
                 " OR EXISTS (SELECT 1 FROM inquiry_current_analysis a WHERE a.inquiry_todo_id = "
                 "t.id AND " +
                 Mentions("a.result_document", "demo_items") +
                 ") OR EXISTS (SELECT 1 FROM line_gateway_answer_outbox o WHERE "
                 "o.local_inquiry_todo_id = t.id AND " +
                 Mentions("o.input_document", "demo_items") + ")");
    // The ids to look for inside quote, calculation, cost and AI job documents. UNION drops
    // repeats, which the primary key would refuse: a fixture customer, for instance, is in both
    // demo_fixture_ids and demo_customers.
    s += "CREATE TEMPORARY TABLE demo_business_ids (id uuid PRIMARY KEY) ON COMMIT DROP;\n"
         "INSERT INTO demo_business_ids SELECT id FROM demo_fixture_ids UNION SELECT id FROM "
         "demo_customers UNION SELECT id FROM demo_items UNION SELECT id FROM demo_projects UNION "
         "SELECT id FROM demo_inquiries;\n";
    // An import counts as soon as its preview or one of its preview rows mentions a demonstration
    // item, even if a user uploaded it.
    s += Set("demo_pcces_imports",
             "SELECT i.id FROM public_works_workbook_imports i WHERE " +
                 In("i.id", "demo_fixture_ids") + " OR " + In("i.created_by", "demo_actors") +
                 " OR " + Mentions("i.preview", "demo_items") +
                 " OR EXISTS (SELECT 1 FROM public_works_workbook_preview_rows r WHERE "
                 "r.import_id = i.id AND " +
                 Mentions("r.cells", "demo_items") + ")");
    // import_id is kept beside id because the inserts into demo_pcces_imports read it from here.
    s += Set("demo_pcces_confirmations",
             "SELECT id, import_id FROM public_works_workbook_confirmations WHERE " +
                 In("id", "demo_fixture_ids") + " OR " + In("import_id", "demo_pcces_imports") +
                 " OR " + In("enterprise_customer_id", "demo_customers") + " OR " +
                 In("enterprise_project_id", "demo_projects") + " OR " +
                 Mentions("response_snapshot", "demo_items"));
    // A confirmation may have been found through its customer, project or response while its
    // import was not, so the import is added now. ON CONFLICT skips those already present, and
    // also the second of two confirmations that share an import.
    s += "INSERT INTO demo_pcces_imports SELECT import_id FROM demo_pcces_confirmations ON "
         "CONFLICT (id) DO NOTHING;\n";
    // The first pass over quote cases uses direct references only: owner, customer, project,
    // source inquiry or workbook confirmation.
    s += Set(
        "demo_quote_cases",
        "SELECT c.id FROM quote_cases c WHERE " + In("c.id", "demo_fixture_ids") + " OR " +
            In("c.created_by", "demo_actors") + " OR " +
            In("c.enterprise_customer_id", "demo_customers") + " OR " +
            In("c.enterprise_project_id", "demo_projects") + " OR " +
            In("c.source_inquiry_todo_id", "demo_inquiries") +
            " OR c.id IN (SELECT quote_case_id FROM public_works_workbook_confirmations WHERE " +
            In("id", "demo_pcces_confirmations") + ")");
    // The second pass adds cases by content. One mention of a business id in any version, draft or
    // calculation result brings in the whole case with all its versions, because the sets below
    // select by case.
    s += "INSERT INTO demo_quote_cases SELECT v.quote_case_id FROM quote_versions v WHERE " +
         Mentions("v.customer_snapshot", "demo_business_ids") + " OR " +
         Mentions("v.header_snapshot", "demo_business_ids") + " OR " +
         Mentions("v.document", "demo_business_ids") + " OR " +
         Mentions("v.reporter_snapshot", "demo_business_ids") +
         " UNION SELECT d.quote_case_id FROM quote_drafts d WHERE " +
         Mentions("d.document", "demo_business_ids") +
         " UNION SELECT v.quote_case_id FROM quote_versions v JOIN calculation_results r ON r.id "
         "= v.calculation_result_id WHERE " +
         Mentions("r.result_document", "demo_business_ids") + " ON CONFLICT (id) DO NOTHING;\n";
    // The second pass may have added cases whose confirmations were not yet known, so those
    // confirmations, and then their imports, are added now.
    s += "INSERT INTO demo_pcces_confirmations SELECT id, import_id FROM "
         "public_works_workbook_confirmations WHERE quote_case_id IN (SELECT id FROM "
         "demo_quote_cases) ON CONFLICT (id) DO NOTHING;\n"
         "INSERT INTO demo_pcces_imports SELECT import_id FROM demo_pcces_confirmations ON "
         "CONFLICT (id) DO NOTHING;\n";
    // calculation_result_id is carried along for demo_calculations, which reads it below.
    s += Set("demo_quote_versions", "SELECT id, calculation_result_id FROM quote_versions WHERE " +
                                        In("quote_case_id", "demo_quote_cases"));
    s += Set("demo_quote_drafts",
             "SELECT id FROM quote_drafts WHERE " + In("quote_case_id", "demo_quote_cases"));
    // The results of demonstration versions are included whoever created them, together with
    // results that demonstration users made without a version.
    s += Set("demo_calculations",
             "SELECT id FROM calculation_results WHERE id IN (SELECT calculation_result_id FROM "
             "demo_quote_versions) OR " +
                 In("id", "demo_fixture_ids") + " OR " + In("created_by", "demo_actors"));
    // A link goes when either end is a demonstration item, even if the other end is a user's own
    // item; the user's item itself is not added to demo_items.
    s += Set("demo_bom_links", "SELECT id FROM bom_links WHERE " +
                                   In("parent_item_id", "demo_items") + " OR " +
                                   In("material_item_id", "demo_items"));
    // Must follow demo_bom_links, which the last condition reads. An analysis is taken whole when
    // any of its snapshots, or any one of its result rows, touches the demonstration.
    s += Set("demo_cost_analyses",
             "SELECT a.id FROM cost_analyses a WHERE " + In("a.id", "demo_fixture_ids") + " OR " +
                 In("a.created_by", "demo_actors") + " OR " +
                 In("a.material_item_id", "demo_items") + " OR " +
                 Mentions("a.material_input_snapshot", "demo_business_ids") + " OR " +
                 Mentions("a.bom_snapshot", "demo_business_ids") + " OR " +
                 Mentions("a.ai_suggestion_snapshot", "demo_business_ids") + " OR " +
                 Mentions("a.user_decision_snapshot", "demo_business_ids") + " OR " +
                 Mentions("a.result_summary", "demo_business_ids") +
                 " OR EXISTS (SELECT 1 FROM cost_analysis_results r WHERE r.cost_analysis_id = "
                 "a.id AND (" +
                 In("r.affected_item_id", "demo_items") + " OR " +
                 Mentions("r.result_snapshot", "demo_business_ids") + " OR " +
                 In("r.source_bom_link_id", "demo_bom_links") + "))");
    // Any trace of a demonstration user is enough here: creating, updating, publishing or deleting
    // the article.
    s += Set("demo_company_knowledge_articles",
             "SELECT id FROM company_knowledge_articles WHERE " + In("id", "demo_fixture_ids") +
                 " OR " + In("created_by", "demo_actors") + " OR " +
                 In("updated_by", "demo_actors") + " OR " + In("published_by", "demo_actors") +
                 " OR " + In("deleted_by", "demo_actors"));
    s += Set("demo_company_knowledge_paragraphs",
             "SELECT id FROM company_knowledge_article_paragraphs WHERE " +
                 In("article_id", "demo_company_knowledge_articles"));
    // Only candidates: an attachment found here may still be in use elsewhere, which
    // demo_attachments settles once the links are known.
    s += Set("demo_attachment_candidates",
             "SELECT id FROM attachments WHERE " + In("id", "demo_fixture_ids") + " OR " +
                 In("created_by", "demo_actors") +
                 " OR id IN (SELECT attachment_id FROM quote_version_attachments WHERE " +
                 In("quote_version_id", "demo_quote_versions") + ")");
    s += Set("demo_attachment_links", "SELECT id FROM quote_version_attachments WHERE " +
                                          In("quote_version_id", "demo_quote_versions"));
    // Keeps a candidate only if no link outside demo_attachment_links uses it. An attachment on
    // one demonstration version and one user's version has a link outside the set, so the
    // attachment and its file stay and only the demonstration link is deleted. A candidate without
    // links qualifies.
    s += Set("demo_attachments",
             "SELECT c.id FROM demo_attachment_candidates c WHERE NOT EXISTS (SELECT 1 FROM "
             "quote_version_attachments l WHERE l.attachment_id = c.id AND l.id NOT IN (SELECT "
             "id FROM demo_attachment_links))");
    // UNION merges a job reached by several routes into one row, and the outer test drops the
    // nulls of inquiries and analyses without a job. Jobs that a print template version names as
    // its source are kept. The IS NOT NULL inside that last subquery is essential: a single null
    // there would make NOT IN true for no job and leave the set empty.
    s += Set("demo_ai_jobs",
             "SELECT DISTINCT id FROM (SELECT current_analysis_job_id AS id FROM inquiry_todos "
             "WHERE " +
                 In("id", "demo_inquiries") +
                 " UNION SELECT ai_job_id FROM inquiry_current_analysis WHERE " +
                 In("inquiry_todo_id", "demo_inquiries") +
                 " UNION SELECT source_ai_job_id FROM cost_analyses WHERE " +
                 In("id", "demo_cost_analyses") + " UNION SELECT j.id FROM ai_jobs j WHERE " +
                 In("j.requested_by", "demo_actors") +
                 " OR (j.source_resource_type = 'INQUIRY_TODO' AND " +
                 In("j.source_resource_id", "demo_inquiries") +
                 ") OR (j.source_resource_type = 'COST_ANALYSIS_DRAFT' AND " +
                 In("j.source_resource_id", "demo_cost_analyses") +
                 ") OR (j.source_resource_type IN ('QUOTE_CASE', 'VARNESTRA') AND " +
                 In("j.source_resource_id", "demo_quote_cases") +
                 ") OR (j.source_resource_type = 'QUOTE_DRAFT' AND " +
                 In("j.source_resource_id", "demo_quote_drafts") + ") OR " +
                 Mentions("j.request_document", "demo_business_ids") + " OR " +
                 Mentions("j.result_document", "demo_business_ids") +
                 ") AS jobs WHERE id IS NOT NULL AND id NOT IN (SELECT source_ai_job_id FROM "
                 "web_print_template_versions WHERE source_ai_job_id IS NOT NULL)");
    // Gathers the sets above for the audit and idempotency conditions, so it must come after all
    // the inserts. It reads demo_attachments rather than the candidates, so an attachment that
    // stays does not lose its audit trail through its id. Users are not in it; those conditions
    // test actor_id separately.
    s += "CREATE TEMPORARY TABLE demo_resource_ids ON COMMIT DROP AS SELECT id FROM "
         "demo_customers UNION SELECT id FROM demo_customer_levels UNION SELECT id FROM "
         "demo_classification_trees UNION SELECT id FROM demo_items UNION SELECT id FROM "
         "demo_projects UNION SELECT id FROM demo_inquiries UNION SELECT id FROM "
         "demo_pcces_imports UNION SELECT id FROM demo_pcces_confirmations UNION SELECT id FROM "
         "demo_quote_cases UNION SELECT id FROM demo_quote_versions UNION SELECT id FROM "
         "demo_quote_drafts UNION SELECT id FROM demo_calculations UNION SELECT id FROM "
         "demo_bom_links UNION SELECT id FROM demo_cost_analyses UNION SELECT id FROM "
         "demo_company_knowledge_articles UNION SELECT id FROM demo_company_knowledge_paragraphs "
         "UNION SELECT id FROM demo_attachments UNION SELECT id FROM demo_ai_jobs;\n"
         "CREATE UNIQUE INDEX ON demo_resource_ids (id);\n";
    return s;
  }();
  return sql;
}

// One table's deletion: the report counts the rows of table matching where, the deletion removes
// them. Both come from this one list so that they cannot drift apart.
struct DemoDeletion {
  // A view of a string literal, so it stays valid for the whole run.
  std::string_view table;
  // An SQL condition without the WHERE. It may contain a top-level OR, so put it in parentheses
  // before joining it to anything with AND.
  std::string where;
};

// The order is the order of deletion, so rows that are found through another table come before
// that table: inquiry_entry_cancellations looks up inquiry_entries, and item_price_change_events
// looks up item_price_entries. Swapped, the subquery would find nothing and the dependent rows
// would be missed. local_users comes last because so many rows name their creator. A new table has
// to be placed by the same rule.
const std::vector<DemoDeletion>& Deletions() {
  static const std::vector<DemoDeletion> list = [] {
    // Shared by the three tables that reach their inquiry only through line_gateway_imports, which
    // is therefore listed after them.
    const std::string line_imports =
        "line_gateway_import_id IN (SELECT id FROM line_gateway_imports WHERE " +
        In("local_inquiry_todo_id", "demo_inquiries") + ")";
    return std::vector<DemoDeletion>{
        {"audit_events", In("actor_id", "demo_actors") + " OR " +
                             In("resource_id", "demo_resource_ids") + " OR " +
                             Mentions("before_summary", "demo_resource_ids") + " OR " +
                             Mentions("after_summary", "demo_resource_ids")},
        {"idempotency_records", In("actor_id", "demo_actors") + " OR " +
                                    In("resource_id", "demo_resource_ids") + " OR " +
                                    Mentions("response_document", "demo_resource_ids")},
        {"ai_usage_ledger",
         In("actor_id", "demo_actors") + " OR " + In("ai_job_id", "demo_ai_jobs")},
        {"line_gateway_result_outbox", In("local_inquiry_todo_id", "demo_inquiries")},
        {"line_gateway_answer_outbox", In("local_inquiry_todo_id", "demo_inquiries")},
        {"line_gateway_ack_attempts", line_imports},
        {"line_gateway_import_attachments", line_imports},
        {"line_gateway_import_messages", line_imports},
        {"line_gateway_imports", In("local_inquiry_todo_id", "demo_inquiries")},
        {"public_works_workbook_node_mappings", In("confirmation_id", "demo_pcces_confirmations")},
        {"public_works_quote_version_snapshots", In("quote_version_id", "demo_quote_versions") +
                                                     " OR " +
                                                     In("enterprise_project_id", "demo_projects")},
        {"public_works_workbook_confirmations", In("id", "demo_pcces_confirmations")},
        {"public_works_workbook_preview_rows", In("import_id", "demo_pcces_imports")},
        {"public_works_workbook_imports", In("id", "demo_pcces_imports")},
        {"public_works_project_extensions", In("enterprise_project_id", "demo_projects")},
        {"quote_version_attachments", In("id", "demo_attachment_links")},
        {"payment_reminders", In("quote_case_id", "demo_quote_cases")},
        {"quote_follow_ups", In("quote_case_id", "demo_quote_cases")},
        {"quote_case_events", In("quote_case_id", "demo_quote_cases")},
        {"quote_version_states", In("quote_version_id", "demo_quote_versions")},
        {"quote_drafts", In("id", "demo_quote_drafts")},
        {"quote_versions", In("id", "demo_quote_versions")},
        {"calculation_results", In("id", "demo_calculations")},
        {"quote_cases", In("id", "demo_quote_cases")},
        {"inquiry_entry_cancellations",
         "inquiry_entry_id IN (SELECT id FROM inquiry_entries WHERE " +
             In("inquiry_todo_id", "demo_inquiries") + ")"},
        {"inquiry_current_analysis", In("inquiry_todo_id", "demo_inquiries")},
        {"inquiry_status_events", In("inquiry_todo_id", "demo_inquiries")},
        {"inquiry_entries", In("inquiry_todo_id", "demo_inquiries")},
        {"inquiry_todos", In("id", "demo_inquiries")},
        {"cost_analysis_results", In("cost_analysis_id", "demo_cost_analyses")},
        {"cost_analyses", In("id", "demo_cost_analyses")},
        {"ai_jobs", In("id", "demo_ai_jobs")},
        {"attachment_versions", In("attachment_id", "demo_attachments")},
        {"attachments", In("id", "demo_attachments")},
        {"company_knowledge_article_paragraphs", In("id", "demo_company_knowledge_paragraphs")},
        {"company_knowledge_articles", In("id", "demo_company_knowledge_articles")},
        {"material_reference_cost_events", In("material_item_id", "demo_items")},
        {"material_reference_costs", In("material_item_id", "demo_items")},
        {"bom_links", In("id", "demo_bom_links")},
        {"item_photos", In("item_id", "demo_items")},
        {"item_price_change_events",
         "item_price_entry_id IN (SELECT id FROM item_price_entries WHERE " +
             In("item_id", "demo_items") + ")"},
        {"item_price_entries", In("item_id", "demo_items")},
        {"item_ai_references", In("item_id", "demo_items") + " OR " +
                                   In("updated_by", "demo_actors") + " OR " +
                                   In("published_by", "demo_actors")},
        {"item_classifications", In("item_id", "demo_items") + " OR " +
                                     In("classification_tree_id", "demo_classification_trees")},
        {"items", In("id", "demo_items")},
        {"classification_nodes", In("classification_tree_id", "demo_classification_trees")},
        {"classification_trees", In("id", "demo_classification_trees")},
        {"enterprise_customer_level_assignments",
         In("enterprise_customer_id", "demo_customers") + " OR " +
             In("customer_level_id", "demo_customer_levels")},
        {"customer_level_rule_versions", In("customer_level_id", "demo_customer_levels")},
        {"customer_levels", In("id", "demo_customer_levels")},
        {"enterprise_addresses", In("enterprise_customer_id", "demo_customers")},
        {"enterprise_projects", In("id", "demo_projects")},
        {"enterprise_contacts", In("enterprise_customer_id", "demo_customers")},
        {"enterprise_customer_aliases", In("enterprise_customer_id", "demo_customers")},
        {"enterprise_customers", In("id", "demo_customers")},
        {"local_users", In("id", "demo_actors")},
    };
  }();
  return list;
}

// The immutability triggers that would refuse the deletions; switched off only inside the
// removal's transaction, so a failure or rollback leaves them on.
constexpr std::pair<std::string_view, std::string_view> kRemovalTriggers[] = {
    {"ai_usage_ledger", "ai_usage_ledger_final_transition"},
    {"attachment_versions", "attachment_versions_immutable"},
    {"audit_events", "audit_events_immutable"},
    {"calculation_results", "calculation_results_immutable"},
    {"cost_analyses", "cost_analyses_immutable"},
    {"cost_analysis_results", "cost_analysis_results_immutable"},
    {"customer_level_rule_versions", "customer_level_rule_versions_immutable"},
    {"idempotency_records", "idempotency_records_reject_delete"},
    {"inquiry_entries", "inquiry_entries_immutable"},
    {"inquiry_entry_cancellations", "inquiry_entry_cancellations_immutable"},
    {"inquiry_status_events", "inquiry_status_events_immutable"},
    {"item_price_change_events", "item_price_change_events_immutable"},
    {"line_gateway_import_attachments", "line_gateway_import_attachments_immutable"},
    {"line_gateway_import_messages", "line_gateway_import_messages_immutable"},
    {"material_reference_cost_events", "material_reference_cost_events_immutable"},
    {"quote_case_events", "quote_case_events_immutable"},
    {"quote_follow_ups", "quote_follow_ups_no_delete"},
    {"quote_versions", "quote_versions_immutable"},
};

// Called with DISABLE and with ENABLE over the same list, so each trigger switched off is also
// switched on again. One line reads "ALTER TABLE audit_events DISABLE TRIGGER
// audit_events_immutable;".
std::string TriggerStatements(std::string_view verb) {
  std::string s;
  for (const auto& [table, trigger] : kRemovalTriggers) {
    s += "ALTER TABLE " + std::string(table) + " " + std::string(verb) + " TRIGGER " +
         std::string(trigger) + ";\n";
  }
  return s;
}

// The rows of table that the deletion removes, by the deletion's own condition.
const std::string& DeletedWhere(std::string_view table) {
  // The name must match the list exactly: a table that is not in it gets the condition "false",
  // which selects no rows rather than raising an error.
  for (const DemoDeletion& d : Deletions()) {
    if (d.table == table) return d.where;
  }
  // Static because the function returns a reference, which has to outlive the call.
  static const std::string kNothing = "false";
  return kNothing;
}

// Rows of table the deletion removes that the fixtures did not write.
std::string OtherOwners(std::string_view table) {
  // The parentheses matter because AND binds tighter than OR: without them "a OR b AND not a
  // fixture" would list fixture rows matched by a.
  return std::string(table) + " WHERE (" + DeletedWhere(table) +
         ") AND id NOT IN (SELECT id FROM demo_fixture_ids)";
}

// Column o fixes the order of the kinds, then creation time and id order the rows within one. A
// quote without a number is named by its id, and an attachment by the file name of its newest
// version, or by its display name if it has no version. Ledger rows are summed into one line with
// their count, and HAVING drops that line when the count is zero.
const std::string& OtherRowsQuery() {
  static const std::string sql =
      "SELECT kind, name, detail FROM (SELECT 1 AS o, 'quote' AS kind, COALESCE(quote_number, "
      "id::text) AS name, outcome AS detail, created_at AS at, id FROM " +
      OtherOwners("quote_cases") +
      " UNION ALL SELECT 2, 'attachment', COALESCE((SELECT v.original_filename FROM "
      "attachment_versions v WHERE v.attachment_id = attachments.id ORDER BY v.version_no DESC "
      "LIMIT 1), display_name), '', created_at, id FROM " +
      OtherOwners("attachments") +
      " UNION ALL SELECT 3, 'inquiry', title, '', created_at, id FROM " +
      OtherOwners("inquiry_todos") +
      " UNION ALL SELECT 4, 'AI job', id::text, task_type, created_at, id FROM " +
      OtherOwners("ai_jobs") +
      " UNION ALL SELECT 5, 'AI usage ledger rows', count(*)::text, '', NULL, NULL FROM " +
      OtherOwners("ai_usage_ledger") + " HAVING count(*) > 0) r ORDER BY o, at, id";
  return sql;
}

// A case keeps the source version id as its creator sent it, in any spelling the case store
// accepts (canonical, braces, "urn:uuid:", 32 digits, either case): the uuid it names, null for
// anything else, so that no spelling hides a case and no odd text fails the cast.
std::string StoredUUID(std::string_view text) {
  constexpr std::string_view kCanonical =
      "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  // The match ignores case, and the 'i' flag does the same for the prefix. Only "urn:uuid:" has to
  // be stripped: PostgreSQL's uuid cast reads braces, capitals and 32 bare digits by itself.
  // Testing the shape first keeps other text away from the cast.
  return "(CASE WHEN " + std::string(text) + " ~* '^(urn:uuid:" + std::string(kCanonical) + "|\\{" +
         std::string(kCanonical) + "\\}|" + std::string(kCanonical) +
         "|[0-9a-f]{32})$' THEN regexp_replace(" + std::string(text) +
         ", '^urn:uuid:', '', 'i')::uuid END)";
}

// Lists the execution cases that refer to a demonstration version; their table is not in
// Deletions, so they stay. The version may be named at the top of the document or in any contract
// segment. The CASE supplies an empty array when contractSegments is missing or of another type,
// because jsonb_array_elements fails on anything but an array. DISTINCT names a quote once even if
// several segments point to it.
const std::string& KeptRowsQuery() {
  static const std::string sql =
      "SELECT 'execution case', COALESCE(e.document->>'name', ''), string_agg(DISTINCT "
      "COALESCE(q.quote_number, v.id::text), ', ' ORDER BY COALESCE(q.quote_number, v.id::text)) "
      "FROM execution_billing_cases e CROSS JOIN LATERAL (SELECT e.document->>'sourceVersionId' "
      "AS t UNION ALL SELECT g->>'sourceVersionId' FROM jsonb_array_elements(CASE WHEN "
      "jsonb_typeof(e.document->'contractSegments') = 'array' THEN e.document->'contractSegments' "
      "ELSE '[]'::jsonb END) AS g) AS s JOIN demo_quote_versions d ON d.id = " +
      StoredUUID("s.t") +
      " JOIN quote_versions v ON v.id = d.id JOIN quote_cases q ON q.id = v.quote_case_id GROUP "
      "BY e.id, e.created_at, e.document->>'name' ORDER BY e.created_at, e.id";
  return sql;
}

// One statement counts every table in Deletions, giving a row such as ('items', 12) for each.
// Tables with nothing to delete appear with zero.
const std::string& ReportQuery() {
  static const std::string sql = [] {
    std::string s = "SELECT t, n FROM (VALUES ";
    bool first = true;
    for (const DemoDeletion& d : Deletions()) {
      if (!first) s += ", ";
      first = false;
      s += "('" + std::string(d.table) + "', (SELECT count(*) FROM " + std::string(d.table) +
           " WHERE " + d.where + "))";
    }
    // The database's default collation orders the names, as the report promises.
    return s + ") AS r(t, n) ORDER BY t";
  }();
  return sql;
}

// The (kind, name, detail) rows of query.
base::Result<std::vector<DemoRemovalOtherRow>> ReadNamedRows(const base::Context& ctx,
                                                             base::pg::Tx& tx,
                                                             const std::string& query,
                                                             std::string_view query_failed,
                                                             std::string_view row_failed) {
  // Shared by the two listings, whose queries must yield exactly three text columns in this order;
  // the two messages tell a failed query from an unreadable row.
  auto rows = tx.Query(ctx, query);
  if (!rows) return base::Fail(base::Wrap(rows.error(), std::string(query_failed)));
  std::vector<DemoRemovalOtherRow> out;
  out.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    auto kind = row.Get<std::string>(0);
    auto name = row.Get<std::string>(1);
    auto detail = row.Get<std::string>(2);
    if (!kind || !name || !detail) {
      // Reports the leftmost column that failed, since error() is wanted only from a result that
      // holds one.
      const base::Error& err = !kind ? kind.error() : !name ? name.error() : detail.error();
      return base::Fail(base::Wrap(err, std::string(row_failed)));
    }
    out.push_back({std::move(*kind), std::move(*name), std::move(*detail)});
  }
  return out;
}

}  // namespace

// The manifest is taken from the fixture sources themselves rather than from a separate list, so
// an id added to a script is covered without further work. An id that a script merely refers to
// counts as well.
base::Result<std::vector<std::string>> demoFixtureManifestIDs() {
  std::vector<std::string_view> found;
  for (std::string_view script :
       {demoV1Source(), demoAnalysisV2Source(), demoSmartVarnestraSource()}) {
    CollectFixtureUUIDs(script, found);
  }
  // These ids, and those of the attachment fixtures below, come from tables in the code and are
  // added to what the scan of the scripts found.
  for (std::string_view id : kDemoPCCESIDs) found.push_back(id);
  for (const demoAttachmentFixture& f : demoAttachmentFixtures()) {
    found.insert(found.end(), {f.attachmentID, f.versionID, f.linkID, f.quoteVersionID});
  }
  // Parsing and printing again gives each id one spelling, so that the set can drop repeats; the
  // primary key of demo_fixture_ids would refuse a duplicate. The set also makes the result sorted
  // and the same on every call.
  std::set<std::string> ids;
  for (std::string_view value : found) {
    auto parsed = base::uuid::Parse(value);
    if (!parsed) {
      return base::Fail(
          base::Wrap(parsed.error(), "invalid demo fixture UUID " + base::strings::Quote(value)));
    }
    ids.insert(parsed->ToString());
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

// Creates demo_fixture_ids, fills it and then runs the plan script, whose first set already reads
// it. It works once per transaction: the tables are created without IF NOT EXISTS, so a second
// call before the commit or rollback fails.
base::Error buildDemoRemovalPlan(const base::Context& ctx, base::pg::Tx& tx) {
  auto manifest = demoFixtureManifestIDs();
  if (!manifest) return base::Wrap(manifest.error(), "load demo fixture manifest");
  if (auto created = tx.Exec(ctx,
                             "CREATE TEMPORARY TABLE demo_fixture_ids (id uuid PRIMARY KEY) ON "
                             "COMMIT DROP");
      !created) {
    return base::Wrap(created.error(), "create demo fixture manifest");
  }
  std::size_t next = 0;
  // Called for one row at a time until it returns false; next is captured by reference and keeps
  // the position between calls.
  auto copied = tx.CopyIn(ctx, "demo_fixture_ids", {"id"}, [&](base::pg::CopyRow& row) {
    if (next == manifest->size()) return false;
    row = {(*manifest)[next++]};
    return true;
  });
  if (!copied) return base::Wrap(copied.error(), "copy demo fixture manifest");
  if (base::Error err = tx.ExecScript(ctx, PlanStatements())) {
    return base::Wrap(err, "build demo removal plan");
  }
  return {};
}

// Has to run after the plan and before the deletion, since it counts the rows still present.
base::Result<std::vector<DemoRemovalCount>> readDemoRemovalReport(const base::Context& ctx,
                                                                  base::pg::Tx& tx) {
  auto rows = tx.Query(ctx, ReportQuery());
  if (!rows) return base::Fail(base::Wrap(rows.error(), "count demo removal rows"));
  std::vector<DemoRemovalCount> report;
  report.reserve(rows->size());
  for (const base::pg::Row& row : *rows) {
    auto table = row.Get<std::string>(0);
    auto count = row.Get<std::int64_t>(1);
    if (!table) return base::Fail(base::Wrap(table.error(), "read demo removal count"));
    if (!count) return base::Fail(base::Wrap(count.error(), "read demo removal count"));
    report.push_back({std::move(*table), *count});
  }
  return report;
}

// Shows what a user would lose besides the fixtures themselves, for example a quote they made for
// a demonstration customer.
base::Result<std::vector<DemoRemovalOtherRow>> readDemoRemovalOtherRows(const base::Context& ctx,
                                                                        base::pg::Tx& tx) {
  return ReadNamedRows(ctx, tx, OtherRowsQuery(), "list demo removal rows of other owners",
                       "read demo removal row of another owner");
}

// Unlike the other two lists, this one names rows that remain and that will refer to versions no
// longer there.
base::Result<std::vector<DemoRemovalOtherRow>> readDemoRemovalKeptRows(const base::Context& ctx,
                                                                       base::pg::Tx& tx) {
  return ReadNamedRows(ctx, tx, KeptRowsQuery(), "list execution cases of demo versions",
                       "read execution case of a demo version");
}

// All three reads use the caller's transaction and its sets, and the first failure ends the
// report, so no partial one is returned. Note that the members are filled in a different order
// from the reads.
base::Result<DemoRemovalReport> readDemoRemovalFullReport(const base::Context& ctx,
                                                          base::pg::Tx& tx) {
  auto others = readDemoRemovalOtherRows(ctx, tx);
  if (!others) return base::Fail(others.error());
  auto kept = readDemoRemovalKeptRows(ctx, tx);
  if (!kept) return base::Fail(kept.error());
  auto counts = readDemoRemovalReport(ctx, tx);
  if (!counts) return base::Fail(counts.error());
  return DemoRemovalReport{std::move(*others), std::move(*counts), std::move(*kept)};
}

// One script: triggers off, deletions in list order, triggers on again. It depends on the plan's
// sets and must run in their transaction.
const std::string& demoRemovalDeletionStatement() {
  static const std::string sql = [] {
    std::string s = TriggerStatements("DISABLE");
    for (const DemoDeletion& d : Deletions()) {
      // Versions name their case and cases name their versions, so neither table can simply go
      // first; clearing the case's pointers breaks the circle just before quote_versions is
      // deleted.
      if (d.table == "quote_versions") {
        // The cases still point at their versions until these go.
        s += "UPDATE quote_cases SET latest_version_id = NULL, winning_version_id = NULL, "
             "outcome = 'IN_PROGRESS', post_win_status = NULL WHERE id IN (SELECT id FROM "
             "demo_quote_cases);\n";
      }
      s += "DELETE FROM " + std::string(d.table) + " WHERE " + d.where + ";\n";
    }
    // Switched on again within the same script, so a commit cannot leave the triggers disabled.
    return s + TriggerStatements("ENABLE");
  }();
  return sql;
}

// Runs the same plan and report as the removal, but takes no business lock and touches no files.
// Data may change before the real removal, which therefore works out its own plan and report.
base::Result<DemoRemovalReport> PreviewDemoRemoval(const base::Context& ctx,
                                                   std::string_view database_url) {
  auto pool = openSingleConnection(ctx, database_url);
  if (!pool) return base::Fail(base::Wrap(pool.error(), "connect database"));
  base::Result<DemoRemovalReport> report;
  {
    // The inner block ends the transaction's lifetime before the pool is closed.
    auto tx = pool->Begin(ctx);
    if (!tx) {
      report = base::Fail(base::Wrap(tx.error(), "begin demo removal preview"));
    } else if (base::Error err = buildDemoRemovalPlan(ctx, *tx)) {
      report = base::Fail(err);
    } else {
      report = readDemoRemovalFullReport(ctx, *tx);
    }
    // Rolled back on success too: the preview wants only the figures, and the rollback discards
    // the temporary tables. A transaction that did not begin has nothing to roll back.
    if (tx) (void)tx->Rollback(ctx);
  }
  pool->Close();
  return report;
}

}  // namespace initialdata
