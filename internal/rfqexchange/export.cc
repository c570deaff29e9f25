// The RFQ reply: built once per quote version from the saved quote and the stored RFQ, priced
// through the same pricing operations as the quote so that it matches to the dollar, stored, and
// handed out as the JSON file or the reply CSV.
#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto/sha2.h"
#include "base/decimal/decimal.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/pg/pg.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/rfqexchange/compression.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/rfqexchange/side_task.h"
#include "internal/varnestras/calculation/money.h"

namespace rfqexchange {
namespace {

using base::decimal::Decimal;
using base::json::Value;

// Tolerates a null or non-object parent, so lookups can be chained: Member(Member(&quote,
// "manualAdjustment"), "mode") gives nullptr at whichever step is absent.
const Value* Member(const Value* v, std::string_view name) {
  return v && v->is_object() ? v->Find(name) : nullptr;
}

// A string member, or a number member's text (quotes store whole dollars as numbers).
std::string_view ScalarView(const Value* v, std::string_view name) {
  const Value* m = Member(v, name);
  if (!m) return {};
  if (m->is_string()) return m->string_value();
  if (m->is_number()) return m->number_text();
  // A missing member, a null, a boolean, an array and an object read the same as an empty string,
  // so callers test for emptiness and cannot tell absent from "".
  return {};
}

std::string Scalar(const Value* v, std::string_view name) {
  return std::string(ScalarView(v, name));
}

// Views into the quote's parsed document, which outlives the reply's building.
struct priceInput {
  // An empty view means that the quote had no usable value there. ComposeReply reports an empty
  // normalizedNetUnitPrice as PRICE_MISSING.
  std::string_view originalTaxBasis, originalUnitPrice, normalizedNetUnitPrice;
};

// One LINE of the quote's node tree, flattened. Its members are views too, so a quoteNode must not
// outlive the parsed quote. price is unset when the line has neither an override object nor a
// snapshot object.
struct quoteNode {
  std::string_view id, unit, quantity, note, finalLineTotal;
  std::optional<priceInput> price;
};

// An object counts as a price even when its members are missing. They then read as empty, and the
// caller does not go on to another source.
std::optional<priceInput> PriceOf(const Value* v) {
  if (!v || !v->is_object()) return std::nullopt;
  return priceInput{ScalarView(v, "originalTaxBasis"), ScalarView(v, "originalUnitPrice"),
                    ScalarView(v, "normalizedNetUnitPrice")};
}

// Walks the tree depth first and appends LINE nodes in document order. Other nodes add nothing
// themselves, but their children are still visited. A missing or non-array children member ends
// the descent.
void CollectQuoteLines(const Value* nodes, std::vector<quoteNode>& out) {
  if (!nodes || !nodes->is_array()) return;
  for (const Value& n : nodes->elements()) {
    if (ScalarView(&n, "nodeType") == "LINE") {
      quoteNode q{
          ScalarView(&n, "id"),   ScalarView(&n, "unit"),           ScalarView(&n, "quantity"),
          ScalarView(&n, "note"), ScalarView(&n, "finalLineTotal"), std::nullopt};
      // The override is tried first because it replaces the base price. The snapshot is read only
      // when there is no override object at all.
      q.price = PriceOf(Member(&n, "manualRowOverride"));
      if (!q.price) q.price = PriceOf(Member(&n, "basePriceSnapshot"));
      out.push_back(q);
    }
    CollectQuoteLines(Member(&n, "children"), out);
  }
}

// A number that cannot be parsed fails the build with an error. It does not become one of the
// Problems listed for the user.
base::Result<Decimal> Number(std::string_view text) {
  auto d = base::decimal::Parse(text);
  if (!d) return base::Fail(base::Wrap(d.error(), "rfq reply number"));
  return d;
}

base::Result<std::int64_t> Whole(std::string_view text) {
  auto d = Number(text);
  if (!d) return base::Fail(d.error());
  return d->ToInt64();
}

bool Blank(std::string_view s) { return base::unicode::TrimSpace(s).empty(); }

}  // namespace

// The detail carries the problem list and the wrapped sentinel carries the identity, so a caller
// can match ErrReplyNotExportable with base::Is and fetch the list with base::As.
base::Error NewReplyNotExportable(std::vector<Problem> problems) {
  return base::WithDetail("", ReplyNotExportable{std::move(problems)}, ErrReplyNotExportable);
}

// Version 1 of RFQ "X" becomes "Q-X" and version 3 becomes "Q-X-V3", so the replies to one RFQ
// stay distinct by number.
std::string replyDocumentNo(std::string_view rfq_no, std::int64_t version_no) {
  if (version_no <= 1) return "Q-" + std::string(rfq_no);
  return fmt::format("Q-{}-V{}", rfq_no, version_no);
}

namespace {

// buildReply without its last step, the schema check of the written bytes, which the export runs
// beside the reply's insert.
base::Result<builtReply> ComposeReply(std::int64_t version_no, base::Time now,
                                      const rfqDocument& rfq, const Value& quote) {
  // There are two ways to fail. A Result error means that a number or calculation could not be
  // processed; entries in out.problems mean that the quote was readable but cannot be a reply.
  // Problems are gathered rather than stopping at the first, and bytes and document_id stay empty
  // while there are any.
  builtReply out;
  const Value* header = Member(&quote, "header");
  const Value* discounts = Member(&quote, "discounts");
  const std::string mode = Scalar(Member(&quote, "manualAdjustment"), "mode");
  // ROW_PRICE_OVERRIDE passes because CollectQuoteLines has already taken the overridden price
  // into the line. Any other adjustment would change amounts in a way the reply's line prices do
  // not show.
  if ((discounts && discounts->is_array() && !discounts->elements().empty()) ||
      (!mode.empty() && mode != "NONE" && mode != "ROW_PRICE_OVERRIDE")) {
    out.problems.push_back({"DISCOUNT_NOT_SUPPORTED", "", ""});
  }
  // Only presence is tested here. An impossible date such as 2027-02-30 gets through and is
  // refused later by the schema check on the written bytes.
  const std::string valid_until = Scalar(header, "validUntil");
  if (valid_until.empty()) out.problems.push_back({"VALID_UNTIL_MISSING", "", ""});
  const bool v2 = Scalar(&quote, "calculationVersion") == "varnestra-v2";

  std::vector<quoteNode> quote_lines;
  CollectQuoteLines(Member(&quote, "nodes"), quote_lines);
  // The map points into quote_lines, so that vector must not grow or be reordered from here on.
  std::unordered_map<std::string_view, const quoteNode*> by_id;
  by_id.reserve(quote_lines.size());
  for (const quoteNode& q : quote_lines) by_id.emplace(q.id, &q);
  std::unordered_set<std::string_view> answering;
  answering.reserve(quote_lines.size());

  // exclusive_net adds up the net totals of tax-exclusive lines, inclusive_gross the recomputed
  // gross of tax-inclusive ones, and line_sum the saved net totals of both kinds.
  std::int64_t exclusive_net = 0, inclusive_gross = 0, line_sum = 0;
  bool any_inclusive = false;
  std::vector<replyLine> reply_lines;
  // The RFQ drives the loop, so reply lines come out in the RFQ's order whatever the order of the
  // quote.
  for (const rfqNode* line : lines(rfq)) {
    auto it = by_id.find(line->ID);
    // An RFQ line that the quote leaves out is a valid answer, not a problem: it is declined and
    // carries no amounts.
    if (it == by_id.end()) {
      reply_lines.push_back(
          {line->ID, "DECLINED", std::nullopt, std::nullopt, std::nullopt, "", ""});
      continue;
    }
    const quoteNode& q = *it->second;
    // Marked before the checks below, so that a line which fails one of them is not reported a
    // second time as EXTRA_QUOTE_LINE.
    answering.insert(q.id);
    const Problem at{"", line->ID, line->ItemNo};
    auto problem = [&](std::string code) {
      Problem p = at;
      p.Code = std::move(code);
      out.problems.push_back(std::move(p));
    };
    // Units are compared as exact text, so "M" does not answer "m".
    if (q.unit != line->Unit) {
      problem("UNIT_CHANGED");
      continue;
    }
    auto rfq_quantity = Number(line->Quantity);
    if (!rfq_quantity) return base::Fail(rfq_quantity.error());
    auto quote_quantity = Number(q.quantity);
    if (!quote_quantity) return base::Fail(quote_quantity.error());
    // Quantities are compared as numbers, so "2.50" answers "2.5" while "2.51" does not.
    if (!(*rfq_quantity == *quote_quantity)) {
      problem("QUANTITY_CHANGED");
      continue;
    }
    if (!q.price || q.price->normalizedNetUnitPrice.empty()) {
      problem("PRICE_MISSING");
      continue;
    }
    auto net_price = Number(q.price->normalizedNetUnitPrice);
    if (!net_price) return base::Fail(net_price.error());
    auto final_total = Whole(q.finalLineTotal);
    if (!final_total) return base::Fail(final_total.error());
    Decimal unit_price = *net_price;
    std::string basis;
    // A tax-inclusive line is priced gross from its original unit price: 1 × 52.5 gives 53, which
    // goes into inclusive_gross. Its saved net total is not recomputed here; it is held to account
    // through line_sum in the totals check. Under another calculation version the same line takes
    // the net branch.
    if (v2 && q.price->originalTaxBasis == "TAX_INCLUSIVE") {
      auto original = Number(q.price->originalUnitPrice);
      if (!original) return base::Fail(original.error());
      auto gross = varnestras::calculation::CalculateLineTotal(*rfq_quantity, *original);
      if (!gross) return base::Fail(gross.error());
      inclusive_gross += *gross;
      any_inclusive = true;
      unit_price = *original;
      basis = "TAX_INCLUSIVE";
    } else {
      auto total = varnestras::calculation::CalculateLineTotal(*rfq_quantity, *net_price);
      if (!total) return base::Fail(total.error());
      // The saved total must equal what the pricing operation gives now. For 1 × 52.5 that is 53,
      // so a saved 52 is a problem.
      if (*total != *final_total) {
        problem("LINE_TOTAL_DIFFERS");
        continue;
      }
      exclusive_net += *final_total;
      basis = "TAX_EXCLUSIVE";
    }
    line_sum += *final_total;
    // For a tax-exclusive line unit_price is the normalized net price, even if the quote held a
    // different original. The second price has four fixed decimals, so 50 is written as 50.0000.
    reply_lines.push_back({line->ID, "QUOTED", unit_price.String(), net_price->ToFixed(4),
                           std::to_string(*final_total), basis,
                           std::string(base::unicode::TrimSpace(q.note))});
  }
  // Runs after the loop because answering is complete only then. These entries have no item
  // number, since no RFQ line matches them.
  for (const quoteNode& q : quote_lines) {
    if (!answering.contains(q.id)) {
      out.problems.push_back({"EXTRA_QUOTE_LINE", std::string(q.id), ""});
    }
  }

  // Tax-exclusive lines are totalled first, and inclusive gross is added on top of their gross.
  // With 3000 net and one inclusive 53, 3150 + 53 = 3203 gross, which splits back into 3050 net
  // and 153 tax.
  auto t = varnestras::calculation::CalculateTotalsFromNet(exclusive_net);
  if (!t) return base::Fail(t.error());
  varnestras::calculation::Totals totals = *t;
  std::string price_basis = "TAX_EXCLUSIVE";
  if (any_inclusive) {
    totals = varnestras::calculation::CalculateTotalsFromGross(t->GrossTotal + inclusive_gross);
    price_basis = "TAX_INCLUSIVE";
  } else {
    // When no line is inclusive, the document's price basis already covers them all, so the
    // per-line basis is cleared and left out of the JSON.
    for (replyLine& l : reply_lines) l.TaxBasis.clear();
  }
  // Compared only when nothing else is wrong: a line skipped above is missing from the sums, so
  // its totals would differ as a mere consequence.
  if (out.problems.empty()) {
    const Value* tax = Member(&quote, "tax");
    auto net = Whole(Scalar(tax, "netTotal"));
    auto tax_total = Whole(Scalar(tax, "taxTotal"));
    auto gross = Whole(Scalar(tax, "grossTotal"));
    // An unreadable saved total counts as a difference here instead of failing the build. The last
    // condition ties the lines to the totals: with lines of 3000 and 50, the net must be 3050.
    if (!net || !tax_total || !gross || *net != totals.NetTotal || *tax_total != totals.TaxTotal ||
        *gross != totals.GrossTotal || totals.NetTotal != line_sum) {
      out.problems.push_back({"TOTALS_DIFFER", "", ""});
    }
  }
  if (!out.problems.empty()) return out;

  replyDocument reply;
  // Each build gets a new random id, so two builds of one version never give the same bytes. That
  // is why the first stored reply has to be the one served afterwards.
  reply.DocumentID = base::uuid::NewV4().ToString();
  reply.DocumentNo = replyDocumentNo(rfq.DocumentNo, version_no);
  reply.IssuedAt = base::timeutil::FormatRfc3339(now);
  reply.RFQDocumentID = rfq.DocumentID;
  reply.RFQDocumentNo = rfq.DocumentNo;
  reply.Buyer = rfq.Buyer;
  reply.Supplier = rfq.Supplier;
  reply.ValidUntil = valid_until;
  reply.PriceBasis = price_basis;
  for (auto [member, target] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"paymentTerms", &reply.PaymentTerms},
           {"deliveryOrWorkTerms", &reply.DeliveryTerms},
           {"externalNote", &reply.Note}}) {
    // Blank text leaves the member unset, while other text is copied untrimmed: " <note> " keeps
    // its outer spaces.
    const std::string text = Scalar(header, member);
    if (!Blank(text)) *target = text;
  }
  reply.Lines = std::move(reply_lines);
  reply.Totals = {std::to_string(totals.NetTotal), "0.05", std::to_string(totals.TaxTotal),
                  std::to_string(totals.NetTotal + totals.TaxTotal)};
  out.bytes = marshalReply(reply);
  out.document_id = reply.DocumentID;
  return out;
}

