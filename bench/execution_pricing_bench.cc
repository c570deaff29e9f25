// Execution billing on large cases, in memory (the case store's database work is the same on
// both sides of each pair and is measured by execution_case_bench):
//   - SUBMIT_ESTIMATE of a QUANTITY estimate with 100 allocations on a quote-based case of
//     50,000 confirmed reports and 500 priced estimates, beside the same command with one
//     allocation: the checks of an allocation must not walk the case again (aim <= 3x);
//   - IMPORT_REPORTS of a 500-record batch of 10 MiB into an empty case, beside the strict
//     decode and the canonical SHA-256 of the same batch (aim <= 2x);
//   - the estimate workbook of 200 approved estimates with their pricing, beside the writer
//     writing the same cells and layout without the workbook's logic (aim <= 1.5x).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/encoding/byte_view.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "bench/ratios.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/pricing.h"
#include "internal/executionbilling/ledger/workbooks.h"
#include "internal/workbooks/fixed_value_writer.h"

namespace {

using base::json::Value;
namespace ledger = executionbilling::ledger;

// This id is the owner in LargeCase and the key of its grants, so it holds MANAGE, FINANCE and
// REVIEW. The same actor can therefore both submit and approve the setup estimates.
const base::uuid::Uuid kActor = *base::uuid::Parse("11111111-1111-4111-8111-111111111111");
// A fixed time instead of the clock, so every run applies its commands with the same timestamp.
const base::Time kNow = base::Time::FromUnixSeconds(1'800'000'000);
constexpr int kLines = 100;
constexpr int kReports = 50'000;

std::string N(int64_t n) { return std::to_string(n); }
// The prefix has 24 characters and the padded number 12, which with the terminating null fills the
// 37 bytes exactly. LineId(7) ends in 000000000007. Nodes, contract lines, reports and batch
// records all go through this function, so an id built from the same number matches everywhere.
std::string LineId(int i) {
  char id[37];
  std::snprintf(id, sizeof id, "aaaaaaaa-0000-4000-8000-%012d", i);
  return id;
}

// A quote-based case: kLines lines of 1,000,000 m over a gross total of 10^9, kReports confirmed
// reports of 1 m, and 500 approved priced estimates of 10 allocations each.
Value LargeCase() {
  // One loop builds two texts: the nodes of the source document and the contract lines of the
  // case. They must agree on id, unit and quantity, since the lines stand for those nodes. The 100
  // line totals of 9,000,000 come to 900,000,000, which is below the gross total of 1,000,000,000
  // set after the loop.
  std::string doc = R"({"nodes":[)";
  std::string lines;
  for (int i = 0; i < kLines; ++i) {
    if (i) {
      doc += ",";
      lines += ",";
    }
    doc += R"({"id":")" + LineId(i) +
           R"(","nodeType":"LINE","unit":"m","quantity":"1000000","finalLineTotal":9000000})";
    lines += R"({"id":")" + LineId(i) + R"(","name":"Line )" + N(i) +
             R"(","unit":"m","contractQuantity":"1000000","revision":0})";
  }
  doc += R"(],"totals":{"grossTotal":1000000000}})";
  std::string reports;
  for (int i = 0; i < kReports; ++i) {
    if (i) reports += ",";
    reports += R"({"id":"r)" + N(i) + R"(","sourceRecordId":"s)" + N(i) +
               R"(","revision":1,"verification":"CONFIRMED","purpose":"COMPLETION","lineId":")" +
               LineId(i % kLines) + R"(","unit":"m","quantity":"1","source":{}})";
  }
  base::Result<Value> c = ledger::DecodeCase(
      R"({"id":"c","revision":1,"name":"Harbour","ownerId":")" + kActor.ToString() +
      R"(","acceptanceBasis":"b","sourceVersionId":"0f0f0f0f-0000-4000-8000-000000000001",)"
      R"("sourceDocument":)" +
      doc + R"(,"grants":{")" + kActor.ToString() +
      R"(":["MANAGE","FINANCE","REVIEW"]},"lines":[)" + lines + R"(],"reports":[)" + reports +
      R"(],"events":[{"id":"e","type":"CREATE","actorId":"a","at":"2027-01-01T00:00:00Z"}]})");
  // The order matters: EnsureSegments takes the decoded case, so it may run only once decoding has
  // succeeded. It returns an error that tests true on failure. Without this case nothing can be
  // measured, so the process ends here.
  if (!c || ledger::EnsureSegments(*c)) {
    std::fprintf(stderr, "execution_pricing_bench: case\n");
    std::exit(1);
  }
  // The case sits inside the Result, so a plain return of *c would copy the whole tree of 50,000
  // reports; the move avoids that.
  return std::move(*c);
}

