/*
 * Turns the field reports of a case into a filtered, sorted history and writes that history as a
 * one-sheet workbook. A filter comes from a URL query or straight from the caller, and the
 * projection validates it again in either case. The projection reads the reports twice: first to
 * find the newest revision of each source key, then to check, filter and convert them. The
 * workbook step takes the projected JSON, not the case, so it relies on the member names and the
 * entry order set there.
 */
#include "internal/executionbilling/ledger/source_history.h"

#include <algorithm>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/http/url.h"
#include "base/json/reader.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/pricing.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/workbooks/fixed_value_writer.h"

namespace executionbilling::ledger {

using base::json::Value;

namespace {

constexpr std::string_view kHistorySheet = "施工來源歷程";
// Written in columns A to W, and matched by position with kColumns in BuildSourceHistoryWorkbook.
// Both hold 23 items; adding or moving one means changing the other in the same place.
constexpr std::string_view kHistoryHeaders[] = {
    "施工日期",       "位置",     "來源公司",   "來源產品", "來源裝置",    "來源類別",
    "來源紀錄",       "來源修訂", "目前最新",   "工項識別", "工項版本",    "日誌識別",
    "填報人聲稱識別", "填報時間", "用途",       "數量",     "單位",        "施工狀態",
    "備註",           "查核狀態", "查核人識別", "查核理由", "本機紀錄識別"};

// Keeps the sort keys beside the finished JSON entry, so that sorting does not have to look them
// up in it.
struct HistoryEntry {
  std::string record_date;
  std::string key;
  int64_t revision = 0;
  std::string id;
  Value value;
};

}  // namespace

// Each bound may stand alone, and equal bounds select a single day. The location limit counts
// bytes.
bool ValidSourceHistoryFilter(const SourceHistoryFilter& f) {
  if (!f.FromDate.empty() && !IsDate(f.FromDate)) return false;
  if (!f.ToDate.empty() && !IsDate(f.ToDate)) return false;
  // Comparing strings is enough here because IsDate has already fixed both to zero-padded
  // YYYY-MM-DD.
  if (!f.FromDate.empty() && !f.ToDate.empty() && f.FromDate > f.ToDate) return false;
  return f.Location.size() <= kMaxText;
}

base::Result<SourceHistoryFilter> SourceHistoryFilterFromQuery(std::string_view raw_query) {
  base::Result<std::vector<std::pair<std::string, std::string>>> pairs =
      base::http::ParseQuery(raw_query);
  if (!pairs) return base::Fail(ErrInvalid);
  SourceHistoryFilter f;
  bool seen[3] = {false, false, false};
  for (auto& [name, value] : *pairs) {
    // Maps each name to a slot in seen; any other name gives -1 and fails the whole query.
    int at = name == "fromDate" ? 0 : name == "toDate" ? 1 : name == "location" ? 2 : -1;
    // Repetition is judged by name, not by value, so "fromDate=&fromDate=2026-02-01" is refused
    // although the first value is empty.
    if (at < 0 || seen[at]) return base::Fail(ErrInvalid);
    seen[at] = true;
    (at == 0 ? f.FromDate : at == 1 ? f.ToDate : f.Location) = std::move(value);
  }
  if (!ValidSourceHistoryFilter(f)) return base::Fail(ErrInvalid);
  return f;
}

base::Result<Value> ProjectSourceHistory(const SourceHistoryFilter& f, const Value& c) {
  if (!ValidSourceHistoryFilter(f)) return base::Fail(ErrInvalid);
  const BillingIndex index(c);
  // The views point at key texts obtained from index, so index has to outlive this map.
  std::unordered_map<std::string_view, int64_t> newest;
  const std::span<const Value> reports = tree::List(c, "reports");
  for (const Value& r : reports) {
    // Starts from the first revision met for a key and raises it. Revisions 1, 2 and 3 of one
    // record leave 3, in whatever order the reports are stored.
    int64_t& n = newest.try_emplace(index.Key(r), tree::Integer(r, "revision")).first->second;
    n = std::max(n, tree::Integer(r, "revision"));
  }
  std::set<std::string> locations;
  std::vector<HistoryEntry> entries;
  for (const Value& r : reports) {
    const Value* source = tree::Get(r, "source");
    if (source == nullptr || !source->is_object()) return base::Fail(ErrInvalid);
    const Value* location_member = source->Find("location");
    const Value* date_member = source->Find("recordDate");
    // Runs before the filter, so a report outside the requested range can still fail the history.
    // Location may be absent or null, which reads as no location, but the date is required.
    if ((location_member != nullptr && !location_member->is_null() &&
         !location_member->is_string()) ||
        date_member == nullptr || !date_member->is_string() ||
        !IsDate(date_member->string_value())) {
      return base::Fail(ErrInvalid);
    }
    const std::string_view record_date = date_member->string_value();
    const std::string_view own_date = tree::Text(r, "recordDate");
    // The report's own date is optional; when present it has to repeat the date of its source.
    if (!own_date.empty() && own_date != record_date) return base::Fail(ErrInvalid);
    const std::string_view location = tree::Text(*source, "location");
    // Collected before the filter is applied, so the list offers every location of the case even
    // when the entries are narrowed to one.
    if (!location.empty()) locations.emplace(location);
    // Both date bounds are inclusive. Location must match exactly, without trimming or case
    // folding, and a report with no location drops out once a location is asked for.
    if ((!f.FromDate.empty() && record_date < f.FromDate) ||
        (!f.ToDate.empty() && record_date > f.ToDate) ||
        (!f.Location.empty() && location != f.Location)) {
      continue;
    }
    const std::string& key = index.Key(r);
    // Takes the five source parts from the key rather than from the report's members, so reports
    // whose key was derived from an import or the fallback show those values too.
    base::Result<Value> parts = base::json::Parse(key);
    if (!parts || !parts->is_array() || parts->elements().size() != 5 ||
        !std::ranges::all_of(parts->elements(), [](const Value& e) { return e.is_string(); })) {
      return base::Fail(ErrInvalid);
    }
    const auto element = [&](size_t i) { return parts->elements()[i]; };
    const int64_t revision = tree::Integer(r, "revision");
    auto text = [&](std::string_view k) { return Value::String(tree::Text(r, k)); };
    // The date and location come from the source object, the rest from the report or its key.
    // isLatest compares with the newest revision among all reports, not just the filtered ones;
    // two reports sharing a key and the top revision are both marked latest.
    Value entry =
        Value::Object()
            .Set("id", text("id"))
            .Set("sourceKey", Value::String(key))
            .Set("sourceCompanyId", element(0))
            .Set("sourceProduct", element(1))
            .Set("sourceInstallationId", element(2))
            .Set("sourceNamespace", element(3))
            .Set("sourceRecordId", element(4))
            .Set("revision", Value::Number(revision))
            .Set("isLatest", Value::Bool(revision >= newest[key]))
            .Set("lineId", text("lineId"))
            .Set("sourceItemRevision", Value::Number(tree::Integer(r, "sourceItemRevision")))
            .Set("journalId", text("journalId"))
            .Set("claimedSubject", text("claimedSubject"))
            .Set("recordDate", Value::String(record_date))
            .Set("occurredAt", text("occurredAt"))
            .Set("location", Value::String(location))
            .Set("purpose", text("purpose"))
            .Set("quantity", text("quantity"))
            .Set("unit", text("unit"))
            .Set("progress", text("progress"))
            .Set("note", text("note"))
            .Set("verification", text("verification"))
            .Set("verifiedBy", text("verifiedBy"))
            .Set("verificationReason", text("verificationReason"));
    entries.push_back({std::string(record_date), key, revision, std::string(tree::Text(r, "id")),
                       std::move(entry)});
  }
  // Newest date first, then by source key, and within one key the higher revision first. The id
  // settles what is left, so the order does not depend on how the reports are stored.
  std::ranges::sort(entries, [](const HistoryEntry& a, const HistoryEntry& b) {
    if (a.record_date != b.record_date) return a.record_date > b.record_date;
    if (a.key != b.key) return a.key < b.key;
    if (a.revision != b.revision) return a.revision > b.revision;
    return a.id < b.id;
  });
  Value location_list = Value::Array();
  // The set has already removed duplicates and put the names in byte order.
  for (const std::string& l : locations) location_list.Push(Value::String(l));
  Value entry_list = Value::Array();
  for (HistoryEntry& e : entries) entry_list.Push(std::move(e.value));
  return Value::Object()
      .Set("caseId", Value::String(tree::Text(c, "id")))
      .Set("caseRevision", Value::Number(tree::Integer(c, "revision")))
      .Set("locations", std::move(location_list))
      .Set("entries", std::move(entry_list));
}

// Row 1 holds the case id and revision, row 2 stays empty, row 3 has the headers and entries start
// at row 4. The first failed write is kept in err, later writes are skipped, and the error is
// returned at the end.
base::Result<std::string> BuildSourceHistoryWorkbook(const Value& history) {
  base::Result<workbooks::FixedValueWriter> w = workbooks::FixedValueWriter::New(kHistorySheet);
  if (!w) return base::Fail(w.error());
  // Builds names with a single column letter, which suffices up to Z; the 23 columns here end at
  // W.
  auto cell = [](char column, int row) { return std::string(1, column) + std::to_string(row); };
  base::Error err = w->SetText(kHistorySheet, "A1", "案件識別");
  if (!err) err = w->SetText(kHistorySheet, "B1", tree::Text(history, "caseId"));
  if (!err) err = w->SetText(kHistorySheet, "C1", "案件修訂");
  if (!err) err = w->SetInteger(kHistorySheet, "D1", tree::Integer(history, "caseRevision"));
  char column = 'A';
  for (std::string_view header : kHistoryHeaders) {
    if (!err) err = w->SetText(kHistorySheet, cell(column++, 3), header);
  }
  static constexpr std::string_view kColumns[] = {"recordDate",
                                                  "location",
                                                  "sourceCompanyId",
                                                  "sourceProduct",
                                                  "sourceInstallationId",
                                                  "sourceNamespace",
                                                  "sourceRecordId",
                                                  "revision",
                                                  "isLatest",
                                                  "lineId",
                                                  "sourceItemRevision",
                                                  "journalId",
                                                  "claimedSubject",
                                                  "occurredAt",
                                                  "purpose",
                                                  "quantity",
                                                  "unit",
                                                  "progress",
                                                  "note",
                                                  "verification",
                                                  "verifiedBy",
                                                  "verificationReason",
                                                  "id"};
  int row = 4;
  for (const Value& e : tree::List(history, "entries")) {
    column = 'A';
    for (std::string_view key : kColumns) {
      if (err) break;
      const std::string name = cell(column++, row);
      // Only these two members are written as integers. Quantity goes out as text, which keeps its
      // digits exactly as recorded.
      if (key == "revision" || key == "sourceItemRevision") {
        err = w->SetInteger(kHistorySheet, name, tree::Integer(e, key));
      } else if (key == "isLatest") {
        // A missing or non-boolean member counts as not latest.
        const Value* latest = tree::Get(e, key);
        err = w->SetText(
            kHistorySheet, name,
            latest != nullptr && latest->is_bool() && latest->bool_value() ? "是" : "否");
      } else {
        err = w->SetText(kHistorySheet, name, tree::Text(e, key));
      }
    }
    ++row;
  }
  if (err) return base::Fail(err);
  return w->Bytes();
}

}  // namespace executionbilling::ledger
