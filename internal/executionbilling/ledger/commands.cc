// The case commands: the common execution (capability, payload, checks, change, revision step,
// event) and every command of the grants, assignments, lines, stages, costs, reports and
// journals. Each command runs all of its checks before it changes the case, so a refused command
// leaves the tree as it was.
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding/base64.h"
#include "base/image/image.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "internal/executionbilling/ledger/estimates.h"
#include "internal/executionbilling/ledger/field_exchange.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "platform/standin/standin.h"

namespace executionbilling::ledger {

// Applies one named command to a case held as a JSON tree. Apply checks the actor's capability,
// picks the handler from kCommands, checks the payload's form and hands the handler a Ctx with the
// case, the time, the actor and the payload. The handlers read both trees through small accessors
// that turn a missing or mistyped member into an empty value, and they write into the case in
// place. When a handler succeeds, Apply raises the case revision and appends the event. The
// journal checks near the end serve both the import command and ValidJournal.
std::string EncodeRecord(const base::json::Value& v, std::string_view record);

namespace {

using base::decimal::Decimal;
using base::json::Value;

// Null counts as missing here, and a value that is not an object has no members. The other readers
// build on this, so they can be chained on absent parts without checks in between.
const Value* Member(const Value& o, std::string_view key) {
  const Value* v = o.is_object() ? o.Find(key) : nullptr;
  return v != nullptr && !v->is_null() ? v : nullptr;
}
// The view points into the tree, so it must not be used after the member it came from has been
// replaced.
std::string_view Str(const Value& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v != nullptr && v->is_string() ? v->string_value() : std::string_view();
}
// A missing, non-numeric or non-integer member reads as 0. A caller that must tell an absent
// amount from a real zero has to ask Member first, as SaveLine and AddCost do.
int64_t Int(const Value& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v != nullptr && v->is_number() ? v->Int64().value_or(0) : 0;
}
bool Bool(const Value& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v != nullptr && v->is_bool() && v->bool_value();
}
std::span<const Value> Arr(const Value& o, std::string_view key) {
  const Value* v = Member(o, key);
  return v != nullptr && v->is_array() ? v->elements() : std::span<const Value>();
}
// The array member, made an array first when it was missing or null.
Value::Elements& MutArr(Value& o, std::string_view key) {
  Value* v = o.Find(key);
  if (v == nullptr || !v->is_array()) {
    o.Set(key, Value::Array());
    // Looked up again because Set may have added the member, and the earlier pointer was null or
    // led to the replaced value.
    v = o.Find(key);
  }
  return v->elements();
}
bool Contains(std::span<const Value> list, std::string_view s) {
  for (const Value& e : list) {
    if (e.is_string() && e.string_value() == s) return true;
  }
  return false;
}
template <typename Pred>
int FindIndex(std::span<const Value> list, Pred pred) {
  for (size_t i = 0; i < list.size(); ++i) {
    if (pred(list[i])) return static_cast<int>(i);
  }
  return -1;
}
// Ids are compared as exact text, so two spellings of one UUID are different entries. The result
// is an index, with -1 for no match, and it stays right only until the list changes.
int FindByID(std::span<const Value> list, std::string_view id) {
  return FindIndex(list, [&](const Value& e) { return Str(e, "id") == id; });
}
bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  for (std::string_view e : set) {
    if (e == s) return true;
  }
  return false;
}
bool NonNilUUID(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text);
  return id && !id->IsNil();
}
// Parses the text and prints it again: only a spelling that survives the round trip unchanged
// counts as canonical.
bool CanonicalUUID(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
  return id && id->ToString() == text;
}
void Remove(Value& o, std::string_view key) {
  Value::Members& m = o.members();
  std::erase_if(m, [&](const base::json::Member& e) { return e.key == key; });
}

// What one handler works with. Everything but the time is a reference to something Apply or its
// caller owns, so a Ctx must not outlive that call. All stamps taken from now within one command
// are equal.
struct Ctx {
  Value& c;
  base::Time now;
  const base::uuid::Uuid& actor;
  const Value& p;  // the payload, an object
  // A second capability check for single fields, on top of the one Apply makes for the whole
  // command.
  bool Holds(std::string_view cap) const { return Has(c, cap, actor); }
};

// Grants and assignments.

base::Error Grant(Ctx& x) {
  const std::string user(Str(x.p, "userId"));
  if (!NonNilUUID(user)) return ErrInvalid;
  Value caps = Value::Array();
  for (const Value& e : Arr(x.p, "capabilities")) {
    const std::string_view s = e.is_string() ? e.string_value() : "";
    if (!IsOneOf(s, {kManage, kReview, kFinance})) return ErrInvalid;
    caps.Push(Value::String(s));
  }
  const Value* grants = Member(x.c, "grants");
  const Value* current = grants != nullptr ? Member(*grants, user) : nullptr;
  const bool keeps_manage = Contains(caps.elements(), kManage);
  if (current != nullptr && current->is_array() && Contains(current->elements(), kManage) &&
      !keeps_manage) {
    // A key in another spelling gives nobody anything, so only canonical keys count as
    // managers: otherwise a second MANAGE under an upper-case id would let the one real manager
    // go.
    int others = 0;
    for (const base::json::Member& m : grants->members()) {
      if (m.key.view() == user || !CanonicalUUID(m.key.view())) continue;
      if (m.value.is_array() && Contains(m.value.elements(), kManage)) ++others;
    }
    // With managers A and B, dropping MANAGE from A counts one other and passes. With A alone the
    // count is 0 and the grant is refused, so the case keeps somebody who can manage it.
    if (others < 1) return ErrInvalid;
  }
  Value* g = x.c.Find("grants");
  if (g == nullptr || !g->is_object()) {
    x.c.Set("grants", Value::Object());
    g = x.c.Find("grants");
  }
  // An empty list removes the user's key instead of leaving an empty array behind.
  if (caps.elements().empty()) {
    Remove(*g, user);
  } else {
    g->Set(user, std::move(caps));
  }
  return {};
}

