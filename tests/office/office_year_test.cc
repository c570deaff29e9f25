// A contractor's year on one installation, end to end over HTTP against the real PostgreSQL:
// the first setup with its demonstration data, an inquiry analysed by the configured model, a
// quote of demonstration items won with its contract attached, the execution case made from it
// and billed, the server stopped, a backup created, verified and restored into an empty
// database and folder, the restored copy serving the same office once its quarantine is lifted,
// and the demonstration data removed, the office's own quote named before it goes and the
// execution case named as one that stays without it, its view and workbooks as they were.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/writer.h"
#include "tests/database/test_database.h"
#include "tests/fakes/chat_completions.h"
#include "tests/office/office.h"

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "correct horse battery staple";
// Demonstration rows the office builds on: the first customer, its contact and project, the
// fence and site-gate items and the fence item's price.
constexpr char kDemoCustomer[] = "00000000-0000-4024-8000-000000000101";
constexpr char kDemoContact[] = "00000000-0000-4024-8000-000000000201";
constexpr char kDemoProject[] = "00000000-0000-4024-8000-000000000401";
constexpr char kFenceItem[] = "00000000-0000-4024-8000-000000001021";
constexpr char kGateItem[] = "00000000-0000-4024-8000-000000001022";
constexpr char kFencePrice[] = "00000000-0000-4024-8000-000000002021";

constexpr char kInquiryTitle[] = "自家詢價：新工地圍籬與大門";
constexpr char kContractFile[] = "工程合約.pdf";

// text with each {NAME} replaced.
std::string Fill(std::string text,
                 std::initializer_list<std::pair<std::string, std::string>> with) {
  for (const auto& [name, value] : with) {
    const std::string mark = "{" + name + "}";
    for (std::size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), value);
    }
  }
  return text;
}

// 80 m of the demonstration fence at its catalogue price for the first demonstration customer:
// 256,000 net, 268,800 gross, billed in two stages of 30 and 70 percent.
std::string FenceQuote() {
  return Fill(R"({
  "schemaVersion": "varnestra-document-v1", "calculationVersion": "varnestra-v1",
  "header": {"quoteDate": "2026-10-05", "pricePresentationBasis": "TAX_EXCLUSIVE",
    "customer": {"customerType": "ENTERPRISE", "enterpriseCustomerId": "{CUSTOMER}",
      "enterpriseContactId": "{CONTACT}", "name": "示範圍籬工程股份有限公司", "taxId": "00000001",
      "address": "示範市示範區圍籬路一段1號", "contactName": "林示範", "phone": "02-0000-0000",
      "email": "contact1@example.invalid"},
    "projectName": "新工地圍籬", "enterpriseProjectId": "{PROJECT}", "validUntil": "2026-10-19"},
  "itemNumbering": {"mode": "GENERATED", "levels": [{"style": "ARABIC", "separator": "."}]},
  "nodes": [{"nodeType": "LINE", "id": "7a000000-0000-4000-8000-000000000001",
    "item": {"itemId": "{FENCE}", "code": "DEMO-C-001", "name": "鋼板圍籬組立",
      "itemKind": "MATERIAL_AND_LABOR"},
    "unit": "m", "quantity": "80",
    "basePriceSnapshot": {"priceSource": "ITEM_PRICE", "itemPriceEntryId": "{PRICE}",
      "sourceRevision": {"priceUpdatedAt": "2026-08-03T09:00:00+08:00"}, "unit": "m",
      "originalTaxBasis": "TAX_EXCLUSIVE", "originalUnitPrice": "3200.0000",
      "normalizedNetUnitPrice": "3200.0000"},
    "discountAllocations": [], "manualAllocationAdjustment": 0, "priceLineTotal": 0,
    "finalLineTotal": 0}],
  "discounts": [], "manualAdjustment": {"mode": "NONE"},
  "tax": {"lockedBasis": "NET", "lockedAmount": 0, "rate": "0.05", "netTotal": 0, "taxTotal": 0,
    "grossTotal": 0},
  "installments": [
    {"id": "7a000000-0000-4000-8000-000000000011", "name": "簽約預付款",
     "inputType": "PERCENTAGE", "percentage": "30", "grossAmount": 0, "remainderAdjustment": 0},
    {"id": "7a000000-0000-4000-8000-000000000012", "name": "完工尾款",
     "inputType": "PERCENTAGE", "percentage": "70", "grossAmount": 0, "remainderAdjustment": 0}],
  "installmentRemainderCarrierId": null,
  "totals": {"netTotal": 0, "taxTotal": 0, "grossTotal": 0}})",
              {{"CUSTOMER", kDemoCustomer},
               {"CONTACT", kDemoContact},
               {"PROJECT", kDemoProject},
               {"FENCE", kFenceItem},
               {"PRICE", kFencePrice}});
}

