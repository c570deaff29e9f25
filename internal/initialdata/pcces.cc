/*
 * Builds a small PCCES budget workbook in memory and installs it as a confirmed import with its
 * project, quote case, version and draft. BuildBudget supplies the figures, buildDemoPCCESWorkbook
 * writes them as a workbook and reads it back through the inspector, and installDemoPCCES turns
 * that preview into a priced document and stores everything through the caller's transaction.
 * demoPCCESInstalledIsValid rebuilds the same workbook and compares the stored rows with it.
 * Installer and check share the fixed ids below, so changing one also changes which existing
 * installations pass the check.
 */
#include "internal/initialdata/pcces.h"

#include <memory>
#include <vector>

#include "base/decimal/decimal.h"
#include "base/json/writer.h"
#include "base/pg/param.h"
#include "base/uuid/uuid.h"
#include "internal/publicworks/export/export.h"
#include "internal/publicworks/workbook/document_builder.h"
#include "internal/publicworks/workbook/inspect.h"
#include "internal/publicworks/workbook/workbook.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/workbookexport/workbookexport.h"

namespace initialdata {
namespace {

namespace wb = publicworks::workbook;
namespace wx = workbookexport;
using base::decimal::Decimal;

// Also the seed of the node ids: the check derives each expected node id from this value and the
// source row number, so a new import id means new node ids too.
constexpr std::string_view kImportID = "00000000-0000-4024-8000-000000600001";
constexpr std::string_view kProjectID = "00000000-0000-4024-8000-000000600002";
constexpr std::string_view kCaseID = "00000000-0000-4024-8000-000000600003";
constexpr std::string_view kDraftID = "00000000-0000-4024-8000-000000600004";
constexpr std::string_view kConfirmationID = "00000000-0000-4024-8000-000000600005";
constexpr std::string_view kCalculationID = "00000000-0000-4024-8000-000000600006";
constexpr std::string_view kVersionID = "00000000-0000-4024-8000-000000600007";
// The statements below refer to this customer and the contact after it but do not insert them.
constexpr std::string_view kCustomerID = "00000000-0000-4024-8000-000000000101";
constexpr std::string_view kContactID = "00000000-0000-4024-8000-000000000201";

// Given to the inspector as the workbook's name and stored as the import's original filename.
constexpr std::string_view kFilename = "示範排水改善工程預算書.xlsx";
constexpr std::string_view kProjectName = "示範排水改善工程";
// The check's SQL repeats this code as a literal, so the two must change together.
constexpr std::string_view kProjectCode = "SYN-PW-001";
constexpr std::string_view kAccountingSubject = "示範公共工程經費";
constexpr std::string_view kWorkLocation = "示範市示範區排水路";
constexpr std::string_view kAgencyName = "示範市政府工務局";
// Every row of the project carries this time: as if the import had been confirmed then.
constexpr std::string_view kAt = "2026-09-10T01:00:00Z";

// Text that does not parse becomes a default Decimal instead of an error, so a mistyped literal in
// the budget is not reported here.
Decimal Dec(std::string_view text) { return base::decimal::Parse(text).value_or(Decimal()); }

// The serial must be exactly the twelve digits of a UUID's last group, which is not checked:
// "000000610001" gives 00000000-0000-4024-8000-000000610001.
std::string FixtureID(std::string_view serial) {
  return "00000000-0000-4024-8000-" + std::string(serial);
}

// Nearly all parameters are positional text, so the compiler does not notice two swapped
// arguments. The amount is taken as given, not computed: the caller keeps it equal to quantity
// times price. A row without a linked analysis passes an empty string for it.
wx::ProjectionUnitPriceAnalysisRow AnalysisRow(std::string_view serial, std::string_view kind,
                                               std::string_view category, std::string_view name,
                                               std::string_view code, std::string_view unit,
                                               std::string_view quantity, std::string_view source,
                                               std::string_view price, std::string_view linked,
                                               std::string_view amount) {
  wx::ProjectionUnitPriceAnalysisRow r;
  r.ID = FixtureID(serial);
  r.RowKind = kind;
  r.Category = category;
  r.Name = name;
  r.Code = code;
  r.Unit = unit;
  r.Quantity = Dec(quantity);
  r.PriceSource = source;
  r.UnitPrice = Dec(price);
  r.LinkedAnalysisID = linked;
  r.Amount = Dec(amount);
  return r;
}

// The synthetic budget: one group with one line priced by analysis A-201, whose work-item row
// takes analysis A-101 at 3.1 sets.
struct DemoBudget {
  // The same object hangs in the tree's LINE node and goes into the resource statistics, so both
  // see one set of figures.
  std::shared_ptr<wx::ProjectionLine> line;
  std::vector<wx::ProjectionNode> tree;
  // A-101 comes before A-201, the order in which the check looks for them in the stored document.
  std::vector<wx::ProjectionUnitPriceAnalysis> analyses;
};

DemoBudget BuildBudget() {
  DemoBudget b;
  wx::ProjectionUnitPriceAnalysis material;
  material.ID = FixtureID("000000610001");
  material.AnalysisNo = material.SourceItemNumber = "A-101";
  material.Name = material.SourceItemName = "排水支撐材料";
  material.SourceItemUnit = material.OutputUnit = "組";
  material.SourceItemQuantity = Dec("10");
  // The analysis yields ten sets, so its rows add up to 920 and one set costs 920 / 10 = 92.
  material.OutputQuantity = Dec("10");
  material.CategoryTotals.Material = Dec("920");
  material.CalculatedUnitPrice = material.AdoptedUnitPrice = Dec("92");
  material.Rows = {AnalysisRow("000000620001", "RESOURCE", "MATERIAL", "鍍鋅支撐架", "SYN-MAT-01",
                               "組", "10", "DIRECT", "92", "", "920")};

  wx::ProjectionUnitPriceAnalysis install;
  install.ID = FixtureID("000000610002");
  install.AnalysisNo = install.SourceItemNumber = "A-201";
  install.Name = install.SourceItemName = "排水支撐安裝";
  install.SourceItemUnit = install.OutputUnit = "組";
  install.SourceItemQuantity = Dec("10");
  // The rows describe a single set here, although the line orders ten, so their sum is already the
  // unit price.
  install.OutputQuantity = Dec("1");
  // The work-item row has no category, so its 285.2 is held apart from the category totals: 285.2
  // + 114.8 labour = 400.
  install.WorkItemTotal = Dec("285.2");
  install.CategoryTotals.Labor = Dec("114.8");
  install.CalculatedUnitPrice = install.AdoptedUnitPrice = Dec("400");
  // The first row takes its price of 92 from A-101 and points at it through material.ID, so the
  // material analysis has to have its id before this.
  install.Rows = {
      AnalysisRow("000000620002", "WORK_ITEM", "", "排水支撐材料", "* A-101", "組", "3.1",
                  "LINKED_ANALYSIS", "92", material.ID, "285.2"),
      AnalysisRow("000000620003", "RESOURCE", "LABOR", "安裝技術工", "SYN-LAB-01", "工時", "1",
                  "DIRECT", "114.8", "", "114.8"),
  };
  b.analyses = {material, install};

  b.line = std::make_shared<wx::ProjectionLine>();
  b.line->ID = FixtureID("000000630001");
  b.line->ItemNumber = "1";
  b.line->FullItemNumber = "1.1";
  // The line's code is the number of the analysis that prices it, and UnitPriceAnalysisID below
  // carries the same link by id.
  b.line->Code = "A-201";
  b.line->Name = "排水支撐安裝";
  b.line->Unit = "組";
  b.line->Quantity = Dec("10");
  b.line->AdoptedUnitPrice = Dec("400");
  // 10 sets x 400; nothing separates the three totals in this budget, so they are equal.
  b.line->PriceLineTotal = b.line->FinalLineTotal = b.line->BudgetLineTotal = 4000;
  b.line->UnitPriceAnalysisID = install.ID;

  wx::ProjectionNode line_node;
  line_node.ID = b.line->ID;
  line_node.NodeType = "LINE";
  line_node.Name = b.line->Name;
  line_node.Depth = 1;
  line_node.ItemNumber = "1";
  line_node.FullItemNumber = "1.1";
  line_node.Line = b.line;
  wx::ProjectionNode group;
  group.ID = FixtureID("000000630000");
  group.NodeType = "GROUP";
  group.Name = "排水設施工程";
  group.ItemNumber = group.FullItemNumber = "1";
  group.Children = {line_node};
  // The braces copy the group, as they copied the line node into its children, so both nodes must
  // be complete before they are placed.
  b.tree = {group};
  return b;
}

// Plays the part of the choices made when an import is confirmed: which row is a group, which a
// line, how items are numbered and whom the quote is for. The rows themselves come from the
// preview, not from BuildBudget.
wb::BuildDocumentInput DocumentInput(const wb::Preview& preview) {
  wb::BuildDocumentInput in;
  in.import_id = kImportID;
  in.detail_rows = preview.detail_rows.value_or(std::vector<wb::DetailRowPreview>{});
  // The first detail row becomes the group and the second the line inside it. With any other
  // number of rows the selections stay empty, since the roles could not be told by position.
  if (in.detail_rows.size() == 2) {
    in.selections = {{in.detail_rows[0].source_row, "GROUP", 0},
                     {in.detail_rows[1].source_row, "LINE", 1}};
  }
  varnestras::numbering::Level level;
  level.Style = varnestras::numbering::kStyleArabic;
  level.Separator = ".";
  in.item_numbering.Mode = varnestras::numbering::kModeGenerated;
  // One entry for the group and one for the line below it, both in the same style.
  in.item_numbering.Levels = {level, level};
  // Filled by position, so the order of the values matters. The date, customer name and tax id
  // appear again as literals in the quote_versions insert and have to match it.
  in.header = {
      "2026-09-10", std::string(kCustomerID), std::string(kContactID),   "示範圍籬工程股份有限公司",
      "00000001",   std::string(kProjectID),  std::string(kProjectName), "TAX_EXCLUSIVE"};
  in.analysis_blocks = preview.analysis_blocks.value_or(std::vector<wb::AnalysisBlockPreview>{});
  in.resource_rows = preview.resource_rows.value_or(std::vector<wb::ResourceRowPreview>{});
  return in;
}

// Joins all errors into one line, as in "[{path code message} {path code message}]"; an empty list
// gives "[]".
std::string FieldErrorsText(const std::vector<varnestras::document::FieldError>& errors) {
  std::string text = "[";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += " ";
    text += "{" + errors[i].Path + " " + errors[i].Code + " " + errors[i].Message + "}";
  }
  return text + "]";
}

// Meant for the id constants above: it takes the parsed value without looking at a failure.
base::uuid::Uuid MustID(std::string_view text) { return base::uuid::Parse(text).value(); }

// The twelve rows of a confirmed import, in the order the product's own confirmation writes them.
base::Error InsertProjectRecords(const base::Context& ctx, base::pg::Tx& tx, std::string_view owner,
                                 const DemoPCCESWorkbook& workbook, const std::string& preview_json,
                                 const varnestras::document::Result& priced,
                                 const std::string& response_json) {
  const base::pg::Param at(kAt);
  const std::string& bytes = workbook.bytes;
  // The order follows the references: project before case, case and calculation before version.
  // Case and version name each other, so the case goes in without a latest version and an UPDATE
  // sets it once the version exists. The version's reporter is read from local_users by the
  // owner's id, so that user must exist; otherwise the SELECT yields no row and no version is
  // inserted.
  const struct Statement {
    std::string sql;
    std::vector<base::pg::Param> params;
  } statements[] = {
      {"UPDATE public_works_settings SET enabled = true, updated_at = $1::timestamptz, "
       "updated_by = $2::uuid WHERE singleton",
       {at, owner}},
      {"INSERT INTO enterprise_projects (id, enterprise_customer_id, name, "
       "responsible_contact_id, is_active, created_at, created_by, updated_at, updated_by, "
       "varnestra_format) VALUES ($1::uuid, $2::uuid, $3, $4::uuid, true, $5::timestamptz, "
       "$6::uuid, $5::timestamptz, $6::uuid, 'PCCES')",
       {kProjectID, kCustomerID, kProjectName, kContactID, at, owner}},
      {"INSERT INTO public_works_project_extensions (enterprise_project_id, project_code, "
       "accounting_subject, work_location, agency_name, updated_at, updated_by) VALUES "
       "($1::uuid, $2, $3, $4, $5, $6::timestamptz, $7::uuid)",
       {kProjectID, kProjectCode, kAccountingSubject, kWorkLocation, kAgencyName, at, owner}},
      {"INSERT INTO public_works_workbook_imports (id, original_filename, sha256, contract_id, "
       "raw_workbook, preview, status, created_at, created_by, confirmed_at, confirmed_by) "
       "VALUES ($1::uuid, $2, $3, $4, $5, $6::jsonb, 'CONFIRMED', $7::timestamptz, $8::uuid, "
       "$7::timestamptz, $8::uuid)",
       {kImportID, kFilename, workbook.preview.sha256, workbook.preview.contract_id,
        base::pg::Param::Bytea(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
        preview_json, at, owner}},
      {"INSERT INTO quote_cases (id, quote_number, customer_type, enterprise_customer_id, "
       "enterprise_project_id, outcome, latest_activity_at, created_at, created_by, updated_at, "
       "updated_by) VALUES ($1::uuid, 'Q-DEMO-PCCES-001', 'ENTERPRISE', $2::uuid, $3::uuid, "
       "'IN_PROGRESS', $4::timestamptz, $4::timestamptz, $5::uuid, $4::timestamptz, $5::uuid)",
       {kCaseID, kCustomerID, kProjectID, at, owner}},
      {"INSERT INTO calculation_results (id, calculation_version, result_document, net_total, "
       "tax_total, gross_total, created_at, created_by) VALUES ($1::uuid, $2, $3::jsonb, $4, $5, "
       "$6, $7::timestamptz, $8::uuid)",
       {kCalculationID, priced.CalculationVersion, priced.ResultDocument, priced.NetTotal,
        priced.TaxTotal, priced.GrossTotal, at, owner}},
      {"INSERT INTO quote_versions (id, quote_case_id, version_no, calculation_result_id, "
       "customer_snapshot, header_snapshot, document, document_schema_version, "
       "calculation_version, net_total, tax_total, gross_total, valid_until, quote_date, "
       "customer_type, customer_name, enterprise_tax_id, project_name, saved_at, saved_by, "
       "reporter_snapshot, varnestra_format) SELECT $1::uuid, $2::uuid, 1, $3::uuid, $4::jsonb, "
       "$5::jsonb, $6::jsonb, 'varnestra-document-v1', $7, $8, $9, $10, DATE '2026-10-10', DATE "
       "'2026-09-10', 'ENTERPRISE', '示範圍籬工程股份有限公司', '00000001', $11, "
       "$12::timestamptz, u.id, jsonb_build_object('name', u.display_name, 'phone', u.phone, "
       "'email', u.email), 'PCCES' FROM local_users u WHERE u.id = $13::uuid",
       {kVersionID, kCaseID, kCalculationID, priced.CustomerSnapshot, priced.HeaderSnapshot,
        priced.Document, priced.CalculationVersion, priced.NetTotal, priced.TaxTotal,
        priced.GrossTotal, kProjectName, at, owner}},
      {"INSERT INTO quote_version_states (quote_version_id) VALUES ($1::uuid)", {kVersionID}},
      {"INSERT INTO public_works_quote_version_snapshots (quote_version_id, "
       "enterprise_project_id, project_code, accounting_subject, work_location, agency_name) "
       "VALUES ($1::uuid, $2::uuid, $3, $4, $5, $6)",
       {kVersionID, kProjectID, kProjectCode, kAccountingSubject, kWorkLocation, kAgencyName}},
      {"UPDATE quote_cases SET latest_version_id = $1::uuid WHERE id = $2::uuid",
       {kVersionID, kCaseID}},
      {"INSERT INTO quote_drafts (id, quote_case_id, base_version_id, document, "
       "document_schema_version, calculation_version, revision, locked_by, locked_at, "
       "last_autosaved_at, created_at, created_by, updated_at, updated_by) VALUES ($1::uuid, "
       "$2::uuid, $3::uuid, $4::jsonb, 'varnestra-document-v1', $5, 1, $6::uuid, "
       "$7::timestamptz, $7::timestamptz, $7::timestamptz, $6::uuid, $7::timestamptz, $6::uuid)",
       {kDraftID, kCaseID, kVersionID, priced.Document, priced.CalculationVersion, owner, at}},
      {"INSERT INTO public_works_workbook_confirmations (id, import_id, enterprise_customer_id, "
       "enterprise_project_id, quote_case_id, response_snapshot, confirmed_at, confirmed_by) "
       "VALUES ($1::uuid, $2::uuid, $3::uuid, $4::uuid, $5::uuid, $6::jsonb, $7::timestamptz, "
       "$8::uuid)",
       {kConfirmationID, kImportID, kCustomerID, kProjectID, kCaseID, response_json, at, owner}},
  };
  // Stops at the first failure. Nothing is committed or rolled back here, so the caller must
  // discard the transaction to undo the earlier statements.
  for (const Statement& s : statements) {
    if (auto done = tx.ExecParams(ctx, s.sql, s.params); !done) {
      return base::Wrap(done.error(), "insert demo PCCES records");
    }
  }
  return {};
}

}  // namespace

// Goes through the real export and inspection code instead of a stored file, so the bytes and the
// preview belong together. Both the installer and the check call it, and the check relies on
// getting the same detail rows again.
base::Result<DemoPCCESWorkbook> buildDemoPCCESWorkbook() {
  const DemoBudget budget = BuildBudget();
  const std::shared_ptr<const wx::ProjectionLine> lines[] = {budget.line};
  // Derived from the same line and analyses that go into the projection, so the statistics cannot
  // drift from the budget.
  auto statistics = wx::BuildResourceStatistics(lines, budget.analyses);
  if (!statistics) {
    return base::Fail(base::Wrap(statistics.error(), "build demo PCCES resource statistics"));
  }
  publicworks::exports::ExportProjection projection;
  projection.ProjectName = kProjectName;
  projection.EngineeringNumber = kProjectCode;
  projection.AccountingSubject = kAccountingSubject;
  projection.Location = kWorkLocation;
  projection.AuthorityName = kAgencyName;
  // 4000 for the one line plus 200 tax, 5 percent, makes 4200. These figures go only into the
  // workbook; the totals stored in the database come from the calculation.
  projection.Totals = {4000, 200, 4200};
  projection.Tree = budget.tree;
  projection.Analyses = budget.analyses;
  projection.ResourceStatistics = statistics->Rows;
  auto bytes = publicworks::exports::WritePCCESWorkbook(projection);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "write demo PCCES workbook"));
  auto preview = wb::Inspect(kFilename, *bytes);
  if (!preview) return base::Fail(base::Wrap(preview.error(), "inspect demo PCCES workbook"));
  // A missing list and an empty one both mean no issues. One issue of whatever kind fails the
  // build, and only the first one's code is reported.
  if (preview->issues && !preview->issues->empty()) {
    return base::Fail(base::Error("inspect demo PCCES workbook: " + (*preview->issues)[0].code));
  }
  return DemoPCCESWorkbook{std::move(*bytes), std::move(*preview)};
}

