// The RFQ import: one routine for uploaded files and gateway deliveries, serialised per RFQ
// document id, writing the inquiry, its first entry and status event, the accepted lines and the
// import row in one transaction. Also the RFQ facts and attachments of an imported inquiry, and
// the gateway's receive hook with its buyer check.
#include <fmt/format.h>

#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/pg/pg.h"
#include "base/strings/strings.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"
#include "internal/rfqexchange/compression.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "internal/rfqexchange/side_task.h"

namespace rfqexchange {
namespace {

// Checks the text itself, so no digits are lost to a number type. "2", "0.5" and "2.1234" pass;
// signs, exponents, leading zeros and a bare trailing point do not. The integer part may be of any
// length.
bool HasAtMostFourDecimals(std::string_view q) {
  // quantityFourDecimals: ^(0|[1-9][0-9]*)(\.[0-9]{1,4})?$
  std::size_t i = 0;
  if (q.empty()) return false;
  if (q[0] == '0') {
    // After a leading zero only the end or a point is accepted, so "0.5" passes and "05" fails at
    // the point check.
    i = 1;
  } else {
    if (q[0] < '1' || q[0] > '9') return false;
    while (i < q.size() && q[i] >= '0' && q[i] <= '9') ++i;
  }
  if (i == q.size()) return true;
  if (q[i] != '.') return false;
  // For "2.12345" the point is at 1 and the size is 7, which gives 5 digits and a refusal; "2."
  // gives 0 and is refused too.
  const std::size_t digits = q.size() - i - 1;
  if (digits < 1 || digits > 4) return false;
  for (std::size_t k = i + 1; k < q.size(); ++k) {
    if (q[k] < '0' || q[k] > '9') return false;
  }
  return true;
}

// The hash of a large RFQ is taken on a thread of its own while validation reads the same
// bytes; smaller ones are hashed in the calling thread, where a thread would cost more.
constexpr std::size_t kThreadedHashBytes = 1 << 20;

// Binds the file as bytea, so what is stored is exactly what was hashed, with no text conversion
// in between.
base::pg::Param BytesOf(std::string_view bytes) {
  return base::pg::Param::Bytea(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Stores a missing value as NULL and not as an empty string, for instance the buyer's tax id, or
// the sender ids of an uploaded file.
base::pg::Param OptionalText(std::string_view s) {
  if (s.empty()) return base::pg::Param(std::nullopt);
  return base::pg::Param(s);
}

// Builds the text of the inquiry's first entry: a header, the terms, one row for each RFQ line and
// one for each attachment name. Missing values leave gaps in a row, and the final trim removes the
// last newline.
std::string Summary(const rfqDocument& doc, const std::vector<const rfqNode*>& rfq_lines,
                    std::string_view channel) {
  std::string out = fmt::format(
      "詢價單 {}（{}）\n買方：{} {}\n案名：{} {}\n回價截止：{}；報價有效 {} 天\n", doc.DocumentNo,
      channel == "GATEWAY" ? "經跨公司詢報價收到" : "檔案匯入", doc.Buyer.Name, doc.Buyer.TaxID,
      doc.Project.Name, doc.Project.SiteAddress, doc.ReplyDueAt, doc.RequestedValidDays);
  // One row holds both terms, so it appears as soon as either is given and the other is then
  // blank.
  if (!doc.PaymentTerms.empty() || !doc.DeliveryTerms.empty()) {
    out += fmt::format("付款：{}；交貨：{}\n", doc.PaymentTerms, doc.DeliveryTerms);
  }
  for (const rfqNode* l : rfq_lines) {
    out +=
        fmt::format("{} {} {} {} {}\n", l->ItemNo, l->Name, l->Particulars, l->Quantity, l->Unit);
  }
  for (const rfqAttachment& a : doc.Attachments) out += fmt::format("附件：{}\n", a.Name);
  return std::string(base::unicode::TrimSpace(out));
}

// Writes the RFQ lines in the form of an accepted result, so that the inquiry can start as
// READY_TO_QUOTE. No analysis job produced these lines, hence the nil job id.
std::string AcceptedSnapshot(const std::vector<const rfqNode*>& rfq_lines,
                             const std::string& entry_id, const std::string& accepted_at,
                             const std::string& actor) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("sourceAnalysisJobId").String(base::uuid::Nil().ToString());
  // Has to agree with the entries_revision of 1 in the inquiry insert, where the inquiry has just
  // the one entry.
  w.Key("sourceEntriesRevision").Int(1);
  w.Key("lines").BeginArray();
  for (const rfqNode* l : rfq_lines) {
    w.BeginObject();
    // The RFQ line's own id is kept inside the proposal id, so an accepted line can be traced back
    // to the line the buyer sent.
    w.Key("proposalId").String(std::string(rfqLineProposalPrefix) + l->ID);
    w.Key("sourceEntryIds").BeginArray().String(entry_id).EndArray();
    w.Key("name").String(l->Name);
    w.Key("spec").String(l->Particulars);
    w.Key("quantity").String(l->Quantity);
    w.Key("unit").String(l->Unit);
    w.Key("itemId").Null();
    // The two codes are left out when empty, whereas the fields above are written even if blank.
    if (!l->PccesCode.empty()) w.Key("pccesCode").String(l->PccesCode);
    if (!l->PccesResource.empty()) w.Key("pccesResourceCode").String(l->PccesResource);
    w.EndObject();
  }
  w.EndArray();
  w.Key("acceptedAt").String(accepted_at);
  w.Key("acceptedBy").String(actor);
  w.EndObject();
  return w.Drain();
}

// Describes the buyer on the inquiry itself when importDocument has found or created no enterprise
// customer.
std::string PersonalSnapshot(const Party& buyer) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("name").String(buyer.Name);
  if (!buyer.TaxID.empty()) w.Key("taxId").String(buyer.TaxID);
  w.EndObject();
  return w.Drain();
}

}  // namespace

Store::Store(base::pg::Pool pool, std::shared_ptr<varnestras::history::VersionReader> history,
             base::Clock clock)
    : pool_(std::move(pool)), history_(std::move(history)), clock_(std::move(clock)) {}

base::Result<ImportResult> Store::Import(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         std::string_view content, bool sender_confirmed) {
  // Checked before the content is looked at, so an unconfirmed upload gets this error even if the
  // file is invalid too. After that the actor is recorded both as creator and as the one who
  // confirmed the sender.
  if (!sender_confirmed) return base::Fail(ErrSenderNotConfirmed);
  return importDocument(ctx, actor, content, importSource{.channel = "FILE", .confirmedBy = actor});
}

// Validates first, then takes a lock on the document id, and either answers with the existing
// import or writes a new one. The commit comes last on both paths, so an error return before it
// leaves nothing committed.
base::Result<ImportResult> Store::importDocument(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor,
                                                 std::string_view content,
                                                 const importSource& source) {
  // Declared before the task that writes to it by reference. Locals are destroyed in reverse
  // order, so the string outlives the task object on the early returns below as well.
  std::string hash;
  SideTask hashing([&] { hash = base::crypto::Sha256Hex(content); },
                   content.size() >= kThreadedHashBytes);
  rfqDocument doc;
  if (validate(content, rfqSchema(), doc)) return base::Fail(ErrInvalidRFQ);
  const std::vector<const rfqNode*> rfq_lines = lines(doc);
  // Done for the whole document before the database is touched, and with an error of its own, so
  // "2.12345" is reported as a precision problem and not as an invalid RFQ.
  for (const rfqNode* l : rfq_lines) {
    if (!HasAtMostFourDecimals(l->Quantity)) return base::Fail(ErrQuantityPrecision);
  }
  // Must come before the first use of hash, since a threaded task may still be writing it. The
  // comparison with the stored hash and the insert both depend on it.
  hashing.Wait();
  ImportResult result{.RFQDocumentNo = doc.DocumentNo,
                      .LineCount = static_cast<std::int64_t>(rfq_lines.size())};

  auto tx = pool_.Begin(ctx);
  if (!tx) return base::Fail(tx.error());
  // Held until the transaction ends. Two imports of one document id would otherwise both find no
  // row and both create an inquiry; with the lock the second waits and then looks. Ids whose
  // hashes collide merely wait for each other.
  if (auto r =
          tx->Exec(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 2))", doc.DocumentID);
      !r) {
    return base::Fail(r.error());
  }
  auto existing = tx->Query(ctx,
                            "SELECT content_sha256, local_inquiry_todo_id::text FROM "
                            "rfq_exchange_imports WHERE rfq_document_id = $1",
                            base::pg::Param::Uuid(doc.DocumentID));
  if (!existing) return base::Fail(existing.error());
  if (!existing->empty()) {
    auto stored_hash = (*existing)[0].Get<std::string>(0);
    auto inquiry = (*existing)[0].Get<std::string>(1);
    if (!stored_hash || !inquiry) return base::Fail(base::Error("read rfq import row"));
    // The same id with other bytes is refused and the first import stays as it was. Even one added
    // space counts, because the hash covers the raw file.
    if (*stored_hash != hash) return base::Fail(ErrRFQConflict);
    auto id = base::uuid::Parse(*inquiry);
    if (!id) return base::Fail(id.error());
    result.InquiryID = *id;
    result.Duplicate = true;
    // An RFQ first uploaded as a file and later delivered through the gateway gains a sender to
    // reply to. The condition on FILE keeps a further delivery from replacing a sender already
    // stored. Customer and buyer_verified are left as they were.
    if (source.channel == "GATEWAY") {
      auto upgraded = tx->Exec(
          ctx,
          "UPDATE rfq_exchange_imports SET channel = 'GATEWAY', sender_organization_id = $2, "
          "sender_installation_id = $3 WHERE rfq_document_id = $1 AND channel = 'FILE'",
          base::pg::Param::Uuid(doc.DocumentID), source.senderOrganizationID,
          source.senderInstallationID);
      if (!upgraded) return base::Fail(upgraded.error());
    }
    // Needed for a duplicate too, as otherwise the change of channel would be lost.
    if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
    return result;
  }

