// The input rules every command shares: quantities, new ids, texts, dates, capabilities,
// digests, subjects and the source key of a field report.
#include <string>
#include <string_view>

#include "base/crypto/sha2.h"
#include "base/encoding/byte_view.h"
#include "base/json/writer.h"
#include "base/timeutil/civil_date.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/executionbilling/ledger/ledger.h"

namespace executionbilling::ledger {
namespace {

using base::json::Value;

// Compares against the ASCII range, so full-width and other Unicode digits do not count and no
// locale plays a part.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ^(0|[1-9][0-9]*)(\.[0-9]{1,6})?$
bool QuantityShape(std::string_view t) {
  size_t i = 0;
  if (t.empty() || !IsDigit(t[0])) return false;
  // A leading zero has to stand alone. For "007" i stops at 1, the next character is not '.', and
  // the text is refused; "0.07" goes on to the fraction check.
  if (t[0] == '0') {
    i = 1;
  } else {
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i == t.size()) return true;
  if (t[i] != '.') return false;
  // Counts what follows the point: "12.5" gives 4 - 2 - 1 = 1, while "12." gives 0 and "1.1234567"
  // gives 7, both refused.
  const size_t fraction = t.size() - i - 1;
  if (fraction < 1 || fraction > 6) return false;
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (!IsDigit(t[j])) return false;
  }
  return true;
}

}  // namespace

// Checks the shape before parsing, so signs, exponents and blanks are refused whatever the decimal
// parser accepts. Both bounds are inclusive: "0" and "1000000000" pass, "1000000000.000001" does
// not.
base::Result<base::decimal::Decimal> Quantity(std::string_view text) {
  static const base::decimal::Decimal kMax = base::decimal::Decimal::FromInt64(1'000'000'000);
  if (!QuantityShape(text)) return base::Fail(ErrInvalid);
  base::Result<base::decimal::Decimal> d = base::decimal::Parse(text);
  if (!d || d->Sign() < 0 || *d > kMax) return base::Fail(ErrInvalid);
  return d;
}

// An empty text asks for a fresh random id. A given one must parse and must not be the nil UUID,
// but it comes back exactly as written, so two spellings of one UUID stay different strings.
base::Result<std::string> NewID(std::string_view text) {
  if (text.empty()) return base::uuid::NewV4().ToString();
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text);
  if (!id || id->IsNil()) return base::Fail(ErrInvalid);
  return std::string(text);
}

// The limit counts bytes, not characters, and applies before trimming, so surrounding blanks use
// it up. The encoding is not checked here.
bool NonBlank(std::string_view text, size_t max) {
  return text.size() <= max && !base::unicode::TrimSpace(text).empty();
}

// An optional text may be empty or blank, but it still has to be valid UTF-8 of at most kMaxText
// bytes.
bool RecordText(std::string_view text, bool required) {
  if (!base::unicode::ValidUtf8(text) || text.size() > kMaxText) return false;
  return !required || !base::unicode::TrimSpace(text).empty();
}

// The same rule as RecordText without the length limit.
bool JournalText(std::string_view text, bool required) {
  if (!base::unicode::ValidUtf8(text)) return false;
  return !required || !base::unicode::TrimSpace(text).empty();
}

// The fixed form YYYY-MM-DD with zero padding lets callers compare accepted dates as plain strings
// and get calendar order. ParseDate then refuses days that do not exist, such as 2026-02-30.
bool IsDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(text[i])) return false;
  }
  return base::timeutil::ParseDate(text).has_value();
}

// Grants are keyed by the ToString form of the user id; a member written in another spelling is
// not found. The pointer leads into c, so do not hold it across changes to c.
const Value* GrantsOf(const Value& c, const base::uuid::Uuid& user) {
  const Value* grants = c.Find("grants");
  if (grants == nullptr || !grants->is_object()) return nullptr;
  return grants->Find(user.ToString());
}

// Denies by default: a missing user, a value that is not an array or an array without the exact
// text gives false. Elements that are not strings are skipped.
bool Has(const Value& c, std::string_view capability, const base::uuid::Uuid& user) {
  const Value* list = GrantsOf(c, user);
  if (list == nullptr || !list->is_array()) return false;
  for (const Value& e : list->elements()) {
    if (e.is_string() && e.string_value() == capability) return true;
  }
  return false;
}

// Types found in neither table need kManage, and so does an unknown or misspelt one. A new type
// meant for finance or review has to be added to its table.
std::string_view CapabilityFor(std::string_view type) {
  static constexpr std::string_view kFinanceTypes[] = {
      "INVOICE",  "VOID_INVOICE", "PAYMENT",        "REVERSE_PAYMENT",
      "ADD_COST", "VOID_COST",    "SUBMIT_ESTIMATE"};
  static constexpr std::string_view kReviewTypes[] = {
      "REVIEW_ESTIMATE", "CORRECT_ESTIMATE", "CONFIRM_CONDITION", "CONFIRM_REPORT", "ADD_FEEDBACK"};
  for (std::string_view t : kFinanceTypes) {
    if (t == type) return kFinance;
  }
  for (std::string_view t : kReviewTypes) {
    if (t == type) return kReview;
  }
  return kManage;
}