// What the scripted model answers for the inquiry's one entry: the fence and the gate, each a
// catalogue item.
std::string InquiryAnalysis(const std::string& entry) {
  return Fill(
      R"({"lines":[{"proposalId":"proposal-1","sourceEntryIds":["{ENTRY}"],"name":"鋼板圍籬組立",)"
      R"("spec":null,"quantity":"80","unit":"m","match":{"type":"FORMAL_ITEM","candidateItemIds":)"
      R"(["{FENCE}"],"historicalCandidateIds":[]},"missingInformation":["圍籬高度"],)"
      R"("uncertainty":"低"},{"proposalId":"proposal-2","sourceEntryIds":["{ENTRY}"],)"
      R"("name":"工地大門製作安裝","spec":null,"quantity":"1","unit":"式","match":{"type":)"
      R"("FORMAL_ITEM","candidateItemIds":["{GATE}"],"historicalCandidateIds":[]},)"
      R"("missingInformation":[],"uncertainty":"低"}],"followUpQuestions":["圍籬高度需要幾公尺？"]})",
      {{"ENTRY", entry}, {"FENCE", kFenceItem}, {"GATE", kGateItem}});
}

std::string Json(std::string_view text) {
  return base::json::Write(base::json::Value::String(text));
}

// A multipart/form-data body with one file part named "file".
constexpr char kBoundary[] = "office-year-boundary";
std::string FileUpload(const std::string& filename, const std::string& content) {
  return std::string("--") + kBoundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/pdf\r\n\r\n" + content + "\r\n--" + kBoundary + "--\r\n";
}

std::int64_t Int(const office::Answer& a, std::initializer_list<std::string_view> path) {
  return a.At(path).Int64().value_or(-1);
}

// The office's server, started and waited for, on one installation's folders and database.
std::unique_ptr<office::Server> StartServer(const office::Installation& installation,
                                            const std::string& db_url, int port) {
  auto server = office::Server::Start(installation.Environment(db_url, port), port);
  if (server && !server->WaitListening()) {
    ADD_FAILURE() << "server did not listen: " << server->Stop().second;
    return nullptr;
  }
  return server;
}

// The server's stop, which must be clean; its log lines.
std::string StopServer(std::unique_ptr<office::Server>& server) {
  auto [status, log] = server->Stop();
  server.reset();
  EXPECT_TRUE(status && status->Success()) << log;
  return office::Logged(log);
}

// Points the installation's AI at the scripted provider: the structured-text test the provider
// settings demand, then the configuration enabled.
void ConfigureAI(const office::Admin& admin, vtest::FakeChatCompletions& provider) {
  vtest::FakeChatCompletions::Answer test;
  std::string sample;
  for (int i = 0; i < 64; ++i) sample += std::string(i ? "," : "") + "\"speed\"";
  test.content = R"({"ok":true,"sample":[)" + sample + "]}";
  provider.Script({test});
  const std::string identity = R"("adapter":"OPENAI_COMPATIBLE","endpoint":")" + provider.origin() +
                               R"(/v1","model":"office-model","authenticationMode":"NONE",)"
                               R"("disableThinking":true)";
  const office::Answer tested = admin.Send("POST", "/api/v1/ai-provider-tests",
                                           R"({"capability":"STRUCTURED_TEXT",)" + identity + "}");
  ASSERT_EQ(tested.status, 200) << tested.Describe();
  const office::Answer enabled = admin.Send("PUT", "/api/v1/ai-provider-configuration",
                                            R"({"enabled":true,)" + identity + "}");
  ASSERT_EQ(enabled.status, 200) << enabled.Describe();
}