// Validates the serialized bytes rather than the struct, so mistakes made while marshalling are
// caught as well.
base::Error CheckWrittenReply(std::string_view bytes) {
  return base::Wrap(validateWritten(bytes, replySchema()),
                    "built reply does not match the exchange schema");
}

}  // namespace

base::Result<builtReply> buildReply(std::int64_t version_no, base::Time now, const rfqDocument& rfq,
                                    const Value& quote) {
  auto out = ComposeReply(version_no, now, rfq, quote);
  // A result with problems has no bytes to validate, so it is returned as it is.
  if (!out || !out->problems.empty()) return out;
  if (base::Error err = CheckWrittenReply(out->bytes)) return base::Fail(err);
  return out;
}

// Item numbers follow the order of the reply's lines. If either document cannot be read, the
// result is an empty list and not an error.
std::vector<std::string> declinedItemNos(std::string_view rfq_bytes, std::string_view reply_bytes) {
  std::vector<std::string> out;
  // Both documents are stored ones, checked when they were written: a plain read is enough.
  rfqDocument doc;
  if (decodeStored(rfq_bytes, doc)) return out;
  // The size limit follows the document itself, so a long reply is not refused for its length. It
  // is kept at 1 or more for empty input.
  auto reply =
      base::json::Parse(reply_bytes, {.max_bytes = std::max<std::size_t>(reply_bytes.size(), 1)});
  if (!reply) return out;
  std::map<std::string, std::string> item_no;
  for (const rfqNode* l : lines(doc)) item_no[l->ID] = l->ItemNo;
  const Value* ls = Member(&*reply, "lines");
  if (!ls || !ls->is_array()) return out;
  for (const Value& l : ls->elements()) {
    if (Scalar(&l, "status") == "DECLINED") out.push_back(item_no[Scalar(&l, "rfqLineId")]);
  }
  return out;
}