// Built on the first call and then kept for the life of the process. It is handed out as a mutable
// reference because Submit applies commands to it in place, so whoever changes it has to restore
// it for the next user.
Value& Large() {
  static Value c = [] {
    Value v = LargeCase();
    // 500 estimates submitted and approved through the commands, so that they carry pricing.
    for (int e = 0; e < 500; ++e) {
      std::string allocations;
      // Reports are taken from the end, ten to an estimate: the first uses r49999 down to r49990,
      // the last r45009 down to r45000. No report is used twice, and those below r45000 stay free
      // for the measured submissions.
      for (int a = 0; a < 10; ++a) {
        if (a) allocations += ",";
        allocations += R"({"reportId":"r)" + N(kReports - 1 - (e * 10 + a)) +
                       R"(","reportRevision":1,"quantity":"1"})";
      }
      // Submission has to come first, because the review names the estimate it approves. The
      // payload is built inside this loop, after the submission was applied, so the last element
      // of estimates is the one just added. On the submission pass the conditional leaves that
      // lookup unevaluated, which matters for the first estimate, when there may be no last
      // element yet.
      for (std::string type : {"SUBMIT_ESTIMATE", "REVIEW_ESTIMATE"}) {
        std::string payload =
            type == "SUBMIT_ESTIMATE"
                ? R"({"stageId":"","period":"old )" + N(e) +
                      R"(","mode":"QUANTITY","allocations":[)" + allocations +
                      R"(],"grossAmount":0,"reason":"","calculationHash":""})"
                : R"({"estimateId":")" +
                      std::string(
                          v.Find("estimates")->elements().back().Find("id")->string_value()) +
                      R"(","result":"APPROVED","deduction":0,"retention":0,"advanceRecovery":0,"reason":""})";
        ledger::Command cmd;
        // All 1,000 setup commands expect revision 1, the one the case was decoded with; no
        // counter is kept here, unlike a caller that goes through the store.
        cmd.expected_revision = 1;
        cmd.operation_id = base::uuid::NewV4();
        cmd.type = type;
        cmd.payload = *base::json::Parse(payload);
        cmd.has_payload = true;
        if (base::Error err = ledger::Apply(v, kNow, kActor, cmd)) {
          std::fprintf(stderr, "execution_pricing_bench: %s: %s\n", type.c_str(),
                       err.Message().c_str());
          std::exit(1);
        }
      }
    }
    return v;
  }();
  return c;
}

// Every seventh report is taken, from r0 up to r693 for 100 allocations, well clear of the
// approved ones from r45000 on. As 7 and 100 share no factor, the 100 allocations fall on 100
// different lines, one each. Each claims the full 1 m of its report.
ledger::Command Submission(int allocations) {
  std::string list;
  for (int a = 0; a < allocations; ++a) {
    if (a) list += ",";
    list += R"({"reportId":"r)" + N(a * 7) + R"(","reportRevision":1,"quantity":"1"})";
  }
  ledger::Command cmd;
  cmd.expected_revision = 1;
  cmd.operation_id = base::uuid::NewV4();
  cmd.type = "SUBMIT_ESTIMATE";
  cmd.payload =
      *base::json::Parse(R"({"stageId":"","period":"new","mode":"QUANTITY","allocations":[)" +
                         list + R"(],"grossAmount":0,"reason":"","calculationHash":""})");
  cmd.has_payload = true;
  return cmd;
}