// The office's inquiry for the first demonstration customer, analysed by the model: its id and
// the analysis job's id.
struct AnalysedInquiry {
  std::string id;
  std::string job;
};

// The job once it has left QUEUED and RUNNING. The model has answered when this is called; the
// job's own thread stores the result a moment later, so the read is repeated until then.
office::Answer AwaitFinishedJob(const office::Admin& admin, const std::string& job) {
  const auto deadline = std::chrono::steady_clock::now() + office::kEventBound;
  for (;;) {
    office::Answer a = admin.Get("/api/v1/ai-jobs/" + job);
    const std::string status = a.Text({"data", "status"});
    if (a.status != 200 || (status != "QUEUED" && status != "RUNNING")) return a;
    if (std::chrono::steady_clock::now() > deadline) return a;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void AnalyseInquiry(const office::Admin& admin, vtest::FakeChatCompletions& provider,
                    AnalysedInquiry& out) {
  const office::Answer created = admin.Send(
      "POST", "/api/v1/inquiry-todos",
      Fill(R"({"enterpriseCustomerId":"{CUSTOMER}","title":{TITLE},"status":"NEEDS_FOLLOW_UP",)"
           R"("originalInquiry":"新工地需要鋼板圍籬八十公尺，另需工地大門一組。"})",
           {{"CUSTOMER", kDemoCustomer}, {"TITLE", Json(kInquiryTitle)}}));
  ASSERT_EQ(created.status, 201) << created.Describe();
  out.id = created.Text({"data", "id"});
  const std::string entry = created.Text({"data", "entries", "0", "id"});
  ASSERT_FALSE(out.id.empty() || entry.empty()) << created.Describe();

  vtest::FakeChatCompletions::Answer answer;
  answer.content = InquiryAnalysis(entry);
  const std::size_t before = provider.received().size();
  provider.Script({answer});
  const office::Answer started =
      admin.Send("POST", "/api/v1/inquiry-todos/" + out.id + "/ai-analysis");
  ASSERT_EQ(started.status, 202) << started.Describe();
  out.job = started.Text({"data", "jobId"});
  ASSERT_TRUE(provider.AwaitRequests(before + 1));
  const office::Answer job = AwaitFinishedJob(admin, out.job);
  ASSERT_EQ(job.Text({"data", "status"}), "SUCCEEDED") << job.Describe();
  EXPECT_EQ(job.Text({"data", "result", "lines", "0", "match", "candidateItemIds", "0"}),
            kFenceItem);
  EXPECT_EQ(job.Text({"data", "result", "lines", "1", "match", "candidateItemIds", "0"}),
            kGateItem);
  // The model was given the catalogue with the demonstration items in it.
  const std::string sent = provider.received().back().body;
  EXPECT_NE(sent.find(kFenceItem), std::string::npos);
}

// The office's quote of demonstration items, saved, with its contract attached and won.
struct WonQuote {
  std::string case_id;
  std::string number;
  std::string version;
};

void WinQuote(const office::Admin& admin, WonQuote& out) {
  const office::Answer draft =
      admin.Send("POST", "/api/v1/quote-drafts", R"({"document":)" + FenceQuote() + "}");
  ASSERT_EQ(draft.status, 201) << draft.Describe();
  const std::string draft_id = draft.Text({"data", "draftId"});
  const office::Answer saved = admin.Send(
      "POST", "/api/v1/quote-drafts/" + draft_id + "/save-version", R"({"expectedRevision":1})");
  ASSERT_EQ(saved.status, 201) << saved.Describe();
  out.case_id = saved.Text({"data", "quoteCaseId"});
  out.number = saved.Text({"data", "quoteNumber"});
  out.version = saved.Text({"data", "quoteVersionId"});
  EXPECT_EQ(Int(saved, {"data", "netTotal"}), 256000);
  EXPECT_EQ(Int(saved, {"data", "grossTotal"}), 268800);

  const office::Answer attached =
      admin.Send("POST", "/api/v1/quote-versions/" + out.version + "/attachments",
                 FileUpload(kContractFile, "%PDF-1.4\n% the signed contract\n%%EOF\n"),
                 std::string("multipart/form-data; boundary=") + kBoundary);
  ASSERT_EQ(attached.status, 201) << attached.Describe();
  const office::Answer won =
      admin.Send("POST", "/api/v1/quote-cases/" + out.case_id + "/outcome",
                 R"({"outcome":"WON","winningVersionId":")" + out.version + "\"}");
  ASSERT_EQ(won.status / 100, 2) << won.Describe();
}

// One command of the execution case; the case view after it.
office::Answer Command(const office::Admin& admin, const std::string& case_id,
                       std::int64_t& revision, const std::string& type,
                       const std::string& payload) {
  static int operation = 0;
  char id[37];
  std::snprintf(id, sizeof id, "7c000000-0000-4000-8000-%012d", ++operation);
  office::Answer a =
      admin.Send("POST", "/api/v1/execution-cases/" + case_id + "/commands",
                 R"({"expectedRevision":)" + std::to_string(revision) + R"(,"operationId":")" + id +
                     R"(","type":")" + type + R"(","payload":)" + payload + "}");
  if (a.status == 200) revision = Int(a, {"data", "revision"});
  return a;
}