// Adds an assignment or replaces the one with the same id; Assign and Handoff both end here. The
// value passed in is stored whole, with its id and revision overwritten, so a revision sent by the
// caller has no effect.
base::Error SaveAssignment(Ctx& x, Value a) {
  if (!Subject(Str(a, "subject")) || !NonBlank(Str(a, "displayName"))) return ErrInvalid;
  if (Arr(a, "lineIds").empty() || Bool(a, "revoked")) return ErrInvalid;
  const std::span<const Value> lines = Arr(x.c, "lines");
  // Each line must already be in the case, while attachment versions are checked only for being
  // non-nil UUIDs.
  for (const Value& id : Arr(a, "lineIds")) {
    if (!id.is_string() || FindByID(lines, id.string_value()) < 0) return ErrInvalid;
  }
  for (const Value& id : Arr(a, "attachmentVersionIds")) {
    if (!id.is_string() || !NonNilUUID(id.string_value())) return ErrInvalid;
  }
  base::Result<std::string> id = NewID(Str(a, "id"));
  if (!id) return id.error();
  a.Set("id", Value::String(*id));
  a.Set("revision", Value::Number(1));
  const int at = FindByID(Arr(x.c, "assignments"), *id);
  if (at < 0) {
    MutArr(x.c, "assignments").push_back(std::move(a));
    return {};
  }
  Value& old = MutArr(x.c, "assignments")[at];
  // A revoked assignment cannot be brought back by saving over it, and an assignment cannot move
  // to another subject; both need a new id.
  if (Bool(old, "revoked") || Str(old, "subject") != Str(a, "subject")) return ErrInvalid;
  // The count continues from the stored entry: replacing revision 3 stores revision 4.
  a.Set("revision", Value::Number(Int(old, "revision") + 1));
  old = std::move(a);
  return {};
}

base::Error Assign(Ctx& x) { return SaveAssignment(x, x.p.is_object() ? x.p : Value::Object()); }

// Assigns all lines of the case to one subject, without price view or attachments. An active
// assignment of that subject is reused through its id, so SaveAssignment replaces it and its
// narrower line list, price view and attachments are lost. The display name and the subject get
// their checks there.
base::Error Handoff(Ctx& x) {
  const std::span<const Value> lines = Arr(x.c, "lines");
  if (lines.empty() || lines.size() > 500) return ErrInvalid;
  const std::string_view subject = Str(x.p, "subject");
  Value ids = Value::Array();
  for (const Value& l : lines) ids.Push(Value::String(Str(l, "id")));
  const std::span<const Value> assignments = Arr(x.c, "assignments");
  const int mine = FindIndex(assignments, [&](const Value& a) {
    return !Bool(a, "revoked") && Str(a, "subject") == subject;
  });
  Value a = Value::Object()
                .Set("id", Value::String(mine < 0 ? "" : Str(assignments[mine], "id")))
                .Set("subject", Value::String(subject))
                .Set("displayName", Value::String(Str(x.p, "displayName")))
                .Set("lineIds", std::move(ids))
                .Set("canViewPrice", Value::Bool(false))
                .Set("attachmentVersionIds", Value::Array())
                .Set("revoked", Value::Bool(false));
  return SaveAssignment(x, std::move(a));
}

// The entry stays in the list, marked revoked and one revision higher, so reports that name it can
// still be looked up. Revoking twice is refused.
base::Error Revoke(Ctx& x) {
  if (!NonBlank(Str(x.p, "reason"))) return ErrInvalid;
  const int at = FindByID(Arr(x.c, "assignments"), Str(x.p, "assignmentId"));
  if (at < 0 || Bool(Arr(x.c, "assignments")[at], "revoked")) return ErrInvalid;
  Value& a = MutArr(x.c, "assignments")[at];
  a.Set("revoked", Value::Bool(true));
  a.Set("revision", Value::Number(Int(a, "revision") + 1));
  return {};
}

// Lines, stages and conditions.