namespace {

// What an export reads of the RFQ that a version answers, found from the version itself.
struct answeredRFQ {
  // Check err first, then found, then reply. When reply is set, rfq and doc stay empty; otherwise
  // a successful look-up has filled both.
  base::Error err;  // a database or decoding failure
  bool found = false;
  std::string import_id;
  std::optional<std::string> reply;  // the version's stored reply
  std::optional<std::string> rfq;    // the RFQ bytes, read only when no reply is stored
  rfqDocument doc;                   // rfq decoded
};

answeredRFQ LookUpAnsweredRFQ(const base::Context& ctx, base::pg::Pool& pool,
                              const base::uuid::Uuid& version_id) {
  answeredRFQ out;
  // Both documents are UTF-8 JSON (each was parsed strictly before it was stored), so they come
  // as text: half the bytes of bytea's hex form, and nothing to decode here.
  auto rows = pool.Query(ctx,
                         "SELECT i.id::text, convert_from(r.content, 'UTF8'), CASE WHEN r.content "
                         "IS NULL THEN convert_from(i.content, 'UTF8') END FROM quote_versions v "
                         "JOIN quote_cases c ON c.id = "
                         "v.quote_case_id JOIN rfq_exchange_imports i ON i.local_inquiry_todo_id "
                         "= c.source_inquiry_todo_id LEFT JOIN rfq_exchange_replies r ON "
                         "r.quote_version_id = v.id WHERE v.id = $1",
                         base::pg::Param::Uuid(version_id.ToString()));
  if (!rows) {
    out.err = rows.error();
    return out;
  }
  // The inner joins drop a version whose case does not come from an imported RFQ. That leaves
  // found false with no err, which the caller turns into ErrNotRFQQuote.
  if (rows->empty()) return out;
  auto import_id = (*rows)[0].Get<std::string>(0);
  auto reply = (*rows)[0].Get<std::optional<std::string>>(1);
  auto rfq = (*rows)[0].Get<std::optional<std::string>>(2);
  if (!import_id || !reply || !rfq) {
    out.err = base::Error("read rfq import row");
    return out;
  }
  out.found = true;
  out.import_id = std::move(*import_id);
  if (*reply) {
    out.reply = std::move(**reply);
    return out;
  }
  // Without a stored reply the CASE has to deliver the RFQ's content, so a null here is a broken
  // row.
  if (!*rfq) {
    out.err = base::Error("read rfq import row");
    return out;
  }
  out.rfq = std::move(**rfq);
  out.err = decodeStored(*out.rfq, out.doc);
  return out;
}

}  // namespace