  // Reached only when new rows will be written; a duplicate has already returned.
  if (auto r = tx->Exec(ctx, kPreferLz4Compression); !r) return base::Fail(r.error());
  // Read once, so the rows and the snapshot's acceptedAt come from one moment. The columns take it
  // in microseconds, while the snapshot formats the same value as RFC 3339 text.
  const base::Time now = clock_();
  const auto at = base::pg::Param::Timestamptz(now.UnixMicros());
  const base::uuid::Uuid inquiry_id = base::uuid::NewV4();
  const std::string actor_text = actor.ToString();

  std::optional<std::string> customer;
  // A tax id in a gateway RFQ is just the sender's claim, so it is matched to a customer only once
  // the directory has confirmed it. For an uploaded file, the user's confirmation of the sender is
  // enough.
  if (!doc.Buyer.TaxID.empty() && (source.channel != "GATEWAY" || source.buyerVerified)) {
    auto found = tx->Query(
        ctx, "SELECT id::text FROM enterprise_customers WHERE tax_id = $1 AND deleted_at IS NULL",
        doc.Buyer.TaxID);
    if (!found) return base::Fail(found.error());
    if (!found->empty()) {
      auto id = (*found)[0].Get<std::string>(0);
      if (!id) return base::Fail(id.error());
      customer = *id;
    }
  }
  const std::string verified_name(base::unicode::TrimSpace(source.verifiedBuyerName));
  // Creates a customer only for a verified buyer that has a tax id and a name that is not blank.
  // The name is the one from the directory, not the one written in the RFQ.
  if (!customer && source.buyerVerified && !doc.Buyer.TaxID.empty() && !verified_name.empty()) {
    // If the tax id is already taken, for example by a deleted customer that the lookup above
    // skips, no row comes back. The customer then stays unset and the buyer is kept as a personal
    // snapshot.
    auto created = tx->Query(
        ctx,
        "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
        "updated_at, updated_by) VALUES ($1, $2, $3, $4, $5, $4, $5) "
        "ON CONFLICT (tax_id) DO NOTHING RETURNING id::text",
        base::pg::Param::Uuid(base::uuid::NewV4().ToString()), doc.Buyer.TaxID, verified_name, at,
        base::pg::Param::Uuid(actor_text));
    if (!created) return base::Fail(created.error());
    if (!created->empty()) {
      auto id = (*created)[0].Get<std::string>(0);
      if (!id) return base::Fail(id.error());
      customer = *id;
    }
  }