base::Error SaveLine(Ctx& x) {
  const Value& p = x.p;
  if (!NonBlank(Str(p, "name")) || !NonBlank(Str(p, "unit"))) return ErrInvalid;
  const Value* amount = Member(p, "contractAmount");
  if (amount != nullptr) {
    const int64_t n = Int(p, "contractAmount");
    if (n < 0 || n > kMaxAmount) return ErrInvalid;
  }
  // A new line starts at revision 0 without source, history, category or purpose, so a payload
  // that brings one of these is refused rather than silently stripped.
  if (!Str(p, "sourceLineId").empty() || Int(p, "revision") != 0 || !Arr(p, "history").empty() ||
      !Str(p, "category").empty() || !Str(p, "reportingPurpose").empty()) {
    return ErrInvalid;
  }
  // The presence of the amount decides, not its size: an explicit 0 also needs the finance
  // capability, while a null counts as not sent.
  if (amount != nullptr && !x.Holds(kFinance)) return ErrForbidden;
  base::Result<Decimal> q = Quantity(Str(p, "contractQuantity"));
  if (!q || q->IsZero()) return ErrInvalid;
  base::Result<std::string> id = NewID(Str(p, "id"));
  if (!id) return id.error();
  if (FindByID(Arr(x.c, "lines"), *id) >= 0) return ErrInvalid;
  Value line = Value::Object()
                   .Set("revision", Value::Number(0))
                   .Set("id", Value::String(*id))
                   .Set("name", Value::String(Str(p, "name")))
                   .Set("unit", Value::String(Str(p, "unit")))
                   .Set("contractQuantity", Value::String(Str(p, "contractQuantity")));
  if (amount != nullptr) line.Set("contractAmount", *amount);
  MutArr(x.c, "lines").push_back(std::move(line));
  return {};
}

base::Error ConfigureLine(Ctx& x) {
  const std::string_view category = Str(x.p, "category");
  const std::string_view purpose = Str(x.p, "reportingPurpose");
  if (!IsOneOf(category, {"WORK", "LABOR", "EQUIPMENT", "MATERIAL", "OTHER"}) ||
      !IsOneOf(purpose, {"COMPLETION", "INPUT"})) {
    return ErrInvalid;
  }
  const int at = FindByID(Arr(x.c, "lines"), Str(x.p, "lineId"));
  if (at < 0) return ErrInvalid;
  Value& line = MutArr(x.c, "lines")[at];
  std::string_view current_category = Str(line, "category");
  std::string_view current_purpose = Str(line, "reportingPurpose");
  // A line that was never configured counts as WORK and COMPLETION, so setting exactly these on a
  // fresh line changes nothing.
  if (current_category.empty()) current_category = "WORK";
  if (current_purpose.empty()) current_purpose = "COMPLETION";
  // No history entry and no new line revision for an unchanged setting. The command still
  // succeeds, so Apply raises the case revision and records the event.
  if (current_category == category && current_purpose == purpose) return {};
  const int64_t revision = Int(line, "revision");
  // Keeps the state being left under its own revision. A fresh line at revision 0 is filed as 1
  // and becomes 2; the next change files 2 and the line becomes 3.
  Value entry = Value::Object()
                    .Set("revision", Value::Number(revision <= 0 ? 1 : revision))
                    .Set("name", Value::String(Str(line, "name")))
                    .Set("unit", Value::String(Str(line, "unit")))
                    .Set("quantity", Value::String(Str(line, "contractQuantity")));
  MutArr(line, "history").push_back(std::move(entry));
  line.Set("revision", Value::Number(revision <= 0 ? 2 : revision + 1));
  line.Set("category", Value::String(category));
  line.Set("reportingPurpose", Value::String(purpose));
  return {};
}

// The contract total that new stages of a quote-based case share.
base::Result<int64_t> ContractTotal(const Value& c) {
  const std::span<const Value> segments = Arr(c, "contractSegments");
  // Contract segments, once there are any, replace the source document as the basis. Two segments
  // whose lines hold 600 and 400, and 500, give 1500.
  if (!segments.empty()) {
    int64_t total = 0;
    for (const Value& s : segments) {
      for (const Value& l : Arr(s, "lines")) total += Int(l, "grossBudget");
    }
    return total;
  }
  const Value* doc = Member(c, "sourceDocument");
  const Value* totals = doc != nullptr ? Member(*doc, "totals") : nullptr;
  const Value* gross = totals != nullptr ? Member(*totals, "grossTotal") : nullptr;
  // A missing document or a member of the wrong type is an error, but missing totals or a missing
  // gross total is a plain 0, which leaves SaveStage no room for a new stage.
  if (doc == nullptr || !doc->is_object() || (totals != nullptr && !totals->is_object()) ||
      (gross != nullptr && !gross->is_number())) {
    return base::Fail(ErrInvalid);
  }
  if (gross == nullptr) return int64_t{0};
  base::Result<int64_t> n = gross->Int64();
  if (!n) return base::Fail(ErrInvalid);
  return *n;
}