// Prepares the workbook, document, prices and JSON before the first write, so a failure there
// leaves the transaction untouched. A later failure can leave part of the rows in it, and the
// caller has to roll back. The ids are fixed, so this describes one installation per database.
base::Error installDemoPCCES(const base::Context& ctx, base::pg::Tx& tx,
                             std::string_view owner_id) {
  auto workbook = buildDemoPCCESWorkbook();
  if (!workbook) return workbook.error();
  auto built = wb::BuildVarnestraDocument(DocumentInput(workbook->preview));
  if (!built) return base::Wrap(built.error(), "build demo PCCES varnestra");
  auto priced = varnestras::calculation::Calculate(built->document);
  if (!priced) return base::Wrap(priced.error(), "calculate demo PCCES varnestra");
  // The calculation can return a result and still list errors on single fields, so a successful
  // call alone is not enough to store the prices.
  if (!priced->FieldErrors.empty()) {
    return base::Error("calculate demo PCCES varnestra: " + FieldErrorsText(priced->FieldErrors));
  }
  const std::string preview_json = wb::PreviewJson(workbook->preview);
  const std::string response_json =
      wb::ConfirmationResponseJson({MustID(kImportID), MustID(kCustomerID), MustID(kProjectID),
                                    MustID(kCaseID), MustID(kDraftID), 1, "PCCES"});
  // Comes before the two loops because their rows carry the import and confirmation ids inserted
  // here.
  if (base::Error err = InsertProjectRecords(ctx, tx, owner_id, *workbook, preview_json,
                                             priced->Result, response_json)) {
    return err;
  }
  for (const wb::SourceRow& r : workbook->preview.source_rows) {
    // Finish consumes the writer, so each source row gets its own.
    base::json::Writer cells;
    wb::WriteSourceCells(cells, r.cells);
    auto text = std::move(cells).Finish();
    if (!text) return base::Wrap(text.error(), "encode demo PCCES source row");
    auto inserted =
        tx.Exec(ctx,
                "INSERT INTO public_works_workbook_preview_rows (import_id, ordinal, "
                "sheet_name, row_number, cells) VALUES ($1::uuid, $2, $3, $4, $5::jsonb)",
                kImportID, r.ordinal, r.sheet, r.row, *text);
    if (!inserted) return base::Wrap(inserted.error(), "insert demo PCCES source row");
  }
  // Ties each document node to the workbook row it came from. NULLIF stores an empty item number
  // or code as NULL, and the check expects NULL for an empty code.
  for (const wb::NodeMapping& m : built->node_mappings) {
    auto mapped = tx.Exec(
        ctx,
        "INSERT INTO public_works_workbook_node_mappings (confirmation_id, source_sheet, "
        "source_row, node_id, source_item_number, external_item_code) VALUES ($1::uuid, $2, $3, "
        "$4::uuid, NULLIF($5, ''), NULLIF($6, ''))",
        kConfirmationID, wb::kDetailSheet, m.source_row, m.node_id, m.source_item_number,
        m.external_item_code);
    if (!mapped) return base::Wrap(mapped.error(), "insert demo PCCES node mapping");
  }
  return {};
}