  // Made here and not by the database, because the snapshot stored with the inquiry names this
  // entry before its row exists.
  const std::string entry_id = base::uuid::NewV4().ToString();
  const std::string snapshot =
      AcceptedSnapshot(rfq_lines, entry_id, base::timeutil::FormatRfc3339Nano(now), actor_text);
  // Document number X and project Site give "RFQ X Site"; the trim drops the space left over when
  // there is no project name.
  const std::string title(
      base::unicode::TrimSpace("RFQ " + doc.DocumentNo + " " + doc.Project.Name));
  // Goes first because the entry, the event and the import row carry its id. Exactly one of the
  // customer id and the personal snapshot is set, depending on whether a customer was found or
  // created above.
  auto inquiry = tx->Exec(
      ctx,
      "INSERT INTO inquiry_todos (id, enterprise_customer_id, personal_customer_snapshot, title, "
      "status, entries_revision, accepted_result_snapshot, created_at, created_by, updated_at, "
      "updated_by) VALUES ($1, $2::uuid, $3::jsonb, $4, 'READY_TO_QUOTE', 1, $5::jsonb, $6, $7, "
      "$6, $7)",
      base::pg::Param::Uuid(inquiry_id.ToString()),
      customer ? base::pg::Param(*customer) : base::pg::Param(std::nullopt),
      customer ? base::pg::Param(std::nullopt) : base::pg::Param(PersonalSnapshot(doc.Buyer)),
      title, snapshot, at, base::pg::Param::Uuid(actor_text));
  if (!inquiry) return base::Fail(inquiry.error());
  auto entry =
      tx->Exec(ctx,
               "INSERT INTO inquiry_entries (id, inquiry_todo_id, entry_no, entry_type, "
               "content, created_at, created_by) VALUES ($1, $2, 1, 'ORIGINAL_INQUIRY', "
               "$3, $4, $5)",
               base::pg::Param::Uuid(entry_id), base::pg::Param::Uuid(inquiry_id.ToString()),
               Summary(doc, rfq_lines, source.channel), at, base::pg::Param::Uuid(actor_text));
  if (!entry) return base::Fail(entry.error());
  // A NULL previous status marks the start of the inquiry's history.
  auto event =
      tx->Exec(ctx,
               "INSERT INTO inquiry_status_events (id, inquiry_todo_id, previous_status, "
               "new_status, created_at, created_by) VALUES ($1, $2, NULL, "
               "'READY_TO_QUOTE', $3, $4)",
               base::pg::Param::Uuid(base::uuid::NewV4().ToString()),
               base::pg::Param::Uuid(inquiry_id.ToString()), at, base::pg::Param::Uuid(actor_text));
  if (!event) return base::Fail(event.error());
  // Keeps the original bytes next to their hash. Later imports compare against the hash, and
  // InquiryRFQ and InquiryAttachment read the document back from the content. The confirming user
  // is NULL unless the source names one.
  auto row = tx->Exec(
      ctx,
      "INSERT INTO rfq_exchange_imports (id, rfq_document_id, rfq_document_no, content, "
      "content_sha256, buyer_name, buyer_tax_id, local_inquiry_todo_id, sender_confirmed_by, "
      "imported_at, channel, sender_organization_id, sender_installation_id, buyer_verified) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9::uuid, $10, $11, $12, $13, $14)",
      base::pg::Param::Uuid(base::uuid::NewV4().ToString()), base::pg::Param::Uuid(doc.DocumentID),
      doc.DocumentNo, BytesOf(content), hash, doc.Buyer.Name, OptionalText(doc.Buyer.TaxID),
      base::pg::Param::Uuid(inquiry_id.ToString()),
      source.confirmedBy ? base::pg::Param(source.confirmedBy->ToString())
                         : base::pg::Param(std::nullopt),
      at, source.channel, OptionalText(source.senderOrganizationID),
      OptionalText(source.senderInstallationID), source.buyerVerified);
  if (!row) return base::Fail(row.error());
  if (base::Error err = tx->Commit(ctx)) return base::Fail(err);
  result.InquiryID = inquiry_id;
  return result;
}