// Adds a stage or replaces the one with the same id. Conditions are rebuilt first, then the amount
// is settled by three things: whether the stage exists, whether the actor holds finance, and
// whether the case came from a quote.
base::Error SaveStage(Ctx& x) {
  Value stage = x.p.is_object() ? x.p : Value::Object();
  if (!NonBlank(Str(stage, "name"))) return ErrInvalid;
  int64_t gross = Int(stage, "grossAmount");
  if (gross < 0 || gross > kMaxAmount) return ErrInvalid;
  if (!Str(stage, "expectedOn").empty() && !IsDate(Str(stage, "expectedOn"))) return ErrInvalid;
  stage.Set("revision", Value::Number(1));
  base::Result<std::string> id = NewID(Str(stage, "id"));
  if (!id) return id.error();
  stage.Set("id", Value::String(*id));
  const std::span<const Value> lines = Arr(x.c, "lines");
  std::vector<std::string> seen;
  Value conditions = Value::Array();
  for (const Value& in : Arr(stage, "conditions")) {
    Value cond = in.is_object() ? in : Value::Object();
    base::Result<std::string> cid = NewID(Str(cond, "id"));
    if (!cid) return cid.error();
    // Condition ids must be unique within the stage, because ConfirmCondition finds a condition by
    // the first match.
    if (std::ranges::find(seen, *cid) != seen.end()) return ErrInvalid;
    seen.push_back(*cid);
    cond.Set("id", Value::String(*cid));
    if (!NonBlank(Str(cond, "label"))) return ErrInvalid;
    const std::string_view kind = Str(cond, "kind");
    if (kind == "DATE") {
      if (!IsDate(Str(cond, "dueOn"))) return ErrInvalid;
    } else if (kind == "QUANTITY") {
      base::Result<Decimal> q = Quantity(Str(cond, "quantity"));
      if (!q || q->IsZero() || FindByID(lines, Str(cond, "lineId")) < 0) return ErrInvalid;
    } else if (kind != "DELIVERY" && kind != "MILESTONE") {
      return ErrInvalid;
    }
    // Whatever the payload claims, each condition starts unconfirmed. Saving an existing stage
    // therefore also drops its earlier confirmations; they have to be given again with
    // ConfirmCondition.
    cond.Set("confirmed", Value::Bool(false));
    cond.Set("reason", Value::String(""));
    cond.Set("reportIds", Value());
    conditions.Push(std::move(cond));
  }
  stage.Set("conditions", std::move(conditions));
  const bool finance = x.Holds(kFinance);
  const bool quote_based = !Str(x.c, "sourceVersionId").empty();
  const int at = FindByID(Arr(x.c, "stages"), *id);
  if (at >= 0) {
    const Value& old = Arr(x.c, "stages")[at];
    const int64_t old_gross = Int(old, "grossAmount");
    // Without finance the sender must leave the amount at 0, which here means "keep the stored
    // one". Sending even the unchanged amount is forbidden.
    if (!finance) {
      if (gross != 0) return ErrForbidden;
      gross = old_gross;
    }
    // The amount of a stage in a quote-based case is fixed once saved. With 300 stored, 0 and 300
    // both keep 300, and 250 is refused.
    if (quote_based) {
      if (gross == 0) gross = old_gross;
      if (gross != old_gross) return ErrInvalid;
    }
    stage.Set("grossAmount", Value::Number(gross));
    stage.Set("revision", Value::Number(Int(old, "revision") + 1));
    MutArr(x.c, "stages")[at] = std::move(stage);
    return {};
  }
  // New stages share what the contract total leaves. With a total of 1000 and stages of 400 and
  // 500, 100 remains: a stage of 100 fits and 101 is refused. Once nothing remains, even a stage
  // of 0 is refused.
  if (quote_based || !Arr(x.c, "contractSegments").empty()) {
    base::Result<int64_t> total = ContractTotal(x.c);
    if (!total) return total.error();
    int64_t remaining = *total;
    for (const Value& s : Arr(x.c, "stages")) remaining -= Int(s, "grossAmount");
    if (remaining < 1 || gross > remaining) return ErrInvalid;
  }
  if (gross != 0 && !finance) return ErrForbidden;
  stage.Set("grossAmount", Value::Number(gross));
  MutArr(x.c, "stages").push_back(std::move(stage));
  return {};
}

// Marks one condition of a stage as met. The reports named in the payload are checked for every
// kind of condition, then each kind adds its own demand; a MILESTONE needs nothing beyond the
// reason.
base::Error ConfirmCondition(Ctx& x) {
  if (!NonBlank(Str(x.p, "reason"))) return ErrInvalid;
  const int s = FindByID(Arr(x.c, "stages"), Str(x.p, "stageId"));
  if (s < 0) return ErrNotFound;
  const int k = FindByID(Arr(Arr(x.c, "stages")[s], "conditions"), Str(x.p, "conditionId"));
  if (k < 0) return ErrNotFound;
  const Value& cond = Arr(Arr(x.c, "stages")[s], "conditions")[k];
  const std::string_view kind = Str(cond, "kind");
  const std::span<const Value> reports = Arr(x.c, "reports");
  std::string_view line_unit;
  bool line_found = false;
  if (kind == "QUANTITY") {
    const int l = FindByID(Arr(x.c, "lines"), Str(cond, "lineId"));
    line_found = l >= 0;
    if (line_found) line_unit = Str(Arr(x.c, "lines")[l], "unit");
  }
  std::vector<std::string> keys;
  Decimal sum;
  for (const Value& id : Arr(x.p, "reportIds")) {
    const int r = FindByID(reports, id.is_string() ? id.string_value() : "");
    if (r < 0 || Str(reports[r], "verification") != "CONFIRMED") return ErrInvalid;
    const Value& report = reports[r];
    std::string key = ReportSourceKey(x.c, report);
    // Reports with the same source key stand for one source, so a second one is refused; otherwise
    // its quantity would count twice in the sum.
    if (std::ranges::find(keys, key) != keys.end()) return ErrInvalid;
    for (const Value& other : reports) {
      // Only the latest revision of a source may be used. If revisions 1 and 2 share a key, naming
      // 1 is refused, even while 2 is still unverified.
      if (Int(other, "revision") > Int(report, "revision") && ReportSourceKey(x.c, other) == key) {
        return ErrInvalid;
      }
    }
    keys.push_back(std::move(key));
    // Quantities can be added up only for the condition's own line and in that line's present
    // unit, and only completion reports count, not input.
    if (kind == "QUANTITY" &&
        (Str(report, "purpose") != "COMPLETION" || Str(report, "lineId") != Str(cond, "lineId") ||
         !line_found || Str(report, "unit") != line_unit)) {
      return ErrInvalid;
    }
    if (base::Result<Decimal> q = Quantity(Str(report, "quantity"))) sum = sum + *q;
  }
  if (kind == "QUANTITY") {
    base::Result<Decimal> need = Quantity(Str(cond, "quantity"));
    // Reaching the quantity exactly is enough: for a condition of 10, reports of 4 and 6 pass, and
    // reports of 4 and 5 are refused.
    if (!need || sum < *need) return ErrInvalid;
  } else if (kind == "DATE") {
    // The first ten characters are the date part, YYYY-MM-DD, whose text order is also its time
    // order. The due day itself already passes.
    const std::string today = base::timeutil::FormatRfc3339(x.now).substr(0, 10);
    if (today < Str(cond, "dueOn")) return ErrInvalid;
  } else if (kind == "DELIVERY") {
    if (Arr(x.p, "reportIds").empty()) return ErrInvalid;
  }
  Value ids = Value::Array();
  for (const Value& id : Arr(x.p, "reportIds")) ids.Push(id);
  Value& target = MutArr(MutArr(x.c, "stages")[s], "conditions")[k];
  target.Set("confirmed", Value::Bool(true));
  target.Set("reason", Value::String(Str(x.p, "reason")));
  target.Set("reportIds", std::move(ids));
  return {};
}