// Tells a complete, unchanged installation from a missing or altered one: that answer is true or
// false, while an error means the workbook could not be built or the query failed. A case whose
// latest version is no longer the installed one also gives false.
base::Result<bool> demoPCCESInstalledIsValid(const base::Context& ctx, base::pg::Tx& tx) {
  auto workbook = buildDemoPCCESWorkbook();
  if (!workbook) return base::Fail(workbook.error());
  const auto& details = workbook->preview.detail_rows;
  // The query below counts on exactly two mappings, so another number of rows cannot match and is
  // answered without asking the database.
  if (!details || details->size() != 2) return false;
  // The mappings the document builder gives each detail row of the import.
  base::json::Writer expected;
  expected.BeginArray();
  for (const wb::DetailRowPreview& d : *details) {
    expected.BeginObject();
    expected.Key("row").Int(d.source_row);
    // Must use the same seed and text as the document builder; source row 7, for example, is
    // hashed as "source-row/7" under the import id.
    expected.Key("node").String(
        wb::deterministicUUID(kImportID, "source-row/" + std::to_string(d.source_row)));
    expected.Key("number").String(d.item_number.value);
    expected.Key("code");
    // Written as null to equal the NULL the installer stores; the query compares with IS NOT
    // DISTINCT FROM, which treats two NULLs as equal.
    if (d.code_remark.value.empty()) {
      expected.Null();
    } else {
      expected.String(d.code_remark.value);
    }
    expected.EndObject();
  }
  expected.EndArray();
  auto expected_text = std::move(expected).Finish();
  if (!expected_text) return base::Fail(expected_text.error());
  // The inner joins make EXISTS false as soon as one record of the chain is gone. The mappings are
  // counted twice, in total and as matches with the expected list, and both must be 2: a changed
  // mapping gives 2 and 1, an added one 3 and 2. Amounts are compared as numeric, so 3.10 equals
  // 3.1.
  auto row = tx.QueryRow(
      ctx,
      "SELECT EXISTS (SELECT 1 FROM public_works_workbook_imports i "
      "JOIN public_works_workbook_confirmations c ON c.import_id = i.id "
      "JOIN enterprise_projects p ON p.id = c.enterprise_project_id "
      "JOIN quote_cases q ON q.id = c.quote_case_id "
      "JOIN quote_drafts d ON d.quote_case_id = q.id "
      "JOIN quote_versions v ON v.id = q.latest_version_id AND v.quote_case_id = q.id "
      "JOIN public_works_quote_version_snapshots s ON s.quote_version_id = v.id "
      "WHERE i.id = $1::uuid AND i.status = 'CONFIRMED' AND i.contract_id = "
      "'PCCES_BUDGET_WORKBOOK_V1' AND jsonb_array_length(i.preview -> 'detailRows') = 2 AND "
      "jsonb_array_length(i.preview -> 'analysisBlocks') = 2 AND "
      "jsonb_array_length(i.preview -> 'resourceRows') = 2 AND c.id = $2::uuid AND p.id = "
      "$3::uuid AND p.varnestra_format = 'PCCES' AND q.id = $4::uuid AND d.id = $5::uuid AND "
      "v.id = $6::uuid AND v.varnestra_format = 'PCCES' AND s.project_code = 'SYN-PW-001' AND "
      "v.document #>> '{unitPriceAnalyses,0,analysisNo}' = 'A-101' AND "
      "v.document #>> '{unitPriceAnalyses,1,analysisNo}' = 'A-201' AND "
      "v.document #>> '{unitPriceAnalyses,1,rows,0,priceSource}' = 'LINKED_ANALYSIS' AND "
      "(v.document #>> '{unitPriceAnalyses,1,rows,0,unitPrice}')::numeric = 92 AND "
      "(v.document #>> '{unitPriceAnalyses,1,rows,0,quantity}')::numeric = 3.1 AND "
      "(v.document #>> '{unitPriceAnalyses,1,rows,0,amount}')::numeric = 285.2) "
      "AND (SELECT count(*) FROM public_works_workbook_node_mappings WHERE confirmation_id = "
      "$2::uuid) = 2 "
      "AND (SELECT count(*) FROM public_works_workbook_node_mappings m JOIN "
      "jsonb_to_recordset($7::jsonb) AS e(row integer, node uuid, number text, code text) ON "
      "e.row = m.source_row AND e.node = m.node_id AND m.source_item_number IS NOT DISTINCT FROM "
      "e.number AND m.external_item_code IS NOT DISTINCT FROM e.code WHERE m.confirmation_id = "
      "$2::uuid AND m.source_sheet = '預算詳細表') = 2",
      kImportID, kConfirmationID, kProjectID, kCaseID, kDraftID, kVersionID, *expected_text);
  if (!row) return base::Fail(row.error());
  // The SELECT has no FROM of its own, so it returns one row even when nothing is installed, and
  // its single column is the answer.
  return row->Get<bool>(0);
}

}  // namespace initialdata