// Submits and takes the estimate and its event back out, so that every iteration meets the same
// case.
void Submit(benchmark::State& state, int allocations) {
  // Fetched before the loop, so that building the case and its 500 estimates is not timed. The
  // command is also built once and reused with the same operation id on every iteration.
  Value& c = Large();
  const ledger::Command cmd = Submission(allocations);
  for (auto _ : state) {
    if (base::Error err = ledger::Apply(c, kNow, kActor, cmd)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    // This relies on Apply appending exactly one estimate and one event, each at the end of its
    // array. If a submission comes to append more, the removal has to follow, or the case grows
    // with each iteration and r0 to r693 stay allocated.
    c.Find("estimates")->elements().pop_back();
    c.Find("events")->elements().pop_back();
  }
}
// If each allocation walked all the reports, this side would visit 5,000,000 of them against
// 50,000 for a single allocation, which is what the ratio of the pair would show.
void BM_SubmitHundredAllocations(benchmark::State& state) { Submit(state, 100); }
void BM_SubmitOneAllocation(benchmark::State& state) { Submit(state, 1); }

const std::string& Batch() {
  static const std::string batch = [] {
    // The note carries nearly all the weight: 500 notes of 19,500 bytes are 9,750,000 bytes, and
    // the other fields add a few hundred bytes a record, which keeps the batch just under 10 MiB
    // (10,485,760 bytes).
    const std::string note(19'500, 'n');
    std::string records;
    for (int i = 0; i < 500; ++i) {
      char id[37];
      std::snprintf(id, sizeof id, "fe000000-0000-4000-8000-%012d", i);
      if (i) records += ",";
      records +=
          R"({"id":")" + std::string(id) + R"(","revision":1,"itemId":")" + LineId(i % kLines) +
          R"(","itemRevision":1,"authorSubject":"tarnvik:fe000000-0000-4000-8000-00000000c4e3",)"
          R"("recordDate":"2026-03-01","recordedAt":"2026-03-01T09:30:00Z","location":"A",)"
          R"("purpose":"COMPLETION","quantity":"2","unit":"m","progressStatus":null,"note":")" +
          note + R"(","evidence":null})";
    }
    return R"({"format":"velmaris-field-exchange/v1","kind":"FIELD_REPORTS",)"
           R"("batchId":"fe000000-0000-4000-8000-0000000000b1","createdAt":"2026-03-01T10:00:00Z",)"
           R"("source":{"product":"tuvokestrand","installationId":null,"organizationId":null,)"
           R"("actorSubject":"tarnvik:fe000000-0000-4000-8000-00000000c4e3"},"caseId":null,)"
           R"("assignmentId":null,"assignmentRevision":null,"records":[)" +
           records + "]}";
  }();
  return batch;
}

// The command as the store runs it once the body is read: the body parsed, then applied to the
// case.
void BM_ImportReports(benchmark::State& state) {
  const base::uuid::Uuid manager = *base::uuid::Parse("22222222-1111-4111-8111-111111111111");
  const Value c = *ledger::DecodeCase(R"({"id":"c","revision":1,"name":"n","ownerId":"o",)"
                                      R"("acceptanceBasis":"b","grants":{")" +
                                      manager.ToString() + R"(":["MANAGE"]}})");
  // The wrapper around the batch is joined before the loop, so only parsing and applying the body
  // are timed.
  const std::string body = R"({"batch":)" + Batch() + "}";
  for (auto _ : state) {
    ledger::Command cmd;
    cmd.expected_revision = 1;
    cmd.operation_id = base::uuid::NewV4();
    cmd.type = "IMPORT_REPORTS";
    base::Result<Value> payload =
        base::json::Parse(body, {.max_bytes = ledger::kMaxCaseDocumentBytes});
    if (!payload) {
      state.SkipWithError("payload");
      break;
    }
    cmd.payload = std::move(*payload);
    cmd.has_payload = true;
    // Apply changes the case it is given, so each iteration works on a fresh copy of the empty
    // one. Otherwise the second iteration would import records that the case already holds.
    Value target = c;
    if (base::Error err = ledger::Apply(target, kNow, manager, cmd)) {
      state.SkipWithError(err.Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(target);
  }
  // Counts the batch without its small wrapper, as the floor does, so the two throughput figures
  // have the same base.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Batch().size()));
}

void BM_ImportFloor(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<Value> v =
        base::json::Parse(Batch(), {.max_bytes = ledger::kMaxCaseDocumentBytes});
    // The canonical text is a temporary that lives until the end of this statement, long enough
    // for the hash to read it through the view. Keep the view and the hash in one expression.
    std::string digest =
        base::crypto::Sha256Hex(base::encoding::ByteView(base::json::Canonical(*v)));
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Batch().size()));
}