// Takes the number, buyer and channel from columns, and parses the stored document for the project
// name and the attachment names. An inquiry that did not come from an RFQ gives ErrNotRFQQuote.
base::Result<RFQInfo> Store::InquiryRFQ(const base::Context& ctx, const base::uuid::Uuid& inquiry) {
  auto rows = pool_.Query(ctx,
                          "SELECT rfq_document_no, buyer_name, channel, buyer_verified, content "
                          "FROM rfq_exchange_imports WHERE local_inquiry_todo_id = $1",
                          base::pg::Param::Uuid(inquiry.ToString()));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNotRFQQuote);
  const base::pg::Row& r = (*rows)[0];
  auto no = r.Get<std::string>(0);
  auto buyer = r.Get<std::string>(1);
  auto channel = r.Get<std::string>(2);
  auto verified = r.Get<bool>(3);
  auto content = r.Get<base::pg::Bytes>(4);
  if (!no || !buyer || !channel || !verified || !content) {
    return base::Fail(base::Error("read rfq import row"));
  }
  RFQInfo info{
      .RFQDocumentNo = *no, .BuyerName = *buyer, .Channel = *channel, .BuyerVerified = *verified};
  // The limit is the document's own size, so the size alone cannot make a stored RFQ unreadable;
  // the lower bound of 1 keeps the limit from being zero.
  auto doc = base::json::Parse(
      std::string_view(reinterpret_cast<const char*>(content->data()), content->size()),
      {.max_bytes = std::max<std::size_t>(content->size(), 1)});
  if (!doc || !doc->is_object()) return base::Fail(base::Error("decode stored rfq"));
  // A missing project or name leaves ProjectName empty and is not an error.
  if (const auto* p = doc->Find("project"); p && p->is_object()) {
    if (const auto* n = p->Find("name"); n && n->is_string()) info.ProjectName = n->string_value();
  }
  if (const auto* atts = doc->Find("attachments"); atts && atts->is_array()) {
    for (const auto& a : atts->elements()) {
      const auto* n = a.is_object() ? a.Find("name") : nullptr;
      // An attachment without a readable name still takes its place as an empty string. Skipping
      // it would shift the later ones, and their positions would no longer match the index that
      // InquiryAttachment expects.
      info.Attachments.push_back(n && n->is_string() ? std::string(n->string_value()) : "");
    }
  }
  return info;
}