std::string HashBytes(std::string_view bytes) {
  return base::crypto::Sha256Hex(base::encoding::ByteView(bytes));
}

// Digests the canonical writing of the value rather than the text it was read from.
std::string Hash(const Value& v) { return HashBytes(base::json::Canonical(v)); }

bool Subject(std::string_view text) {
  constexpr std::string_view kPrefix = "tarnvik:";
  if (!text.starts_with(kPrefix)) return false;
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text.substr(kPrefix.size()));
  return id && !id->IsNil();
}

// Builds the text of a JSON array of five strings, such as
// ["co","tuvo","in","tuvo.field-report","a"]. Quoting keeps a comma or quote inside one part from
// shifting the others. ProjectSourceHistory parses this text again and relies on the count and
// order of the parts.
std::string ReportKey(std::string_view company, std::string_view product,
                      std::string_view installation, std::string_view ns, std::string_view record) {
  auto canonical = [](std::string_view t) {
    // Only texts of a UUID form's length can parse; the others need no failed parse each.
    if (t.size() != 32 && t.size() != 36 && t.size() != 38 && t.size() != 45) return std::string(t);
    // Different spellings of one UUID end up in one key. A text of fitting length that does not
    // parse is kept as it is. Product and namespace skip this step and are compared verbatim.
    base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(t);
    return id ? id->ToString() : std::string(t);
  };
  std::string out = "[";
  base::json::AppendQuoted(out, canonical(company));
  out += ',';
  base::json::AppendQuoted(out, product);
  out += ',';
  base::json::AppendQuoted(out, canonical(installation));
  out += ',';
  base::json::AppendQuoted(out, ns);
  out += ',';
  base::json::AppendQuoted(out, canonical(record));
  out += ']';
  return out;
}

// An absent installation or organization gives the same key as an empty one. The unnamed fourth
// parameter has no effect on the key.
std::string LegacyReportKey(std::string_view product, std::optional<std::string_view> installation,
                            std::optional<std::string_view> organization, std::string_view,
                            std::string_view record) {
  return ReportKey(organization.value_or(""), product, installation.value_or(""),
                   "manual.field-report", record);
}

namespace {
std::string_view StrOf(const Value& o, std::string_view key) {
  const Value* v = o.is_object() ? o.Find(key) : nullptr;
  return v != nullptr && v->is_string() ? v->string_value() : std::string_view();
}
// Unlike StrOf, keeps an absent or non-string member apart from an empty string.
std::optional<std::string_view> OptStrOf(const Value& o, std::string_view key) {
  const Value* v = o.is_object() ? o.Find(key) : nullptr;
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->string_value();
}
}  // namespace

// Tries three origins in order: the report's own source members if it has a namespace, then the
// first import whose results name the report's id, then a fixed product with no organization or
// installation.
std::string ReportSourceKey(const Value& c, const Value& report) {
  if (!StrOf(report, "sourceNamespace").empty()) {
    return ReportKey(StrOf(report, "sourceCompanyId"), StrOf(report, "sourceProduct"),
                     StrOf(report, "sourceInstallationId"), StrOf(report, "sourceNamespace"),
                     StrOf(report, "sourceRecordId"));
  }
  const std::string_view id = StrOf(report, "id");
  const Value* imports = c.Find("imports");
  if (imports != nullptr && imports->is_array()) {
    for (const Value& imp : imports->elements()) {
      const Value* results = imp.is_object() ? imp.Find("results") : nullptr;
      if (results == nullptr || !results->is_array()) continue;
      for (const Value& r : results->elements()) {
        // An absent receiverRecordId is nullopt, which differs even from an empty id, so such a
        // result does not match a report without an id.
        if (OptStrOf(r, "receiverRecordId") != id) continue;
        const Value* src = imp.Find("source");
        // Stands in when the import has no source object. It is a named local because s refers to
        // it until the key is built.
        const Value empty = Value::Object();
        const Value& s = src != nullptr && src->is_object() ? *src : empty;
        return LegacyReportKey(StrOf(s, "product"), OptStrOf(s, "installationId"),
                               OptStrOf(s, "organizationId"), StrOf(s, "actorSubject"),
                               StrOf(report, "sourceRecordId"));
      }
    }
  }
  return LegacyReportKey("tuvokestrand", std::nullopt, std::nullopt, "",
                         StrOf(report, "sourceRecordId"));
}

std::string Timestamp(base::Time t) { return base::timeutil::FormatRfc3339Nano(t); }

void AppendEvent(Value& c, std::string_view type, const base::uuid::Uuid& actor, base::Time now) {
  Value* events = c.Find("events");
  if (events == nullptr || !events->is_array()) {
    c.Set("events", Value::Array());
    // Looks the member up again, since the earlier pointer was null or led to the value that Set
    // has just replaced.
    events = c.Find("events");
  }
  events->Push(Value::Object()
                   .Set("id", Value::String(base::uuid::NewV4().ToString()))
                   .Set("type", Value::String(type))
                   .Set("actorId", Value::String(actor.ToString()))
                   .Set("at", Value::String(Timestamp(now))));
}

}  // namespace executionbilling::ledger
