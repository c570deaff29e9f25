/*
 * Checks the source history from query parsing through projection to the finished workbook. Two
 * helpers build case documents from JSON text and decode them with DecodeCase, so the projection
 * runs on decoded cases rather than hand-built values. The workbook test opens the produced bytes
 * again and compares cells, which ties the column order to the headers.
 */
#include "internal/executionbilling/ledger/source_history.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/xlsx/workbook.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::ledger {
namespace {

using base::json::Value;

// Inserts its arguments without escaping, so they must not contain quotes or backslashes. A
// non-empty extra goes in just before the closing brace and has to begin with a comma.
std::string HistoryReport(std::string_view id, std::string_view record, int revision,
                          std::string_view date, std::string_view location,
                          std::string_view extra = "") {
  return R"({"id":")" + std::string(id) +
         R"(","sourceCompanyId":"co","sourceProduct":"tuvo","sourceInstallationId":"in",)"
         R"("sourceNamespace":"tuvo.field-report","sourceRecordId":")" +
         std::string(record) + R"(","revision":)" + std::to_string(revision) +
         R"(,"lineId":"L","quantity":"1","unit":"m","verification":"CONFIRMED","purpose":"COMPLETION",)"
         R"("source":{"recordDate":")" +
         std::string(date) + R"(","location":")" + std::string(location) + R"(","other":1})" +
         std::string(extra) + "}";
}

// Takes the reports as comma-separated JSON objects; an empty text gives a case without reports.
// If decoding fails, the test is marked as failed and goes on with a default Value.
Value HistoryCase(std::string_view reports) {
  base::Result<Value> c = DecodeCase(
      R"({"id":"9b7c0000-0000-4000-8000-000000000002","revision":3,"name":"n","ownerId":"o",)"
      R"("acceptanceBasis":"b","grants":{},"reports":[)" +
      std::string(reports) + "]}");
  EXPECT_TRUE(c) << (c ? "" : c.error().Message());
  return c ? std::move(*c) : Value();
}

// Dereferences without checking, so it needs a successful projection in which each entry has a
// string id.
std::vector<std::string> EntryIDs(const Value& history) {
  std::vector<std::string> out;
  for (const Value& e : history.Find("entries")->elements()) {
    out.emplace_back(e.Find("id")->string_value());
  }
  return out;
}

TEST(SourceHistory, QueryRules) {
  // Covers a single-day range, reversed bounds, a day that does not exist, a repeated name, an
  // unknown name, an empty value, a broken escape, a date without hyphens and an overlong
  // location. The last case relies on kMaxText being below 2001 bytes.
  struct Case {
    std::string query;
    bool ok;
  } const kCases[] = {
      {"", true},
      {"fromDate=2026-02-01&toDate=2026-02-01", true},
      {"fromDate=2026-02-02&toDate=2026-02-01", false},
      {"fromDate=2026-02-30", false},
      {"fromDate=2026-02-01&fromDate=2026-02-01", false},
      {"page=1", false},
      {"fromDate=", true},
      {"location=%E5%8C%97+%E6%A3%9F", true},
      {"location=%zz", false},
      {"toDate=20260201", false},
      {"location=" + std::string(2001, 'x'), false},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.query.substr(0, 60));
    EXPECT_EQ(SourceHistoryFilterFromQuery(k.query).has_value(), k.ok);
  }
  // The plus sign decodes to a space and the percent escapes to UTF-8 bytes.
  EXPECT_EQ(SourceHistoryFilterFromQuery("location=%E5%8C%97+%E6%A3%9F")->Location, "北 棟");
}

TEST(SourceHistory, FiltersOrderAndLatest) {
  // Record a has three revisions, and the highest, r4, carries an earlier date than r2. Date order
  // and revision order therefore disagree, which shows that isLatest does not follow the date.
  const Value c =
      HistoryCase(HistoryReport("r1", "a", 1, "2026-02-01", "北棟") + "," +
                  HistoryReport("r2", "a", 2, "2026-02-03", "南棟", R"(,"sourceItemRevision":4)") +
                  "," + HistoryReport("r3", "b", 1, "2026-02-01", "北棟") + "," +
                  HistoryReport("r4", "a", 3, "2026-02-01", ""));
  // Without a filter r2 leads with the latest date. The other three share 2026-02-01: r4 and r1
  // have the key of record a, revision 3 before 1, and r3 with record b comes last. The trailing
  // blank in the last filter shows that locations are not trimmed.
  struct Case {
    SourceHistoryFilter filter;
    std::vector<std::string> ids;
  } const kCases[] = {
      {{}, {"r2", "r4", "r1", "r3"}},
      {{.FromDate = "2026-02-01", .ToDate = "2026-02-01"}, {"r4", "r1", "r3"}},
      {{.FromDate = "2026-02-02"}, {"r2"}},
      {{.Location = "北棟"}, {"r1", "r3"}},
      {{.Location = "北棟 "}, {}},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.filter.FromDate + "|" + k.filter.ToDate + "|" + k.filter.Location);
    base::Result<Value> h = ProjectSourceHistory(k.filter, c);
    ASSERT_TRUE(h);
    EXPECT_EQ(EntryIDs(*h), k.ids);
    // Expected to be the same under each filter. The empty location of r4 adds no element.
    EXPECT_EQ(base::json::Write(*h->Find("locations")), R"(["北棟","南棟"])");
  }
  base::Result<Value> north = ProjectSourceHistory({.Location = "北棟"}, c);
  // r1 is an older revision of record a even though the filter hides the newer ones.
  EXPECT_FALSE(north->Find("entries")->elements()[0].Find("isLatest")->bool_value());
  base::Result<Value> all = ProjectSourceHistory({}, c);
  const Value& first = all->Find("entries")->elements()[0];
  EXPECT_FALSE(first.Find("isLatest")->bool_value());  // r2: revision 3 exists
  EXPECT_EQ(first.Find("sourceItemRevision")->number_text(), "4");
  EXPECT_TRUE(all->Find("entries")->elements()[1].Find("isLatest")->bool_value());  // r4
  EXPECT_EQ(first.Find("sourceKey")->string_value(),
            R"(["co","tuvo","in","tuvo.field-report","a"])");
  EXPECT_EQ(first.Find("sourceRecordId")->string_value(), "a");
  // The third entry is r1, which has no sourceItemRevision; the projection reports it as 0.
  EXPECT_EQ(all->Find("entries")->elements()[2].Find("sourceItemRevision")->number_text(), "0");

  // A case without reports still yields both lists, empty rather than absent.
  base::Result<Value> none = ProjectSourceHistory({}, HistoryCase(""));
  ASSERT_TRUE(none);
  EXPECT_EQ(base::json::Write(*none),
            R"({"caseId":"9b7c0000-0000-4000-8000-000000000002","caseRevision":3,"locations":[],)"
            R"("entries":[]})");
}