// Only a failed query is an error. An unknown inquiry, an index out of range, an unreadable
// document and bad base64 all give an empty optional, so a caller cannot tell them apart.
base::Result<std::optional<Attachment>> Store::InquiryAttachment(const base::Context& ctx,
                                                                 const base::uuid::Uuid& inquiry,
                                                                 std::int64_t index) {
  auto rows =
      pool_.Query(ctx, "SELECT content FROM rfq_exchange_imports WHERE local_inquiry_todo_id = $1",
                  base::pg::Param::Uuid(inquiry.ToString()));
  if (!rows) return base::Fail(rows.error());
  // Negative indexes stop here, so the cast to an unsigned type further down sees none. With one
  // attachment, index 0 passes that later check and 1 does not.
  if (rows->empty() || index < 0) return std::optional<Attachment>();
  auto content = (*rows)[0].Get<base::pg::Bytes>(0);
  if (!content) return std::optional<Attachment>();
  auto doc = base::json::Parse(
      std::string_view(reinterpret_cast<const char*>(content->data()), content->size()),
      {.max_bytes = std::max<std::size_t>(content->size(), 1)});
  if (!doc || !doc->is_object()) return std::optional<Attachment>();
  const auto* atts = doc->Find("attachments");
  if (!atts || !atts->is_array() || static_cast<std::size_t>(index) >= atts->elements().size()) {
    return std::optional<Attachment>();
  }
  const auto& a = atts->elements()[index];
  const auto* name = a.is_object() ? a.Find("name") : nullptr;
  const auto* data = a.is_object() ? a.Find("contentBase64") : nullptr;
  if (!name || !name->is_string() || !data || !data->is_string()) {
    return std::optional<Attachment>();
  }
  auto bytes = base::encoding::Base64Decode(data->string_value());
  if (!bytes) return std::optional<Attachment>();
  // Returns just the name and the decoded bytes; the media type the buyer declared is not passed
  // on.
  return std::optional<Attachment>(
      Attachment{std::string(name->string_value()), std::string(bytes->begin(), bytes->end())});
}

// ---- the gateway's receive hook ----