Value& WorkbookCase() {
  static Value c = [] {
    Value v = LargeCase();
    // The reports are dropped and the estimates written in directly rather than submitted, so the
    // case keeps its 100 lines but the workbook's cost comes from the estimates. Lines are reused
    // by e % kLines, so each one appears in two of the 200 estimates.
    v.Set("reports", Value::Array());
    std::string estimates;
    for (int e = 0; e < 200; ++e) {
      if (e) estimates += ",";
      const std::string pricing =
          R"({"caseRevision":3,"calculationHash":")" + std::string(64, 'h') +
          R"(","segments":[{"reportId":"r1","reservedQuantity":"2","segmentId":"0f0f0f0f-0000-4000-8000-000000000001","lineId":")" +
          LineId(e % kLines) +
          R"(","previousQuantity":"1.5","currentQuantity":"2","suggestedAmount":40}],"suggestedGrossAmount":40,"allocations":[],"uncontracted":[]})";
      // The amounts are consistent: 1,000 less 10, 20 and 30 gives the approved 940. The same
      // pricing is stored as submitted and as final, which is why the floor writes two reference
      // rows for each estimate.
      estimates +=
          R"({"id":"E)" + N(e) + R"(","period":"第 )" + N(e) +
          R"( 期","mode":"QUANTITY","status":"APPROVED","grossAmount":1000,"deduction":10,)"
          R"("retention":20,"advanceRecovery":30,"approvedAmount":940,"reason":"依合約估驗",)"
          R"("stageSnapshot":{"name":"基礎"},"submittedPricing":)" +
          pricing + R"(,"pricing":)" + pricing +
          R"(,"acceptedAllocations":[{"reportId":"r1","quantity":"2","releaseQuantity":"0.5"}]})";
    }
    v.Set("estimates", *base::json::Parse("[" + estimates + "]"));
    return v;
  }();
  return c;
}