// The execution case of the won quote with a cost, an estimate of the first stage submitted,
// approved with deductions and corrected, paid and invoiced, the amounts held to the rules:
// approved = gross − deduction − retention − advance recovery; billable = approved + the
// corrections; paid = the payments; open = billable − paid, which no payment may pass.
void BillTheCase(const office::Admin& admin, const WonQuote& quote, std::string& case_id) {
  const office::Answer sources = admin.Get("/api/v1/execution-source-versions");
  ASSERT_EQ(sources.status, 200) << sources.Describe();
  EXPECT_NE(sources.body.find(quote.version), std::string::npos) << sources.Describe();
  const office::Answer created = admin.Send(
      "POST", "/api/v1/execution-cases",
      R"({"name":"新工地圍籬","sourceVersionId":")" + quote.version +
          R"(","acceptanceBasis":"合約簽訂","initialCapabilities":["REVIEW","FINANCE"]})");
  ASSERT_EQ(created.status, 201) << created.Describe();
  case_id = created.Text({"data", "id"});
  std::int64_t revision = Int(created, {"data", "revision"});
  EXPECT_EQ(created.Text({"data", "lines", "0", "name"}), "鋼板圍籬組立");
  EXPECT_EQ(Int(created, {"data", "lines", "0", "contractAmount"}), 256000);
  const std::string stage = created.Text({"data", "stages", "0", "id"});
  const std::int64_t stage_gross = Int(created, {"data", "stages", "0", "grossAmount"});
  ASSERT_EQ(stage_gross, 80640) << created.Describe();
  EXPECT_EQ(Int(created, {"data", "stages", "1", "grossAmount"}), 188160);

  office::Answer a =
      Command(admin, case_id, revision, "ADD_COST",
              R"({"occurredOn":"2026-10-06","category":"MATERIAL","payee":"示範鋼材行",)"
              R"("description":"鍍鋅鋼板","amountMinor":1234567,"note":""})");
  ASSERT_EQ(a.status, 200) << a.Describe();
  EXPECT_EQ(Int(a, {"data", "costs", "0", "amountMinor"}), 1234567);

  a = Command(admin, case_id, revision, "SUBMIT_ESTIMATE",
              R"({"stageId":")" + stage +
                  R"(","period":"2026-10","mode":"STAGE","allocations":[],)" + R"("grossAmount":)" +
                  std::to_string(stage_gross) + R"(,"reason":"","calculationHash":""})");
  ASSERT_EQ(a.status, 200) << a.Describe();
  const std::string estimate = a.Text({"data", "estimates", "0", "id"});
  EXPECT_EQ(a.Text({"data", "estimates", "0", "status"}), "SUBMITTED");

  constexpr std::int64_t kDeduction = 640, kRetention = 4000;
  a = Command(admin, case_id, revision, "REVIEW_ESTIMATE",
              R"({"estimateId":")" + estimate + R"(","result":"APPROVED","deduction":)" +
                  std::to_string(kDeduction) + R"(,"retention":)" + std::to_string(kRetention) +
                  R"(,"advanceRecovery":0,"reason":"扣保留款"})");
  ASSERT_EQ(a.status, 200) << a.Describe();
  const std::int64_t approved = Int(a, {"data", "estimates", "0", "approvedAmount"});
  EXPECT_EQ(approved, stage_gross - kDeduction - kRetention);

  a = Command(admin, case_id, revision, "CORRECT_ESTIMATE",
              R"({"estimateId":")" + estimate + R"(","amount":-1000,"reason":"數量更正"})");
  ASSERT_EQ(a.status, 200) << a.Describe();
  const std::int64_t billable = approved + Int(a, {"data", "corrections", "0", "amount"});
  EXPECT_EQ(billable, 75000);

  const auto pay = [&](std::int64_t amount, const std::string& reference) {
    return Command(admin, case_id, revision, "PAYMENT",
                   R"({"estimateId":")" + estimate + R"(","amount":)" + std::to_string(amount) +
                       R"(,"date":"2026-10-20","reference":")" + reference + "\"}");
  };
  a = pay(50000, "匯款 1");
  ASSERT_EQ(a.status, 200) << a.Describe();
  std::int64_t paid = Int(a, {"data", "payments", "0", "amount"});
  EXPECT_EQ(paid, 50000);
  const std::int64_t open = billable - paid;
  EXPECT_EQ(pay(open + 1, "匯款 2").status, 422) << "a payment past the open amount";
  a = pay(open, "匯款 2");
  ASSERT_EQ(a.status, 200) << a.Describe();
  paid += Int(a, {"data", "payments", "1", "amount"});
  EXPECT_EQ(billable - paid, 0);
  EXPECT_EQ(pay(1, "匯款 3").status, 422) << "nothing is open any more";

  a = Command(admin, case_id, revision, "INVOICE",
              R"({"number":"AB-12345678","date":"2026-10-21","netAmount":71429,"taxAmount":3571,)"
              R"("allocations":[{"estimateId":")" +
                  estimate + R"(","amount":60000}],"note":""})");
  ASSERT_EQ(a.status, 200) << a.Describe();
  EXPECT_EQ(Int(a, {"data", "invoices", "0", "grossAmount"}), 75000);
  EXPECT_EQ(Int(a, {"data", "invoices", "0", "unallocatedAmount"}), 15000);
}