// The bad reports have, in turn, a day that does not exist, an own date that contradicts the
// source, a null source and a numeric location.
TEST(SourceHistory, OneBadSourceFailsTheWholeHistory) {
  const std::string good = HistoryReport("r1", "a", 1, "2026-02-01", "x");
  for (
      const std::string& bad : {
          HistoryReport("r2", "b", 1, "2026-02-30", "x"),
          HistoryReport("r2", "b", 1, "2026-02-01", "x", R"(,"recordDate":"2026-02-02")"),
          std::string(R"({"id":"r2","sourceRecordId":"b","revision":1,"source":null})"),
          std::string(
              R"({"id":"r2","sourceRecordId":"b","revision":1,"source":{"recordDate":"2026-02-01","location":5}})"),
      }) {
    SCOPED_TRACE(bad);
    // The good report comes first, so an entry has already been built when the bad one is reached;
    // the result must still be an error and not a partial history.
    base::Result<Value> h = ProjectSourceHistory({}, HistoryCase(good + "," + bad));
    ASSERT_FALSE(h);
    EXPECT_TRUE(base::Is(h.error(), ErrInvalid));
  }
  // The report's own record date may repeat its source's.
  EXPECT_TRUE(
      ProjectSourceHistory({}, HistoryCase(HistoryReport("r2", "b", 1, "2026-02-01", "x",
                                                         R"(,"recordDate":"2026-02-01")"))));
}

TEST(SourceHistory, WorkbookRows) {
  // r2 has the latest date and lands in row 4. r1 and r3 share a date, so their keys decide:
  // record a in row 5, record b in row 6.
  const Value c = HistoryCase(HistoryReport("r1", "a", 1, "2026-02-01", "北棟") + "," +
                              HistoryReport("r2", "a", 2, "2026-02-02", "") + "," +
                              HistoryReport("r3", "b", 1, "2026-02-01", ""));
  base::Result<std::string> bytes = BuildSourceHistoryWorkbook(*ProjectSourceHistory({}, c));
  ASSERT_TRUE(bytes) << bytes.error().Message();
  base::Result<base::xlsx::Workbook> book = base::xlsx::Workbook::Open(*bytes);
  ASSERT_TRUE(book);
  ASSERT_EQ(book->Sheets().size(), 1u);
  EXPECT_EQ(book->Sheets()[0].name, "施工來源歷程");
  std::map<std::string, std::string> cells;
  std::vector<int> rows;
  // An Error converts to true when something failed, hence ASSERT_FALSE; the callback returns an
  // empty one to report success for each row.
  ASSERT_FALSE(book->ReadRows(0, [&](base::xlsx::Row& row) -> base::Error {
    rows.push_back(row.number);
    for (const base::xlsx::Cell& cell : row.cells) {
      cells[base::xlsx::CellName(cell.column, row.number)] = cell.value;
    }
    return {};
  }));
  // Row 2 is missing because nothing is written between the case line and the headers.
  EXPECT_EQ(rows, (std::vector<int>{1, 3, 4, 5, 6}));
  const std::map<std::string, std::string> kWant = {
      {"B1", "9b7c0000-0000-4000-8000-000000000002"},
      {"D1", "3"},
      {"A3", "施工日期"},
      {"W3", "本機紀錄識別"},
      {"A4", "2026-02-02"},
      {"H4", "2"},
      {"I4", "是"},
      {"W4", "r2"},
      {"I5", "否"},
      {"B5", "北棟"},
      {"K5", "0"},
      {"W6", "r3"},
  };
  // Looking up an absent cell yields an empty string, which differs from each expected value, so a
  // missing cell fails as well.
  for (const auto& [cell, value] : kWant) EXPECT_EQ(cells[cell], value) << cell;
}

}  // namespace
}  // namespace executionbilling::ledger