// Costs.

base::Error AddCost(Ctx& x) {
  const Value& p = x.p;
  if (!IsDate(Str(p, "occurredOn"))) return ErrInvalid;
  if (!IsOneOf(Str(p, "category"), {"LABOR", "MATERIAL", "EQUIPMENT", "OTHER"})) return ErrInvalid;
  if (!RecordText(Str(p, "payee"), false) || !RecordText(Str(p, "description"), true) ||
      !RecordText(Str(p, "note"), false)) {
    return ErrInvalid;
  }
  // Int would read a missing amount as 0, and 0 is a valid cost, so absence has to be caught here.
  if (Member(p, "amountMinor") == nullptr) return ErrInvalid;
  const int64_t amount = Int(p, "amountMinor");
  if (amount < 0 || amount > kMaxCostMinor) return ErrInvalid;
  int64_t total = amount;
  for (const Value& cost : Arr(x.c, "costs")) {
    // Voided costs are left out of the sum, so voiding a cost makes room for a new one.
    if (Str(cost, "status") != "ACTIVE") continue;
    const int64_t n = Int(cost, "amountMinor");
    if (n < 0) return ErrInvalid;
    total += n;  // each term is at most 10^14, so the sum cannot overflow before the check
    if (total > kMaxCostMinor) return ErrInvalid;
  }
  MutArr(x.c, "costs")
      .push_back(Value::Object()
                     .Set("id", Value::String(base::uuid::NewV4().ToString()))
                     .Set("occurredOn", Value::String(Str(p, "occurredOn")))
                     .Set("category", Value::String(Str(p, "category")))
                     .Set("payee", Value::String(Str(p, "payee")))
                     .Set("description", Value::String(Str(p, "description")))
                     .Set("amountMinor", Value::Number(amount))
                     .Set("note", Value::String(Str(p, "note")))
                     .Set("status", Value::String("ACTIVE"))
                     .Set("createdBy", Value::String(x.actor.ToString()))
                     .Set("createdAt", Value::String(Timestamp(x.now))));
  return {};
}

// A cost is never deleted: it stays in the list with who voided it, when and why. Only an ACTIVE
// cost can be voided, so a second attempt ends in a conflict and cannot overwrite the first
// record.
base::Error VoidCost(Ctx& x) {
  if (!NonNilUUID(Str(x.p, "costId")) || !RecordText(Str(x.p, "reason"), false)) {
    return ErrInvalid;
  }
  const int at = FindByID(Arr(x.c, "costs"), Str(x.p, "costId"));
  if (at < 0) return ErrNotFound;
  if (Str(Arr(x.c, "costs")[at], "status") != "ACTIVE") return ErrConflict;
  Value& cost = MutArr(x.c, "costs")[at];
  cost.Set("status", Value::String("VOID"));
  cost.Set("voidReason", Value::String(Str(x.p, "reason")));
  cost.Set("voidedBy", Value::String(x.actor.ToString()));
  cost.Set("voidedAt", Value::String(Timestamp(x.now)));
  return {};
}

// Reports and feedback.

bool SiblingReport(const Value& r) {
  return Str(r, "sourceProduct") == "tuvo" && Str(r, "sourceNamespace") == "tuvo.field-report" &&
         !Str(r, "sourceCompanyId").empty() && !Str(r, "sourceInstallationId").empty();
}

