// The execution-billing case document and the commands that change it. A case lives as one JSON
// tree: reading checks every member the document defines against its type (and turns legacy
// whole-dollar cost amounts into hundredths), writing emits the defined members in their fixed
// order and drops everything else. Commands change the tree in memory only; the case store
// decides what is kept.
//
// Everything here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/decimal/decimal.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace executionbilling::ledger {

// The error values of the package; their texts are also the codes the HTTP answers carry.
inline const base::Error ErrInvalid = base::Sentinel("EXECUTION_INVALID_INPUT");
inline const base::Error ErrForbidden = base::Sentinel("EXECUTION_FORBIDDEN");
inline const base::Error ErrNotFound = base::Sentinel("EXECUTION_NOT_FOUND");
inline const base::Error ErrConflict = base::Sentinel("EXECUTION_REVISION_CONFLICT");
inline const base::Error ErrOperation = base::Sentinel("EXECUTION_OPERATION_REUSED");
inline const base::Error ErrAutomaticPricingUnavailable =
    base::Sentinel("automatic pricing unavailable");
inline const base::Error ErrProductIsolation = base::Sentinel("ISOLATION_UNAVAILABLE");

// Journal photos live inside the one case document and every command keeps one more copy of it,
// so a document must stay far below PostgreSQL's jsonb limit (about 255 MiB): a write that would
// pass this bound is refused as invalid input. The field link and the sibling exchange use it too.
inline constexpr size_t kMaxCaseDocumentBytes = size_t{128} << 20;

inline constexpr std::string_view kManage = "MANAGE";
inline constexpr std::string_view kFinance = "FINANCE";
inline constexpr std::string_view kReview = "REVIEW";

inline constexpr int64_t kMaxAmount = 1'000'000'000'000;
inline constexpr int64_t kMaxCostMinor = 100'000'000'000'000;
inline constexpr size_t kMaxText = 2000;

// The stored document text (or any JSON of a case) as a checked case tree: members the document
// does not define are kept in the tree but never written; a value of the wrong type, or a cost
// with both `amount` and `amountMinor` or an amount out of range, is ErrInvalid.
base::Result<base::json::Value> DecodeCase(std::string_view text);
// The same for a text that the tree then keeps (a document taken out of its row): its strings and
// numbers point into it rather than into copies.
base::Result<base::json::Value> DecodeKeptCase(std::string&& text);
// The case in its fixed member order, HTML-safe escapes, compact.
std::string EncodeCase(const base::json::Value& c);

// What a viewer is shown of a case: the viewer's own grant list (nullptr when none) and the
// capabilities that show grants and journals (manage), money records (finance), and estimates
// and amounts (finance or review).
struct ViewShape {
  const base::json::Value* capabilities = nullptr;
  bool manage = false;
  bool finance = false;
  bool review = false;
};
// Appends the case view: the case as EncodeCase writes it with the viewer's capabilities in
// place of its own, read back as generic JSON and written canonically (members in byte order),
// every number as a double (whole numbers below 2^53 unchanged), without `sourceDocument` (also
// in contract segments), each invoice with `unallocatedAmount`, and without the members the
// shape hides. c is only read, so a parsed case stays in its arena.
void AppendView(std::string& out, const base::json::Value& c, const ViewShape& shape);

// Strict decoding of a command payload or request body into one of the records below: exactly one
// JSON value (white space around it), no member the record does not define at any level, every
// member of its type. Failures are ErrInvalid. Record names: "Line", "Stage", "Assignment",
// "JournalDocument", and the payload records of each command type.
base::Result<base::json::Value> Decode(std::string_view text, std::string_view record);
// The same check on a value already parsed.
base::Error DecodeValue(const base::json::Value& v, std::string_view record);

// The quantity rule: ^(0|[1-9][0-9]*)(\.[0-9]{1,6})?$ and at most 1,000,000,000.
base::Result<base::decimal::Decimal> Quantity(std::string_view text);
// An empty id becomes a new canonical UUID; otherwise the text must be a non-nil UUID in any form
// a UUID parser takes, and is kept exactly as sent.
base::Result<std::string> NewID(std::string_view text);
// Non-blank (after trimming Unicode White_Space) and at most max bytes.
bool NonBlank(std::string_view text, size_t max = kMaxText);
// Valid UTF-8, at most 2,000 bytes, non-blank when required.
bool RecordText(std::string_view text, bool required);
// Valid UTF-8, non-blank when required.
bool JournalText(std::string_view text, bool required);
// "YYYY-MM-DD", a real calendar date.
bool IsDate(std::string_view text);

// Whether the user holds the capability: the list under the user's canonical id has it exactly.
bool Has(const base::json::Value& c, std::string_view capability, const base::uuid::Uuid& user);
// The user's own grant list (nullptr when the user has no entry).
const base::json::Value* GrantsOf(const base::json::Value& c, const base::uuid::Uuid& user);
// The capability a command type needs (MANAGE for types the table does not know).
std::string_view CapabilityFor(std::string_view type);

// SHA-256 in lower-case hexadecimal of bytes, and of the canonical JSON of a value.
std::string HashBytes(std::string_view bytes);
std::string Hash(const base::json::Value& v);
// "tarnvik:" followed by a non-nil UUID in any parser form; nothing trimmed.
bool Subject(std::string_view text);

// The source key of a field report and its builders.
std::string ReportKey(std::string_view company, std::string_view product,
                      std::string_view installation, std::string_view ns, std::string_view record);
std::string LegacyReportKey(std::string_view product, std::optional<std::string_view> installation,
                            std::optional<std::string_view> organization,
                            std::string_view actor_subject, std::string_view record);
std::string ReportSourceKey(const base::json::Value& c, const base::json::Value& report);

// The journal rules for a document whose photos were set aside, and the photo rules.
bool ValidJournal(const base::json::Value& document);
bool ValidJournalPhotos(const base::json::Value& photos);

// One command as the case store hands it on.
struct Command {
  int64_t expected_revision = 0;
  base::uuid::Uuid operation_id;
  std::string type;
  base::json::Value payload;  // as sent; null when absent
  bool has_payload = false;
};

// The new event that every successful command appends.
void AppendEvent(base::json::Value& c, std::string_view type, const base::uuid::Uuid& actor,
                 base::Time now);
// RFC 3339 in UTC with the fraction the time has.
std::string Timestamp(base::Time t);

// Runs one command on the case in memory: capability, payload, the type's checks, the change, the
// revision step and the event. A failure leaves the case as it was.
base::Error Apply(base::json::Value& c, base::Time now, const base::uuid::Uuid& actor,
                  const Command& command);

}  // namespace executionbilling::ledger