// An answer's data as a restored copy must give it again: a list's entries in any order (rows
// that sort alike may come in either order), everything else byte for byte.
std::vector<std::string> Comparable(const office::Answer& a) {
  const base::json::Value& data = a.At({"data"});
  if (!data.is_array()) return {a.body};
  std::vector<std::string> entries;
  for (const base::json::Value& e : data.elements()) entries.push_back(base::json::Write(e));
  std::sort(entries.begin(), entries.end());
  return entries;
}

// The execution case's view and its workbooks, which outlive the quote it was made from.
std::vector<std::string> CaseReads(const std::string& case_id) {
  const std::string at = "/api/v1/execution-cases/" + case_id;
  return {at, at + "/estimates/export.xlsx", at + "/costs/export.xlsx",
          at + "/source-history/export.xlsx"};
}

// The answers a user sees, which a restored copy must answer alike.
std::vector<std::string> OfficeReads(const WonQuote& quote, const AnalysedInquiry& inquiry) {
  return {
      "/api/v1/quote-cases",
      "/api/v1/quotes?scope=all",
      "/api/v1/inquiry-todos",
      "/api/v1/inquiry-todos/" + inquiry.id,
      "/api/v1/ai-jobs/" + inquiry.job,
      "/api/v1/items",
      "/api/v1/enterprise-customers",
      "/api/v1/cost-analyses",
      "/api/v1/quote-versions/" + quote.version,
      "/api/v1/quote-versions/" + quote.version + "/attachments",
  };
}