// Confirms an unverified report in one of three ways: as a manual report whose source the actor
// vouches for, as a sibling report without further checks, or through the assignment it names.
base::Error ConfirmReport(Ctx& x) {
  if (!NonBlank(Str(x.p, "reason"))) return ErrInvalid;
  const int at = FindByID(Arr(x.c, "reports"), Str(x.p, "reportId"));
  if (at < 0) return ErrInvalid;
  const Value& report = Arr(x.c, "reports")[at];
  if (Str(report, "verification") != "UNVERIFIED") return ErrInvalid;
  if (Bool(x.p, "manualSourceConfirmed")) {
    if (Str(report, "sourceNamespace") != "manual.field-report" ||
        Str(report, "sourceProduct") != "tuvokestrand" || !Str(report, "assignmentId").empty()) {
      return ErrInvalid;
    }
  }
  // The work happens on a copy, so the stored report is overwritten only after the manual source
  // or the assignment has passed.
  Value confirmed = report;
  if (Bool(x.p, "manualSourceConfirmed")) {
    if (base::Error err = ConfirmManualReportSource(x.c, confirmed)) return err;
  } else if (!SiblingReport(report)) {
    const int a = FindByID(Arr(x.c, "assignments"), Str(report, "assignmentId"));
    if (a < 0) return ErrInvalid;
    const Value& assignment = Arr(x.c, "assignments")[a];
    // The assignment is judged as it stands now, not as it stood when the report was made: one
    // revoked since, or no longer covering the line, blocks the confirmation.
    if (Bool(assignment, "revoked") ||
        !Contains(Arr(assignment, "lineIds"), Str(report, "lineId")) ||
        Str(assignment, "subject") != Str(report, "claimedSubject")) {
      return ErrInvalid;
    }
  }
  Value& target = MutArr(x.c, "reports")[at];
  target = std::move(confirmed);
  target.Set("verification", Value::String("CONFIRMED"));
  target.Set("verifiedBy", Value::String(x.actor.ToString()));
  target.Set("verificationReason", Value::String(Str(x.p, "reason")));
  return {};
}

// Files a message about exactly one target: a report (recordId), a line of an assignment (itemId)
// or a stage (stageId). Naming none or several is refused.
base::Error AddFeedback(Ctx& x) {
  const Value& p = x.p;
  if (!NonBlank(Str(p, "message"))) return ErrInvalid;
  if (!IsOneOf(Str(p, "kind"), {"SUPPLEMENT", "REWORK", "INFO"})) return ErrInvalid;
  int present = 0;
  for (std::string_view key : {"recordId", "itemId", "stageId"}) {
    if (Member(p, key) == nullptr) continue;
    if (!NonNilUUID(Str(p, key))) return ErrInvalid;
    ++present;
  }
  if (present != 1) return ErrInvalid;
  auto entry = [&](std::string_view assignment) {
    Value f = Value::Object()
                  .Set("id", Value::String(base::uuid::NewV4().ToString()))
                  .Set("revision", Value::Number(1))
                  .Set("assignmentId", Value::String(assignment));
    // All three target keys are written, the unused two as null.
    for (std::string_view key : {"recordId", "itemId", "stageId"}) {
      const Value* v = Member(p, key);
      f.Set(key, v != nullptr ? *v : Value());
    }
    f.Set("kind", Value::String(Str(p, "kind")));
    f.Set("message", Value::String(Str(p, "message")));
    return f;
  };
  std::string assignment(Str(p, "assignmentId"));
  if (Member(p, "recordId") != nullptr) {
    const int r = FindByID(Arr(x.c, "reports"), Str(p, "recordId"));
    if (r < 0) return ErrInvalid;
    const Value& report = Arr(x.c, "reports")[r];
    if (!assignment.empty() && assignment != Str(report, "assignmentId")) return ErrInvalid;
    // For a report, the report's own assignment decides. The payload may leave it out, but may not
    // name a different one.
    assignment = Str(report, "assignmentId");
    if (SiblingReport(report)) {
      MutArr(x.c, "feedback").push_back(entry(""));
      return {};
    }
  }
  // Feedback on a line or a stage arrives here with the assignment from the payload, so for these
  // two it must be given and still be active.
  const int a = FindByID(Arr(x.c, "assignments"), assignment);
  if (a < 0 || Bool(Arr(x.c, "assignments")[a], "revoked")) return ErrInvalid;
  if (Member(p, "itemId") != nullptr &&
      !Contains(Arr(Arr(x.c, "assignments")[a], "lineIds"), Str(p, "itemId"))) {
    return ErrInvalid;
  }
  if (Member(p, "stageId") != nullptr && FindByID(Arr(x.c, "stages"), Str(p, "stageId")) < 0) {
    return ErrInvalid;
  }
  MutArr(x.c, "feedback").push_back(entry(assignment));
  return {};
}

// Daily journals.

constexpr size_t kMaxJournalPayload = 10'485'760;
// Declared ahead because ImportJournal uses it before its definition further down. The unnamed
// namespaces of one source file are all the same, so the later blocks mean this very function.
bool ValidJournalBody(const Value& d, bool photos_set_aside);