std::pair<std::string, bool> verifiedBuyer(const base::Context& ctx, Directory& directory,
                                           std::string_view tax_id,
                                           const platform::b2b::envelope::Party& sender) {
  // Without a tax id there is nothing to look up. The buyer counts as unverified, which does not
  // stop the import.
  if (tax_id.empty()) return {"", false};
  auto listed = directory.FindByTaxID(ctx, tax_id, "RFQ");
  // A failed lookup is logged and treated as unverified, so an RFQ still arrives while the
  // directory cannot answer or does not know the tax id.
  if (!listed) {
    base::log::Info("b2b gateway RFQ buyer {} not verified: {}", tax_id, listed.error().Message());
    return {"", false};
  }
  // Compares ids without regard to case. If either one cannot be folded the result is false, so a
  // malformed id never verifies a buyer.
  auto same = [](std::string_view a, std::string_view b) {
    auto fa = base::unicode::CaseFold(a);
    auto fb = base::unicode::CaseFold(b);
    return fa && fb && *fa == *fb;
  };
  // Both ids must match the sender. Otherwise someone could send an RFQ under the tax id of
  // another listed company. The name returned is the directory's, which importDocument may store
  // as the customer's legal name.
  if (same(listed->InstallationID, sender.InstallationID) &&
      same(listed->OrganizationID, sender.OrganizationID)) {
    return {listed->OrganizationName, true};
  }
  base::log::Info("b2b gateway RFQ buyer {} is listed for another installation", tax_id);
  return {"", false};
}

// Checks the delivery's header against the document and verifies the buyer, then hands the same
// bytes to importDocument. The parse here reads just the id and tax id; the full validation
// follows there.
base::Error Store::ImportFromGateway(const base::Context& ctx, Directory& directory,
                                     const platform::b2b::gateway::Received& received) {
  if (received.Header.DocumentType != "rfq") {
    std::string quoted;
    // The type comes from the sender, so it is written as a quoted JSON string, which escapes
    // control characters before they reach the error text.
    base::json::AppendQuoted(quoted, received.Header.DocumentType, false);
    return base::Error("unexpected gateway document type " + quoted);
  }
  auto value = base::json::Parse(received.Document,
                                 {.max_bytes = std::max<std::size_t>(received.Document.size(), 1)});
  if (!value || !value->is_object()) return ErrInvalidRFQ;
  const auto* id = value->Find("documentId");
  // The header and the document must name the same id. Otherwise the import would be filed under
  // another id than the one it was delivered with.
  if (!id || !id->is_string() || id->string_value() != received.Header.DocumentID) {
    return ErrInvalidRFQ;
  }
  std::string tax_id;
  // A missing buyer or tax id passes here and leaves tax_id empty; a value of the wrong type is
  // refused at once.
  if (const auto* buyer = value->Find("buyer")) {
    if (!buyer->is_object()) return ErrInvalidRFQ;
    if (const auto* t = buyer->Find("taxId")) {
      if (!t->is_string()) return ErrInvalidRFQ;
      tax_id = t->string_value();
    }
  }
  // The lookup runs before importDocument opens its transaction, so a slow directory holds up
  // neither the lock nor a database connection.
  auto [name, verified] = verifiedBuyer(ctx, directory, tax_id, received.Header.Sender);
  // The rows are written under the gateway's own actor id, and confirmedBy is not set because no
  // user confirmed the sender.
  auto imported =
      importDocument(ctx, gatewayActorID, received.Document,
                     importSource{.channel = "GATEWAY",
                                  .senderOrganizationID = received.Header.Sender.OrganizationID,
                                  .senderInstallationID = received.Header.Sender.InstallationID,
                                  .buyerVerified = verified,
                                  .verifiedBuyerName = name});
  // A repeated delivery of the same bytes comes back as a duplicate and not as an error, so it
  // counts as success here.
  if (!imported) return imported.error();
  return {};
}

// Adapts the gateway client to the Directory interface by plain forwarding, so verifiedBuyer
// depends on the interface and not on the client.
base::Result<platform::b2b::gateway::Recipient> ClientDirectory::FindByTaxID(
    const base::Context& ctx, std::string_view tax_id, std::string_view product) {
  return client_.FindByTaxID(ctx, tax_id, product);
}

}  // namespace rfqexchange
