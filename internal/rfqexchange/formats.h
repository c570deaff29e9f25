// The two documents companies exchange, "velmaris-rfq/1.0": the RFQ a buyer sends and the reply
// a supplier's installation produces from a saved quote version. Each is checked against its
// embedded JSON Schema (draft 2020-12, formats asserted) before any of it is used, and nothing
// else in the package parses them. Also the reply CSV: the reply beside its RFQ for spreadsheet
// users, with every text a spreadsheet could take for a formula guarded.
//
// The schemas are compiled once (CompileSchemas at start) and only read afterwards; everything
// here is safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace base::jsonschema {
class Schema;
}

namespace rfqexchange {

inline constexpr std::string_view kSpecVersion = "velmaris-rfq/1.0";
inline constexpr std::string_view kRFQSchemaID =
    "https://schemas.velmaris.com/rfq/1.0/rfq.schema.json";
inline constexpr std::string_view kReplySchemaID =
    "https://schemas.velmaris.com/rfq/1.0/reply.schema.json";

inline const base::Error errInvalidDocument =
    base::Sentinel("document does not match the exchange schema");

struct Party {
  std::string Name, TaxID, ContactName, Phone, Email;
  bool operator==(const Party&) const = default;
};

// The member that holds a line's size and grade (規格) in the RFQ and reply documents, under
// the name the exchange's peers write.
inline constexpr std::string_view kLineParticularsMember = "specification";

struct rfqNode {
  std::string NodeType, ID, ItemNo, Name, Particulars, Unit, Quantity, Note, PccesCode,
      PccesResource;
  std::vector<rfqNode> Children;
};

struct rfqProject {
  std::string Name, SiteAddress, RequestedDelivery;
};

struct rfqAttachment {
  std::string Name, MediaType;
};

struct rfqDocument {
  std::string DocumentID, DocumentNo, ReplyDueAt;
  std::int64_t RequestedValidDays = 0;
  Party Buyer, Supplier;
  rfqProject Project;
  std::string PaymentTerms, DeliveryTerms, Note;
  std::vector<rfqNode> Nodes;
  std::vector<rfqAttachment> Attachments;
};

struct replyLine {
  std::string RFQLineID, Status;
  std::optional<std::string> OriginalUnitPrice, NormalizedNetUnitPrice, LineTotal;
  std::string TaxBasis, Note;
};

struct replyTotals {
  std::string NetTotal, TaxRate, TaxAmount, GrossTotal;
};

struct replyCSVDocument {
  std::string DocumentNo, IssuedAt, RFQDocumentID, RFQDocumentNo;
  Party Buyer, Supplier;
  std::string ValidUntil, PriceBasis, PaymentTerms, DeliveryTerms, Note;
  std::vector<replyLine> Lines;
  replyTotals Totals;
};

// Compiles both embedded schemas; the server start stops on its error ("parse embedded schema
// %s: %w", "add embedded schema %s: %w" or "compile embedded schema %s: %w").
base::Error CompileSchemas();
const base::jsonschema::Schema& rfqSchema();
const base::jsonschema::Schema& replySchema();

// "duplicate object key %q" for a name repeated within one object; the tokenizer's error for
// text that is not JSON.
base::Error rejectDuplicateKeys(std::string_view raw);

// Duplicate names, one exact JSON value and the schema, then the view: errInvalidDocument for a
// failure of the first three, the decoder's error for the last.
base::Error validate(std::string_view raw, const base::jsonschema::Schema& schema,
                     rfqDocument& out);
base::Error validate(std::string_view raw, const base::jsonschema::Schema& schema,
                     replyCSVDocument& out);

// validate for bytes that marshalReply wrote: its members are fixed and unique and it writes
// one JSON value, so only the schema can fail (errInvalidDocument), as in validate.
base::Error validateWritten(std::string_view raw, const base::jsonschema::Schema& schema);

// The view of an RFQ this installation stored after validating it: parsed and decoded only.
base::Error decodeStored(std::string_view raw, rfqDocument& out);

// The line nodes in document order (depth first, a node before its children).
std::vector<const rfqNode*> lines(const rfqDocument& doc);

// The exact reply bytes for a reply value: compact, top-level and totals members sorted, parties
// and lines in their declared order, <, >, &, U+2028 and U+2029 escaped.
struct replyDocument {
  std::string DocumentID, DocumentNo, IssuedAt, RFQDocumentID, RFQDocumentNo;
  Party Buyer, Supplier;
  std::string ValidUntil, PriceBasis, PaymentTerms, DeliveryTerms, Note;
  std::vector<replyLine> Lines;
  replyTotals Totals;
};
std::string marshalReply(const replyDocument& reply);

// The reply CSV, appended to out only when every check passed.
base::Error writeReplyCSV(std::string& out, std::string_view rfq, std::string_view reply);
base::Result<std::string> csvReplyPriceBasis(std::string_view basis);
std::string csvReplyText(std::string_view text);
std::string csvReplyTaxID(std::string_view tax_id);

}  // namespace rfqexchange