base::Error ImportJournal(Ctx& x) {
  // The limit of 10 MiB applies to the payload written out again as JSON, not to the bytes as they
  // were sent.
  if (base::json::Write(x.p).size() > kMaxJournalPayload) return ErrInvalid;
  const Value* doc = Member(x.p, "document");
  if (doc == nullptr) return ErrInvalid;
  const Value* photos = Member(*doc, "photos");
  // The body check is told to set the photos aside, as it would otherwise refuse a journal that
  // has any; they get their own check right after. A missing photo list counts as an empty one.
  if (!ValidJournalBody(*doc, true) ||
      !ValidJournalPhotos(photos != nullptr ? *photos : Value::Array())) {
    return ErrInvalid;
  }
  const std::string hash = HashBytes(EncodeRecord(*doc, "JournalDocument"));
  for (const Value& j : Arr(x.c, "dailyJournals")) {
    // Importing the same document again succeeds without a second entry, so a repeated import is
    // harmless to the list. Any difference that reaches the encoded record gives another hash and
    // a new entry.
    if (Str(j, "contentHash") == hash) return {};
  }
  MutArr(x.c, "dailyJournals")
      .push_back(Value::Object()
                     .Set("id", Value::String(base::uuid::NewV4().ToString()))
                     .Set("importedAt", Value::String(Timestamp(x.now)))
                     .Set("importedBy", Value::String(x.actor.ToString()))
                     .Set("contentHash", Value::String(hash))
                     .Set("verification", Value::String("MANUAL_UNVERIFIED"))
                     .Set("document", *doc));
  return {};
}

using CommandFn = base::Error (*)(Ctx&);
struct CommandType {
  std::string_view type;
  CommandFn fn;  // nullptr: built with its own part of the ledger later
};
// Maps a command type to its handler. Apply also passes the same type string to CapabilityFor,
// DecodeValue and AppendEvent, so a new command needs more than a row here. The lambdas capture
// nothing, which is what lets them convert to the plain function pointer.
constexpr CommandType kCommands[] = {
    {"GRANT", Grant},
    {"ASSIGN", Assign},
    {"HANDOFF_PROJECT", Handoff},
    {"REVOKE_ASSIGNMENT", Revoke},
    {"SAVE_LINE", SaveLine},
    {"CONFIGURE_LINE_REPORTING", ConfigureLine},
    {"SAVE_STAGE", SaveStage},
    {"CONFIRM_CONDITION", ConfirmCondition},
    {"IMPORT_REPORTS",
     [](Ctx& x) {
       // The batch came inside a command body, which the case HTTP interface caps at the
       // batch's own bound, so it is imported as parsed.
       const Value* batch = Member(x.p, "batch");
       return batch == nullptr ? ErrInvalid : ImportDecodedReports(x.c, *batch);
     }},
    {"CONFIRM_REPORT", ConfirmReport},
    {"ADD_FEEDBACK", AddFeedback},
    {"IMPORT_DAILY_JOURNAL", ImportJournal},
    {"ADD_COST", AddCost},
    {"VOID_COST", VoidCost},
    {"SUBMIT_ESTIMATE", [](Ctx& x) { return SubmitEstimate(x.c, x.now, x.actor, x.p); }},
    {"REVIEW_ESTIMATE", [](Ctx& x) { return ReviewEstimate(x.c, x.now, x.actor, x.p); }},
    {"CORRECT_ESTIMATE", [](Ctx& x) { return CorrectEstimate(x.c, x.now, x.actor, x.p); }},
    {"PAYMENT", [](Ctx& x) { return RecordPayment(x.c, x.now, x.actor, x.p); }},
    {"REVERSE_PAYMENT", [](Ctx& x) { return ReversePayment(x.c, x.now, x.actor, x.p); }},
    {"INVOICE", [](Ctx& x) { return IssueInvoice(x.c, x.now, x.actor, x.p); }},
    {"VOID_INVOICE", [](Ctx& x) { return VoidInvoice(x.c, x.now, x.actor, x.p); }},
    {"ADD_CONTRACT_SEGMENT", nullptr},
};

}  // namespace

namespace {
bool ValidJournalBody(const Value& d, bool photos_set_aside);
}  // namespace

// The strict form: a journal checked this way must have no photos.
bool ValidJournal(const Value& d) { return ValidJournalBody(d, false); }

namespace {
bool ValidJournalBody(const Value& d, bool photos_set_aside) {
  if (!d.is_object() || Str(d, "format") != "velmaris-daily-journal/v1" ||
      Str(d, "kind") != "DAILY_JOURNAL") {
    return false;
  }
  if (!JournalText(Str(d, "siteName"), true) || !IsDate(Str(d, "date")) ||
      !JournalText(Str(d, "weather"), false) || (!photos_set_aside && !Arr(d, "photos").empty())) {
    return false;
  }
  // All seven lists must be present as arrays, though they may be empty; a null counts as missing.
  // The size caps come before the loops over the entries and so bound their work.
  for (std::string_view key : {"labor", "materialsUsed", "materialsArrived", "todayWorks",
                               "purchaseItems", "upcomingWorks", "quantities"}) {
    const Value* v = Member(d, key);
    if (v == nullptr || !v->is_array()) return false;
    const size_t cap = key == "quantities" ? 10'000 : 500;
    if (v->elements().size() > cap) return false;
  }
  for (std::string_view key : {"todayWorks", "purchaseItems", "upcomingWorks"}) {
    for (const Value& e : Arr(d, key)) {
      if (!JournalText(e.is_string() ? e.string_value() : "", false)) return false;
    }
  }
  for (const Value& l : Arr(d, "labor")) {
    if (!JournalText(Str(l, "vendorText"), false) || !JournalText(Str(l, "unitText"), false)) {
      return false;
    }
    if (const Value* units = Member(l, "workUnits")) {
      // Work units are optional, but when given must be a finite number from 0 to 1e9.
      base::Result<double> n = units->ToDouble();
      if (!n || !std::isfinite(*n) || *n < 0 || *n > 1e9) return false;
    }
  }
  for (std::string_view key : {"materialsUsed", "materialsArrived"}) {
    for (const Value& m : Arr(d, key)) {
      if (!JournalText(Str(m, "materialText"), false) ||
          !JournalText(Str(m, "quantityText"), false)) {
        return false;
      }
    }
  }
  for (const Value& q : Arr(d, "quantities")) {
    // Int gives 0 for a missing revision, so the lower bound of 1 also makes the member mandatory.
    // Status and quantity below are checked only when present.
    if (!JournalText(Str(q, "itemName"), true) || !JournalText(Str(q, "unit"), false) ||
        !JournalText(Str(q, "note"), false) || Int(q, "revision") < 1 ||
        !IsOneOf(Str(q, "purpose"), {"COMPLETION", "INPUT", "NOTE"})) {
      return false;
    }
    if (Member(q, "status") != nullptr &&
        !IsOneOf(Str(q, "status"), {"NOT_STARTED", "IN_PROGRESS", "COMPLETED", "READY_FOR_DELIVERY",
                                    "DELIVERED", "REWORK"})) {
      return false;
    }
    if (Member(q, "quantity") != nullptr && !Quantity(Str(q, "quantity"))) return false;
  }
  return true;
}
}  // namespace