TEST(OfficeYearTest, FromTheFirstSetupThroughBackupAndRestoreToTheDemonstrationsRemoval) {
  auto provider = vtest::FakeChatCompletions::StartHTTP();
  ASSERT_TRUE(provider) << provider.error().Message();

  // The office's own installation.
  auto db = vtest::TestDatabase::Create();
  ASSERT_TRUE(db);
  office::Installation installation;
  const int port = office::FreePort();
  auto server = StartServer(installation, db->url(), port);
  ASSERT_TRUE(server);
  auto admin = office::Admin::SetUp(port, kPassword);
  ASSERT_TRUE(admin);
  // A step that failed leaves the server's log beside its failure.
  const auto server_log = [&server] { return server->Stop().second; };
  ConfigureAI(*admin, **provider);
  ASSERT_FALSE(HasFatalFailure()) << server_log();
  AnalysedInquiry inquiry;
  AnalyseInquiry(*admin, **provider, inquiry);
  ASSERT_FALSE(HasFatalFailure()) << server_log();
  WonQuote quote;
  WinQuote(*admin, quote);
  ASSERT_FALSE(HasFatalFailure()) << server_log();
  std::string execution_case;
  BillTheCase(*admin, quote, execution_case);
  ASSERT_FALSE(HasFatalFailure()) << server_log();
  std::vector<std::pair<std::string, office::Answer>> seen;
  for (const std::string& path : OfficeReads(quote, inquiry)) {
    office::Answer a = admin->Get(path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.Describe();
    seen.emplace_back(path, std::move(a));
  }
  const office::Answer billed = admin->Get("/api/v1/execution-cases/" + execution_case);
  ASSERT_EQ(billed.status, 200) << billed.Describe();
  std::vector<std::pair<std::string, office::Answer>> case_reads;
  for (const std::string& path : CaseReads(execution_case)) {
    office::Answer a = admin->Get(path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.Describe();
    case_reads.emplace_back(path, std::move(a));
  }
  StopServer(server);

  // The backup of the stopped installation, checked, and restored elsewhere.
  const auto env = installation.Environment(db->url(), port);
  const std::string backups = installation.root() + "/backups";
  fs::create_directories(backups);
  const auto created = office::RunProgram("varnestra-backup", {"create", backups}, env);
  ASSERT_EQ(created.exit_code, 0) << created.Describe();
  const std::string logged = office::Logged(created.stderr_data);
  const std::string lead = "backup created at ";
  ASSERT_EQ(logged.rfind(lead, 0), 0u) << logged;
  const std::string backup = logged.substr(lead.size(), logged.find(" with ") - lead.size());
  EXPECT_NE(logged.find(" with 4 attachment files"), std::string::npos) << logged;
  const auto verified = office::RunProgram("varnestra-backup", {"verify", backup}, env);
  ASSERT_EQ(verified.exit_code, 0) << verified.Describe();

  auto restored_db = vtest::TestDatabase::CreateEmpty();
  ASSERT_TRUE(restored_db);
  office::Installation restored;
  const int restored_port = office::FreePort();
  const auto restored_env = restored.Environment(restored_db->url(), restored_port);
  const auto restore = office::RunProgram("varnestra-backup", {"restore", backup}, restored_env);
  ASSERT_EQ(restore.exit_code, 0) << restore.Describe();
  // The restore says which file keeps the copy offline and how that ends.
  const std::string marker = restored.root() + "/data/.attachments.varnestra-transfer-quarantine";
  const std::string notice = "the transfer quarantine marker " + marker;
  const std::string restore_log = office::Logged(restore.stderr_data);
  EXPECT_NE(restore_log.find("backup restored and verified with 4 attachment files"),
            std::string::npos)
      << restore_log;
  EXPECT_NE(restore_log.find("\n" + notice + " keeps execution billing"), std::string::npos)
      << restore_log;
  ASSERT_TRUE(fs::is_regular_file(marker));

  // The restored copy answers the same lists and the same quote; execution billing waits for
  // the quarantine to be lifted, and the server says so when it starts.
  server = StartServer(restored, restored_db->url(), restored_port);
  ASSERT_TRUE(server);
  admin = office::Admin::SignIn(restored_port, kPassword);
  ASSERT_TRUE(admin);
  for (const auto& [path, before] : seen) {
    SCOPED_TRACE(path);
    const office::Answer after = admin->Get(path);
    EXPECT_EQ(after.status, before.status) << after.Describe();
    EXPECT_EQ(Comparable(after), Comparable(before));
  }
  const office::Answer quarantined = admin->Get("/api/v1/execution-cases/" + execution_case);
  EXPECT_EQ(quarantined.status, 503);
  EXPECT_EQ(quarantined.body, "TRANSFER_QUARANTINED\n");
  EXPECT_NE(StopServer(server).find(notice + " keeps execution billing"), std::string::npos);

  // The operator has checked the restored data and lifts the quarantine as the notice says.
  fs::remove(marker);
  server = StartServer(restored, restored_db->url(), restored_port);
  ASSERT_TRUE(server);
  admin = office::Admin::SignIn(restored_port, kPassword);
  ASSERT_TRUE(admin);
  const office::Answer lifted = admin->Get("/api/v1/execution-cases/" + execution_case);
  EXPECT_EQ(lifted.status, 200) << lifted.Describe();
  EXPECT_EQ(lifted.body, billed.body);
  EXPECT_EQ(StopServer(server).find(notice), std::string::npos);

  // The demonstration data goes from the restored copy; the preview names the office's quote,
  // its contract, its inquiry and its analysis, which go with it, and the execution case, which
  // stays without its quote, before the table counts.
  restored_db->pool().Close();
  vtest::AwaitNoSessions(*restored_db);
  const auto preview = office::RunProgram("varnestra-install-demo-data",
                                          {"--remove-demo-data-preview"}, restored_env);
  ASSERT_EQ(preview.exit_code, 0) << preview.Describe();
  const std::vector<std::string> named = {
      "quote\t" + quote.number + "\tWON\n",
      std::string("attachment\t") + kContractFile + "\n",
      std::string("inquiry\t") + kInquiryTitle + "\n",
      "AI job\t" + inquiry.job + "\tINQUIRY_DECOMPOSE\n",
      "AI usage ledger rows\t",
      "\nrows of other owners that the removal keeps but whose source quote version it "
      "deletes:\nexecution case\t新工地圍籬\t" +
          quote.number + "\n",
  };
  const std::size_t counts = preview.stdout_data.find("ai_jobs\t");
  for (const std::string& line : named) {
    const std::size_t at = preview.stdout_data.find(line);
    EXPECT_LT(at, counts) << line << " in " << preview.stdout_data;
  }
  EXPECT_TRUE(preview.stdout_data.ends_with("dry run only; no data deleted\n"));

  auto removal_env = restored_env;
  removal_env["VARNESTRA_CONFIRM_DEMO_DATA_DELETION"] = "DELETE-DEMO-DATA";
  const auto removal = office::RunProgram("varnestra-install-demo-data",
                                          {"--remove-demo-data=DELETE-DEMO-DATA"}, removal_env);
  ASSERT_EQ(removal.exit_code, 0) << removal.Describe();
  EXPECT_NE(removal.stdout_data.find("quote\t" + quote.number + "\tWON\n"), std::string::npos)
      << removal.stdout_data;
  EXPECT_LT(removal.stdout_data.find("\nrows of other owners kept though their source quote "
                                     "version was deleted:\nexecution case\t新工地圍籬\t" +
                                     quote.number + "\n"),
            removal.stdout_data.find("ai_jobs\t"))
      << removal.stdout_data;
  EXPECT_TRUE(removal.stdout_data.ends_with("demo data deleted\n")) << removal.stdout_data;

  // What is left serves on: no quote, and nothing to make a case from, but the execution case
  // as it was billed, its workbooks byte for byte.
  server = StartServer(restored, restored_db->url(), restored_port);
  ASSERT_TRUE(server);
  admin = office::Admin::SignIn(restored_port, kPassword);
  ASSERT_TRUE(admin);
  const office::Answer quotes = admin->Get("/api/v1/quote-cases");
  EXPECT_EQ(quotes.status, 200) << quotes.Describe();
  EXPECT_EQ(quotes.body.find(quote.number), std::string::npos) << quotes.Describe();
  const office::Answer sources = admin->Get("/api/v1/execution-source-versions");
  EXPECT_EQ(sources.status, 200) << sources.Describe();
  EXPECT_EQ(sources.body.find(quote.version), std::string::npos) << sources.Describe();
  for (const auto& [path, before] : case_reads) {
    SCOPED_TRACE(path);
    const office::Answer after = admin->Get(path);
    EXPECT_EQ(after.status, 200) << after.Describe();
    EXPECT_EQ(after.header.Get("Content-Type"), before.header.Get("Content-Type"));
    EXPECT_TRUE(after.body == before.body) << after.Describe();
  }
  StopServer(server);
}

}  // namespace