base::Result<Reply> Store::ExportReply(const base::Context& ctx, const base::uuid::Uuid& actor,
                                       const base::uuid::Uuid& version_id) {
  // The answered RFQ (or the stored reply) is read and decoded beside the history Get, not after
  // it: both wait mostly on the database. None of it is used, and none of its errors are
  // returned, before the Get has allowed the actor to view the version.
  answeredRFQ answered;
  // The task writes to answered by reference, so answered is declared first and must not be read
  // until Wait has returned.
  SideTask look_up([&] { answered = LookUpAnsweredRFQ(ctx, pool_, version_id); });
  auto detail = history_->Get(ctx, actor, version_id);
  if (!detail) return base::Fail(detail.error());
  look_up.Wait();
  if (answered.err) return base::Fail(answered.err);
  if (!answered.found) return base::Fail(ErrNotRFQQuote);

  std::optional<std::string> rfq_cache = std::move(answered.rfq);
  // Fetches the RFQ text only if it is needed and not yet held. A fresh build already has it from
  // the look-up; a stored reply needs the query only when it has declined lines. The returned view
  // points into rfq_cache.
  const auto rfq_text = [&]() -> base::Result<std::string_view> {
    if (rfq_cache) return std::string_view(*rfq_cache);
    auto row = pool_.QueryRow(
        ctx, "SELECT convert_from(content, 'UTF8') FROM rfq_exchange_imports WHERE id = $1",
        base::pg::Param::Uuid(answered.import_id));
    if (!row) return base::Fail(row.error());
    auto text = row->Get<std::string>(0);
    if (!text) return base::Fail(text.error());
    rfq_cache = std::move(*text);
    return std::string_view(*rfq_cache);
  };
  Reply reply;
  reply.FileName =
      fmt::format("{}-v{}-reply.json", detail->Summary.QuoteNumber, detail->Summary.VersionNo);

  const auto stored = [&]() -> base::Result<std::optional<std::string>> {
    auto rows = pool_.Query(ctx,
                            "SELECT convert_from(content, 'UTF8') FROM rfq_exchange_replies WHERE "
                            "quote_version_id = $1",
                            base::pg::Param::Uuid(version_id.ToString()));
    if (!rows) return base::Fail(rows.error());
    if (rows->empty()) return std::optional<std::string>();
    auto text = (*rows)[0].Get<std::string>(0);
    if (!text) return base::Fail(text.error());
    return std::optional<std::string>(std::move(*text));
  };
  // Stored, freshly built and racing replies all leave through here, so the content is exactly the
  // bytes given and the declined list is derived from those same bytes.
  const auto answer = [&](std::string_view bytes) -> base::Result<Reply> {
    reply.ContentBase64 = base::encoding::Base64Encode(bytes);
    // Inside a JSON string every quote is escaped, so this text occurs only as a line's status.
    if (bytes.find(R"("status":"DECLINED")") != std::string_view::npos) {
      auto rfq = rfq_text();
      if (!rfq) return base::Fail(rfq.error());
      reply.Declined = declinedItemNos(*rfq, bytes);
    }
    return reply;
  };
  // A stored reply is final: nothing is rebuilt, checked again or written.
  if (answered.reply) return answer(*answered.reply);

  auto built = ComposeReply(detail->Summary.VersionNo, clock_(), answered.doc, detail->Document);
  if (!built) return base::Fail(built.error());
  if (!built->problems.empty()) return base::Fail(NewReplyNotExportable(built->problems));
  const std::string& document_id = built->document_id;
  // The written reply's schema check runs beside its insert, and the insert commits only after
  // the check passed: a reply that fails it is never stored, and its error comes first.
  base::Error check_err;
  // The task reads built and writes check_err by reference, so neither may be touched from here
  // until Wait has returned.
  SideTask check([&] { check_err = CheckWrittenReply(built->bytes); });
  // Every return before Commit abandons the transaction and with it the row. Since tx is local to
  // the lambda, it is gone before stored() below asks the pool for the winner's row.
  const auto insert = [&]() -> base::Error {
    auto tx = pool_.Begin(ctx);
    if (!tx) return tx.error();
    // The setting is local to the transaction, so it has to run in this one and before the INSERT.
    if (auto r = tx->Exec(ctx, kPreferLz4Compression); !r) return r.error();
    auto inserted = tx->Exec(
        ctx,
        "INSERT INTO rfq_exchange_replies (reply_document_id, rfq_exchange_import_id, "
        "quote_version_id, content, content_sha256, exported_at, exported_by) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7)",
        base::pg::Param::Uuid(document_id), base::pg::Param::Uuid(answered.import_id),
        base::pg::Param::Uuid(version_id.ToString()),
        base::pg::Param::Bytea(std::span(reinterpret_cast<const std::uint8_t*>(built->bytes.data()),
                                         built->bytes.size())),
        base::crypto::Sha256Hex(built->bytes), base::pg::Param::Timestamptz(clock_().UnixMicros()),
        base::pg::Param::Uuid(actor.ToString()));
    // A failed insert is held back until the check has finished, so that a schema error takes
    // precedence over a database error.
    check.Wait();
    if (check_err) return check_err;
    if (!inserted) return inserted.error();
    return tx->Commit(ctx);
  };
  base::Error err = insert();
  // insert can return before its own Wait, when Begin or the setting fails, and the check may
  // still be running then.
  check.Wait();
  if (check_err) return base::Fail(check_err);
  if (err) {
    // A racing first export got its row in first: the version's reply is the one stored.
    if (base::pg::IsUniqueViolation(err) &&
        base::pg::ConstraintName(err) == "rfq_exchange_replies_quote_version_id_key") {
      // PostgreSQL makes the second insert wait for the first to commit before it reports the
      // duplicate, so the winner's row is readable now. Other unique violations, or a failure to
      // read that row, return the insert's own error.
      auto winner = stored();
      if (winner && *winner) return answer(**winner);
    }
    return base::Fail(err);
  }
  return answer(built->bytes);
}