void BM_EstimateWorkbook(benchmark::State& state) {
  for (auto _ : state) {
    base::Result<std::string> bytes = ledger::BuildEstimateWorkbook(WorkbookCase());
    if (!bytes) {
      state.SkipWithError(bytes.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(*bytes);
  }
}

// The same cells and layout written straight through the writer: text and numbers taken as they
// are, no labels, sums or lookups.
void BM_EstimateWorkbookFloor(benchmark::State& state) {
  const Value& c = WorkbookCase();
  const auto estimates = c.Find("estimates")->elements();
  for (auto _ : state) {
    auto w = workbooks::FixedValueWriter::New("估驗紀錄");
    for (const char* sheet : {"自動計價參考", "採用量明細", "更正歷程", "說明"})
      (void)w->AddSheet(sheet);
    // col + a string rather than a string of col + it, which g++ 12 at -O2 flags with a false
    // -Wrestrict.
    auto cell = [](char col, int row) { return col + std::to_string(row); };
    // Headers go in row 3 and the estimates in rows 4 to 203. Each row fills the 13 columns A to
    // M: five texts, the stage name and seven integers, with the approved amount written three
    // times to reach M.
    int row = 3;
    for (char col = 'A'; col <= 'M'; ++col) (void)w->SetText("估驗紀錄", cell(col, row), "header");
    for (const Value& e : estimates) {
      ++row;
      const char* texts[] = {"period", "id", "mode", "status", "reason"};
      char col = 'A';
      for (const char* key : texts) {
        (void)w->SetText("估驗紀錄", cell(col++, row), e.Find(key)->string_value());
      }
      (void)w->SetText("估驗紀錄", cell(col++, row), "基礎");
      for (const char* key : {"grossAmount", "deduction", "retention", "advanceRecovery",
                              "approvedAmount", "approvedAmount", "approvedAmount"}) {
        (void)w->SetInteger("估驗紀錄", cell(col++, row), *e.Find(key)->Int64());
      }
    }
    // One header row and two rows for each of 200 estimates end at row 401. Eight texts, three
    // decimals, an integer and the hash again make 13 columns. The counters must finish before the
    // layouts below read them.
    int ref = 1;
    for (char col = 'A'; col <= 'M'; ++col)
      (void)w->SetText("自動計價參考", cell(col, ref), "header");
    for (const Value& e : estimates) {
      for (int version = 0; version < 2; ++version) {
        ++ref;
        char col = 'A';
        for (int t = 0; t < 8; ++t)
          (void)w->SetText("自動計價參考", cell(col++, ref), e.Find("id")->string_value());
        for (int d = 0; d < 3; ++d) {
          (void)w->SetDecimal("自動計價參考", cell(col++, ref), base::decimal::Decimal(35, -1));
        }
        (void)w->SetInteger("自動計價參考", cell(col++, ref), 40);
        (void)w->SetText("自動計價參考", cell(col++, ref), std::string(64, 'h'));
      }
    }
    int accepted = 1;
    for (const Value& e : estimates) {
      ++accepted;
      (void)w->SetText("採用量明細", cell('A', accepted), e.Find("period")->string_value());
      (void)w->SetText("採用量明細", cell('B', accepted), e.Find("id")->string_value());
      (void)w->SetText("採用量明細", cell('C', accepted), "r1");
      (void)w->SetDecimal("採用量明細", cell('D', accepted), base::decimal::Decimal(2, 0));
      (void)w->SetDecimal("採用量明細", cell('E', accepted), base::decimal::Decimal(5, -1));
    }
    for (int n = 1; n <= 9; ++n) (void)w->SetText("說明", cell('A', n), "說明文字");
    // Each entry gives a sheet's last column and last row, taken from the final counters: M205,
    // M401 and E201 for the first three. Columns are single letters throughout, so this scheme
    // stops at Z.
    const std::pair<const char*, std::pair<const char*, int>> layouts[] = {
        {"估驗紀錄", {"M", row + 2}},
        {"自動計價參考", {"M", ref}},
        {"採用量明細", {"E", accepted}},
        {"更正歷程", {"F", 1}},
        {"說明", {"A", 9}}};
    for (const auto& [sheet, last] : layouts) {
      (void)w->SetColumnWidth(sheet, "A", last.first, 20);
      (void)w->SetA4PrintOptions(sheet, {.Landscape = true, .FitToWidth = 1, .FitToHeight = 0});
    }
    (void)w->SetColumnWidth("說明", "A", "A", 120);
    for (const auto& [sheet, last] : layouts) {
      (void)w->SetWrappedRange(sheet, "A1", last.first + std::to_string(last.second));
    }
    // Producing the finished bytes belongs inside the timed loop, because BuildEstimateWorkbook
    // returns finished bytes too.
    auto bytes = w->Bytes();
    benchmark::DoNotOptimize(bytes);
  }
}

// The function names registered here are the keys by which main looks up the times, so a renamed
// benchmark needs its string there changed as well.
BENCHMARK(BM_SubmitHundredAllocations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SubmitOneAllocation)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportReports)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportFloor)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateWorkbook)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstimateWorkbookFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::RatioReporter reporter;
  if (!reporter.RunInterleaved(argc, argv, 3)) return 1;
  // The ratios are printed for reading only: main returns 0 after a completed run even when one is
  // above its aim, so a script cannot rely on the exit status to detect that.
  bench::RatioReporter::PrintAtMost("SUBMIT_ESTIMATE 100 allocations / 1, 50,000 reports",
                                    reporter.Seconds("BM_SubmitHundredAllocations"),
                                    reporter.Seconds("BM_SubmitOneAllocation"), 3.0);
  bench::RatioReporter::PrintAtMost("IMPORT_REPORTS 500 records, 10 MiB / decode + hash",
                                    reporter.Seconds("BM_ImportReports"),
                                    reporter.Seconds("BM_ImportFloor"), 2.0);
  bench::RatioReporter::PrintAtMost("estimate workbook, 200 estimates / bare writer",
                                    reporter.Seconds("BM_EstimateWorkbook"),
                                    reporter.Seconds("BM_EstimateWorkbookFloor"), 1.5);
  return 0;
}