// Accepts at most five PNG photos, with the cheap checks first: text length, then decoded size,
// then the header's dimensions, and the full image decode last.
bool ValidJournalPhotos(const Value& photos) {
  // The padded base64 length of the largest file: 2,097,152 bytes make 699,051 groups of up to
  // three, at four characters each 2,796,204. Line breaks count towards this limit, since they are
  // removed only afterwards.
  constexpr size_t kMaxBase64 = 2'796'204;
  constexpr size_t kMaxFile = 2'097'152;
  constexpr uint64_t kMaxPixels = 16'000'000;
  if (!photos.is_array() || photos.elements().size() > 5) return false;
  for (const Value& photo : photos.elements()) {
    if (!photo.is_object()) return false;
    for (const base::json::Member& m : photo.members()) {
      // Member would take a null for an absent member, so explicit nulls are refused here, before
      // the fields are read.
      if (m.value.is_null()) return false;
    }
    if (DecodeValue(photo, "Photo")) return false;
    if (!RecordText(Str(photo, "name"), true) || Str(photo, "mimeType") != "image/png") {
      return false;
    }
    const std::string_view data = Str(photo, "dataBase64");
    if (data.size() > kMaxBase64) return false;
    std::string text;
    text.reserve(data.size());
    for (char ch : data) {
      if (ch != '\r' && ch != '\n') text.push_back(ch);
    }
    base::Result<std::vector<uint8_t>> file = base::encoding::Base64Decode(text);
    if (!file || file->size() > kMaxFile) return false;
    const base::encoding::ByteView bytes(*file);
    // The header alone first: a claimed size past the pixel bound costs no decode.
    base::Result<base::image::Info> head = base::image::DecodeConfig(bytes);
    // Widening before the multiplication keeps large sides from wrapping round in a narrower type.
    // An image of 4000 by 4000 is exactly at the bound; 4001 by 4000 is over it.
    if (!head || head->format != base::image::Format::kPng || head->width == 0 ||
        head->height == 0 || uint64_t{head->width} * head->height > kMaxPixels) {
      return false;
    }
    // The pixels are thrown away. The decode is done to refuse a file whose header is fine but
    // whose image data is not.
    if (!base::image::Decode(bytes)) return false;
  }
  return true;
}

// Runs one command on the case. The capability is checked before anything else, so an actor
// without it learns nothing about whether the payload would have been accepted.
base::Error Apply(Value& c, base::Time now, const base::uuid::Uuid& actor, const Command& command) {
  if (!Has(c, CapabilityFor(command.type), actor)) return ErrForbidden;
  const CommandType* found = nullptr;
  for (const CommandType& t : kCommands) {
    if (t.type == command.type) found = &t;
  }
  if (found == nullptr) return ErrInvalid;
  if (found->fn == nullptr) return platform::standin::kNotImplemented;
  // A payload left out is refused, while a null payload that passes DecodeValue goes to the
  // handler as an empty object.
  if (!command.has_payload) return ErrInvalid;
  if (base::Error err = DecodeValue(command.payload, command.type)) return err;
  // Commands hold pointers to entries of the case while they change it. A case as read from
  // storage is a parsed tree, which its first change rebuilds on the heap; rebuilding it here,
  // before any command looks at it, keeps those pointers valid.
  (void)c.members();
  // A named local because Ctx keeps only a reference to the payload; it has to live until the
  // handler returns.
  const Value empty = Value::Object();
  Ctx x{c, now, actor, command.payload.is_null() ? empty : command.payload};
  if (base::Error err = found->fn(x)) return err;
  // Reached only after the handler succeeded, so each accepted command moves the revision by one,
  // for example from 7 to 8, and leaves one event, while a refused one does neither.
  c.Set("revision", Value::Number(Int(c, "revision") + 1));
  AppendEvent(c, command.type, actor, now);
  return {};
}

}  // namespace executionbilling::ledger