base::Result<ReplyFile> Store::ExportReplyCSV(const base::Context& ctx,
                                              const base::uuid::Uuid& actor,
                                              const base::uuid::Uuid& version_id) {
  // Goes through ExportReply for the access check, and to store the reply if there is none yet.
  // The CSV is therefore made from the same bytes as the JSON file, and the query below can rely
  // on the reply's row to find the RFQ.
  auto reply = ExportReply(ctx, actor, version_id);
  if (!reply) return base::Fail(reply.error());
  auto rows = pool_.Query(ctx,
                          "SELECT i.content FROM rfq_exchange_replies r JOIN rfq_exchange_imports "
                          "i ON i.id = r.rfq_exchange_import_id WHERE r.quote_version_id = $1",
                          base::pg::Param::Uuid(version_id.ToString()));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNotRFQQuote);
  auto rfq = (*rows)[0].Get<base::pg::Bytes>(0);
  if (!rfq) return base::Fail(rfq.error());
  auto bytes = base::encoding::Base64Decode(reply->ContentBase64);
  if (!bytes) return base::Fail(bytes.error());
  ReplyFile file;
  if (base::Error err = writeReplyCSV(
          file.Content, std::string_view(reinterpret_cast<const char*>(rfq->data()), rfq->size()),
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    return base::Fail(err);
  }
  std::string_view name = reply->FileName;
  // Turns "Q-2027-9-v1-reply.json" into "Q-2027-9-v1-reply.csv".
  if (name.ends_with(".json")) name.remove_suffix(5);
  file.FileName = std::string(name) + ".csv";
  return file;
}

}  // namespace rfqexchange
