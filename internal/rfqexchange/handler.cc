// The RFQ routes (both sides) and the B2B gateway routes (public side), with the replies sent
// back through the gateway and their delivery state. Each family maps its errors in one place.
#include <charconv>

#include "base/encoding/base64.h"
#include "base/http/content_disposition.h"
#include "base/http/json_response.h"
#include "base/http/multipart.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/pg/pg.h"
#include "internal/rfqexchange/rfqexchange.h"
#include "platform/auth/acting_user.h"

namespace rfqexchange {
namespace {

// Turns HTTP requests into Store and Gateway calls, and their results into JSON envelopes or file
// downloads. Both handlers set the cache header, resolve the actor and then look the request up in
// a constant route table of function pointers; the gateway handler also loads the user and checks
// company access before the lookup. Success bodies sit under "data", failures under "error" with a
// code string. Store::SendReply exports a reply, sends it under its stored document id and then
// stamps the reply row; ReplyGatewayState reads that stamp to decide whether there is a delivery
// to ask the gateway about.
void WriteRFQError(base::http::ResponseWriter& w, int status, std::string_view code,
                   const std::vector<Problem>* details = nullptr) {
  base::json::Writer out;
  out.BeginObject().Key("error").BeginObject();
  out.Key("code").String(code);
  // The "details" key is left out when no list is passed; an empty list still writes an empty
  // array.
  if (details) {
    out.Key("details").BeginArray();
    for (const Problem& p : *details) {
      out.BeginObject();
      out.Key("code").String(p.Code);
      // Line id and item number are left out when empty, so a client must treat both as optional
      // and rely on the code alone.
      if (!p.LineID.empty()) out.Key("lineId").String(p.LineID);
      if (!p.ItemNo.empty()) out.Key("itemNo").String(p.ItemNo);
      out.EndObject();
    }
    out.EndArray();
  }
  out.Key("status").Int(status);
  out.EndObject().EndObject();
  base::http::WriteJsonBody(w, status, out.Drain());
}

// The callback runs right after the "data" key, so it must write exactly one JSON value. The body
// is built in full before the status goes out.
void WriteData(base::http::ResponseWriter& w, int status,
               const std::function<void(base::json::Writer&)>& data) {
  base::json::Writer out;
  out.BeginObject().Key("data");
  data(out);
  out.EndObject();
  base::http::WriteJsonBody(w, status, out.Drain());
}

// A nil UUID counts as no actor, so a handler answers 401 instead of running a route under an
// all-zero id.
std::optional<base::uuid::Uuid> Actor(const base::http::Request& req) {
  auto actor = platform::auth::ActorID(req.ctx);
  if (!actor || actor->IsNil()) return std::nullopt;
  return actor;
}

// Maps the errors of the two reply export routes. The typed error is tested first because it
// carries the problem list that goes into the details; what no branch recognises is logged and
// answered as a bare 500, so the error text stays out of the response.
void WriteReplyError(base::http::ResponseWriter& w, const base::Error& err) {
  if (const ReplyNotExportable* r = base::As<ReplyNotExportable>(err)) {
    return WriteRFQError(w, 422, "RFQ_REPLY_NOT_EXPORTABLE", &r->Problems);
  }
  if (base::Is(err, ErrNotRFQQuote)) return WriteRFQError(w, 422, "NOT_RFQ_QUOTE");
  if (base::Is(err, quoteaccess::ErrUnauthenticated)) {
    return WriteRFQError(w, 401, "UNAUTHENTICATED");
  }
  // A forbidden version gets the same 404 as a missing one, so the caller can't learn from the
  // answer that it exists.
  if (base::Is(err, quoteaccess::ErrNotFound) || base::Is(err, quoteaccess::ErrForbidden) ||
      base::Is(err, varnestras::history::kVersionNotFound)) {
    return WriteRFQError(w, 404, "NOT_FOUND");
  }
  base::http::LogServerError("rfq exchange", err);
  WriteRFQError(w, 500, "INTERNAL_ERROR");
}

// Takes the RFQ as the "file" part of a multipart form. An unreadable form, a missing part and an
// unreadable part share one 400 code; the file's content is judged only later, by Import, with 422
// or 409.
void Upload(Store& store, const base::uuid::Uuid& actor, base::http::ResponseWriter& w,
            base::http::Request& req) {
  base::http::MultipartOptions options;
  options.max_total_bytes = maxRFQFileBytes;
  options.max_part_bytes = maxRFQFileBytes;
  auto form = base::http::ReadMultipartForm(req, options);
  if (!form) return WriteRFQError(w, 400, "INVALID_REQUEST");
  const base::http::Part* file = form->Get("file");
  if (!file) return WriteRFQError(w, 400, "INVALID_REQUEST");
  auto content = file->ReadAll(maxRFQFileBytes);
  if (!content) return WriteRFQError(w, 400, "INVALID_REQUEST");
  // The form field wins over the query parameter whenever it is present. With "false" in the form
  // and senderConfirmed=true in the query, the upload stays unconfirmed.
  std::optional<std::string> confirmed;
  if (auto v = form->Value("senderConfirmed")) {
    confirmed = std::string(*v);
  } else {
    confirmed = base::http::QueryValue(req.raw_query, "senderConfirmed");
  }
  // Only the exact text "true" confirms the sender; "True", "1" or an absent value all pass false.
  auto result = store.Import(req.ctx, actor, *content, confirmed && *confirmed == "true");
  if (!result) {
    // Each expected import failure has its own code and is not logged. Any other error is logged
    // and hidden behind a 500.
    const base::Error& err = result.error();
    if (base::Is(err, ErrSenderNotConfirmed)) {
      return WriteRFQError(w, 422, "RFQ_SENDER_NOT_CONFIRMED");
    }
    if (base::Is(err, ErrInvalidRFQ)) return WriteRFQError(w, 422, "RFQ_INVALID");
    if (base::Is(err, ErrQuantityPrecision)) return WriteRFQError(w, 422, "RFQ_QUANTITY_PRECISION");
    if (base::Is(err, ErrRFQConflict)) return WriteRFQError(w, 409, "RFQ_CONFLICT");
    base::http::LogServerError("rfq exchange: import", err);
    return WriteRFQError(w, 500, "INTERNAL_ERROR");
  }
  // The status is 201 whatever Duplicate holds, so a client has to read the flag to learn that the
  // import was a repeat.
  WriteData(w, 201, [&](base::json::Writer& out) {
    out.BeginObject();
    out.Key("inquiryId").String(result->InquiryID.ToString());
    out.Key("rfqDocumentNo").String(result->RFQDocumentNo);
    out.Key("lineCount").Int(result->LineCount);
    out.Key("duplicate").Bool(result->Duplicate);
    out.EndObject();
  });
}

// Here the inquiry itself is the resource asked for, so ErrNotRFQQuote becomes a 404, while the
// reply routes answer the same error with 422.
void Facts(Store& store, base::http::ResponseWriter& w, base::http::Request& req) {
  auto inquiry = base::uuid::Parse(req.PathValue("inquiryId"));
  if (!inquiry) return WriteRFQError(w, 400, "INVALID_REQUEST");
  auto info = store.InquiryRFQ(req.ctx, *inquiry);
  if (!info) {
    if (base::Is(info.error(), ErrNotRFQQuote)) return WriteRFQError(w, 404, "NOT_FOUND");
    base::http::LogServerError("rfq exchange: inquiry rfq", info.error());
    return WriteRFQError(w, 500, "INTERNAL_ERROR");
  }
  WriteData(w, 200, [&](base::json::Writer& out) {
    out.BeginObject();
    out.Key("rfqDocumentNo").String(info->RFQDocumentNo);
    out.Key("buyerName").String(info->BuyerName);
    out.Key("projectName").String(info->ProjectName);
    out.Key("channel").String(info->Channel);
    out.Key("buyerVerified").Bool(info->BuyerVerified);
    out.Key("attachments").BeginArray();
    for (const std::string& a : info->Attachments) out.String(a);
    out.EndArray();
    out.EndObject();
  });
}

// Sends bytes as a file to save, not as a page to show: the attachment disposition asks for a
// download and nosniff keeps the browser from guessing another type. All headers must be set
// before WriteHeader, which sends them off.
void Download(base::http::ResponseWriter& w, std::string_view content_type, std::string_view name,
              std::string_view bytes) {
  w.header().Set("Content-Type", content_type);
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Content-Disposition", base::http::AttachmentDisposition(name));
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

void AttachmentRoute(Store& store, base::http::ResponseWriter& w, base::http::Request& req) {
  auto inquiry = base::uuid::Parse(req.PathValue("inquiryId"));
  const std::string_view text = req.PathValue("index");
  // from_chars stops at the first character that is no digit and accepts a minus sign, so the
  // whole text must be consumed and the range checked too. "12" gives 12; "12x" stops before the x
  // and is refused; "-1" parses but fails the range test; a number too large for 64 bits sets ec.
  std::int64_t index = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (!inquiry || text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      index < 0) {
    return WriteRFQError(w, 400, "INVALID_REQUEST");
  }
  auto found = store.InquiryAttachment(req.ctx, *inquiry, index);
  if (!found || !*found) return WriteRFQError(w, 404, "NOT_FOUND");
  // Every attachment goes out as plain binary, whatever its name suggests, so a browser is given
  // no type it could render.
  Download(w, "application/octet-stream", (*found)->Name, (*found)->Content);
}

// Serves both forms of the reply: with csv set, a direct file download; otherwise JSON with the
// document in base64 and the declined items beside it. The actor goes along to the store's export
// calls, whose errors share one mapping.
void ReplyRoute(Store& store, const base::uuid::Uuid& actor, bool csv,
                base::http::ResponseWriter& w, base::http::Request& req) {
  auto version = base::uuid::Parse(req.PathValue("versionId"));
  if (!version) return WriteRFQError(w, 400, "INVALID_REQUEST");
  if (csv) {
    auto file = store.ExportReplyCSV(req.ctx, actor, *version);
    if (!file) return WriteReplyError(w, file.error());
    return Download(w, "text/csv; charset=utf-8", file->FileName, file->Content);
  }
  auto reply = store.ExportReply(req.ctx, actor, *version);
  if (!reply) return WriteReplyError(w, reply.error());
  WriteData(w, 200, [&](base::json::Writer& out) {
    out.BeginObject();
    out.Key("fileName").String(reply->FileName);
    out.Key("contentBase64").String(reply->ContentBase64);
    // The array is written even when nothing was declined, so clients can read it without testing
    // for the key.
    out.Key("declinedItemNos").BeginArray();
    for (const std::string& n : reply->Declined) out.String(n);
    out.EndArray();
    out.EndObject();
  });
}

// ---- gateway ----

std::string upstreamErrorCode(std::string_view code) {
  // The prefix keeps upstream codes apart from local ones: "NOT_FOUND" becomes "B2B_NOT_FOUND",
  // while a code that already starts with "B2B_" passes unchanged and is not prefixed twice.
  if (code.starts_with("B2B_")) return std::string(code);
  return "B2B_" + std::string(code);
}

// Maps the errors of the gateway reply routes from the most specific to the least: the typed
// export error, the known sentinels, upstream client errors, then a general 503.
void WriteGatewayError(base::http::ResponseWriter& w, const base::Error& err) {
  if (const ReplyNotExportable* r = base::As<ReplyNotExportable>(err)) {
    return WriteRFQError(w, 422, "RFQ_REPLY_NOT_EXPORTABLE", &r->Problems);
  }
  namespace gw = platform::b2b::gateway;
  struct Mapping {
    const base::Error& sentinel;
    int status;
    std::string_view code;
  };
  // Read from top to bottom, and the first match wins. ErrForbidden shares the 404 of a missing
  // version so that its existence isn't revealed. The 409 rows cover requests that are well formed
  // but clash with the present state of the RFQ, the gateway or the peer.
  const Mapping kMappings[] = {
      {ErrNotRFQQuote, 422, "NOT_RFQ_QUOTE"},
      {quoteaccess::ErrNotFound, 404, "NOT_FOUND"},
      {quoteaccess::ErrForbidden, 404, "NOT_FOUND"},
      {varnestras::history::kVersionNotFound, 404, "NOT_FOUND"},
      {ErrNotGatewayRFQ, 409, "RFQ_NOT_FROM_GATEWAY"},
      {gw::ErrNotEnabled, 409, "B2B_GATEWAY_NOT_ENABLED"},
      {gw::ErrCompanyNotActive, 409, "B2B_GATEWAY_COMPANY_MODE_REQUIRED"},
      {gw::ErrPeerKeyChanged, 409, "B2B_PEER_KEY_CHANGED"},
      {gw::ErrPeerNotUsable, 409, "B2B_RECIPIENT_NOT_ENABLED"},
      {gw::ErrDocumentConflict, 409, "B2B_DOCUMENT_CONFLICT"},
  };
  for (const Mapping& m : kMappings) {
    if (base::Is(err, m.sentinel)) return WriteRFQError(w, m.status, m.code);
  }
  // Upstream 4xx answers keep their status and get a prefixed code: a 404 with "X" leaves here as
  // 404 "B2B_X". An upstream 500 fails the range test and falls through to the 503. This comes
  // after the table so that a sentinel match takes precedence.
  if (const gw::APIError* api = base::As<gw::APIError>(err);
      api && api->Status >= 400 && api->Status <= 499) {
    return WriteRFQError(w, api->Status, upstreamErrorCode(api->Code));
  }
  // The message goes to the log only; the client sees just the code.
  base::log::Info("rfq exchange: gateway: {}", err.Message());
  WriteRFQError(w, 503, "B2B_GATEWAY_UNAVAILABLE");
}

}  // namespace

// Exports the reply for a version, sends it to the installation the RFQ came from and records the
// first send. Each step returns early on failure, so the row is stamped only after the gateway
// accepted the document.
base::Result<platform::b2b::gateway::Delivery> Store::SendReply(const base::Context& ctx,
                                                                versionAccess& access,
                                                                Gateway& gateway,
                                                                const base::uuid::Uuid& actor,
                                                                const base::uuid::Uuid& version) {
  // The edit right is required, not just the view right that suffices for reading the state. It is
  // checked first, so a refused actor causes neither an export nor a send.
  if (base::Error err = access.RequireVersionEdit(ctx, actor, version)) return base::Fail(err);
  // An export error is handed on unchanged, so WriteGatewayError can still recognise
  // ReplyNotExportable and list its problems.
  auto reply = ExportReply(ctx, actor, version);
  if (!reply) return base::Fail(reply.error());
  // The export carries base64 for the JSON route; the gateway gets the decoded document bytes.
  auto bytes = base::encoding::Base64Decode(reply->ContentBase64);
  if (!bytes) return base::Fail(bytes.error());
  // Joins the reply to the import it answers, which holds the channel and the sender. A null
  // sender is read as an empty string, so the check below catches both cases.
  auto row = pool_.QueryRow(
      ctx,
      "SELECT r.reply_document_id::text, i.channel, coalesce(i.sender_installation_id, '') "
      "FROM rfq_exchange_replies r JOIN rfq_exchange_imports i ON i.id = "
      "r.rfq_exchange_import_id WHERE r.quote_version_id = $1",
      base::pg::Param::Uuid(version.ToString()));
  if (!row) return base::Fail(row.error());
  auto document_id = row->Get<std::string>(0);
  auto channel = row->Get<std::string>(1);
  auto recipient = row->Get<std::string>(2);
  if (!document_id || !channel || !recipient) return base::Fail(base::Error("read reply row"));
  // A reply can go back only where the RFQ came in through the gateway and named its sender
  // installation; otherwise there is no recipient, and the route answers 409.
  if (*channel != "GATEWAY" || recipient->empty()) return base::Fail(ErrNotGatewayRFQ);
  // Uses the id stored in the reply row, the same one ReplyGatewayState later asks about. A fresh
  // id here would break that link.
  auto delivery = gateway.Send(
      ctx, "varnestra", *document_id,
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), *recipient);
  if (!delivery) return base::Fail(delivery.error());
  // coalesce keeps the first send: if one actor sends at 10:00 and another at 11:00, time and
  // actor of the 10:00 send remain. If this update fails, the caller gets an error although the
  // gateway has already taken the document.
  auto marked = pool_.Exec(
      ctx,
      "UPDATE rfq_exchange_replies SET gateway_sent_at = coalesce(gateway_sent_at, $2), "
      "gateway_sent_by = coalesce(gateway_sent_by, $3) WHERE quote_version_id = $1",
      base::pg::Param::Uuid(version.ToString()),
      base::pg::Param::Timestamptz(clock_().UnixMicros()), base::pg::Param::Uuid(actor.ToString()));
  if (!marked) return base::Fail(marked.error());
  return delivery;
}

// Reports who the buyer is and how far the reply has got. It also works before any reply exists,
// so a client can show the recipient ahead of sending.
base::Result<ReplyGatewayStatus> Store::ReplyGatewayState(const base::Context& ctx,
                                                          versionAccess& access, Gateway& gateway,
                                                          const base::uuid::Uuid& actor,
                                                          const base::uuid::Uuid& version) {
  if (base::Error err = access.RequireVersionView(ctx, actor, version)) return base::Fail(err);
  // Walks from the version through its case to the RFQ import. The LEFT JOIN keeps versions that
  // have no reply yet, and the CASE gives the document id only once a send is stamped, so the last
  // column tells both whether to ask the gateway and about which document.
  auto rows = pool_.Query(
      ctx,
      "SELECT i.channel, i.buyer_name, coalesce(i.buyer_tax_id, ''), i.buyer_verified, "
      "CASE WHEN r.gateway_sent_at IS NOT NULL THEN r.reply_document_id::text END "
      "FROM quote_versions v JOIN quote_cases c ON c.id = v.quote_case_id "
      "JOIN rfq_exchange_imports i ON i.local_inquiry_todo_id = c.source_inquiry_todo_id "
      "LEFT JOIN rfq_exchange_replies r ON r.quote_version_id = v.id WHERE v.id = $1",
      base::pg::Param::Uuid(version.ToString()));
  if (!rows) return base::Fail(rows.error());
  // No row means that no such version is tied to an imported RFQ. The inner joins drop a version
  // whose inquiry came from elsewhere.
  if (rows->empty()) return base::Fail(ErrNotRFQQuote);
  const base::pg::Row& r = (*rows)[0];
  auto channel = r.Get<std::string>(0);
  auto name = r.Get<std::string>(1);
  auto tax = r.Get<std::string>(2);
  auto verified = r.Get<bool>(3);
  // Two levels: the outer result fails if the column can't be read, while an empty inner optional
  // is the normal "not sent yet".
  auto sent = r.Get<std::optional<std::string>>(4);
  if (!channel || !name || !tax || !verified || !sent) {
    return base::Fail(base::Error("read reply state"));
  }
  if (*channel != "GATEWAY") return base::Fail(ErrNotGatewayRFQ);
  ReplyGatewayStatus status{.BuyerName = *name, .BuyerTaxID = *tax, .BuyerVerified = *verified};
  // For an unsent reply the gateway isn't called, and State keeps its initial value.
  if (*sent) {
    auto state = gateway.DeliveryState(ctx, **sent);
    if (!state) {
      // A failed state lookup doesn't fail the request: the buyer details come from the database
      // and are still returned, with the state marked as unavailable.
      base::log::Info("rfq reply gateway state: {}", state.error().Message());
      status.State = "UNAVAILABLE";
    } else {
      status.State = *state;
    }
  }
  return status;
}

// Returns the quote access store's error untouched, so the mapping above can still match its
// sentinels.
base::Error QuoteAccessVersions::RequireVersionView(const base::Context& ctx,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& version) {
  return store_->RequireVersionView(ctx, actor, version);
}
base::Error QuoteAccessVersions::RequireVersionEdit(const base::Context& ctx,
                                                    const base::uuid::Uuid& actor,
                                                    const base::uuid::Uuid& version) {
  return store_->RequireVersionEdit(ctx, actor, version);
}

// This and the two methods below only pass the call to the client. Errors come back as they are,
// since WriteGatewayError needs their type and upstream status.
base::Result<std::string> ClientGateway::DeliveryState(const base::Context& ctx,
                                                       std::string_view document_id) {
  return client_->DeliveryState(ctx, document_id);
}
base::Result<platform::b2b::gateway::Delivery> ClientGateway::Send(const base::Context& ctx,
                                                                   std::string_view type,
                                                                   std::string_view id,
                                                                   std::string_view document,
                                                                   std::string_view recipient) {
  return client_->Send(ctx, type, id, document, recipient);
}
base::Result<platform::b2b::gateway::Status> ClientGateway::GetStatus(const base::Context& ctx) {
  return client_->GetStatus(ctx);
}

namespace {

// The loopback routes, each given the store and the acting user.
using Serve = void (*)(Store&, const base::uuid::Uuid&, base::http::ResponseWriter&,
                       base::http::Request&);

// Fits Facts to the Serve signature, so the route table can hold a single pointer type.
void InquiryFacts(Store& store, const base::uuid::Uuid&, base::http::ResponseWriter& w,
                  base::http::Request& req) {
  Facts(store, w, req);
}
void InquiryAttachment(Store& store, const base::uuid::Uuid&, base::http::ResponseWriter& w,
                       base::http::Request& req) {
  AttachmentRoute(store, w, req);
}
// Fixes the csv flag to false, which selects the JSON answer; its sibling below fixes it to true
// for the file download.
void ReplyDocument(Store& store, const base::uuid::Uuid& actor, base::http::ResponseWriter& w,
                   base::http::Request& req) {
  ReplyRoute(store, actor, false, w, req);
}
void ReplyCSV(Store& store, const base::uuid::Uuid& actor, base::http::ResponseWriter& w,
              base::http::Request& req) {
  ReplyRoute(store, actor, true, w, req);
}

// Both route tables take this as a template argument for requests they can't route, so these
// answers use the same error envelope as the others.
void WriteMethodNotAllowed(base::http::ResponseWriter& w) {
  WriteRFQError(w, 405, "METHOD_NOT_ALLOWED");
}

// HEAD, which the mux hands to the GET patterns, fits no route here.
constexpr auto kRFQRoutes = base::http::MakeRouteTable<Serve>(
    {
        {"POST /api/v1/rfq-exchange/imports", &Upload, maxRFQFileBytes},
        {"GET /api/v1/rfq-exchange/inquiries/{inquiryId}", &InquiryFacts},
        {"GET /api/v1/rfq-exchange/inquiries/{inquiryId}/attachments/{index}", &InquiryAttachment},
        {"POST /api/v1/quote-versions/{versionId}/rfq-reply", &ReplyDocument},
        {"POST /api/v1/quote-versions/{versionId}/rfq-reply.csv", &ReplyCSV},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>());

// What the gateway reply routes work with, as NewGatewayHandler received it.
struct GatewayReplies {
  std::shared_ptr<Store> store;
  std::shared_ptr<versionAccess> access;
  // Read by the handler before the route lookup; the route functions themselves don't use it.
  std::shared_ptr<quoteaccess::CurrentUserReader> users;
  std::shared_ptr<Gateway> gateway;
};

using GatewayServe = void (*)(const GatewayReplies&, const base::uuid::Uuid&,
                              base::http::ResponseWriter&, base::http::Request&);

// Concerns the gateway as a whole, so it needs neither a version nor the actor. Failures are
// logged and answered with 500 here, without passing through WriteGatewayError.
void GatewayStatus(const GatewayReplies& g, const base::uuid::Uuid&, base::http::ResponseWriter& w,
                   base::http::Request& req) {
  auto status = g.gateway->GetStatus(req.ctx);
  if (!status) {
    base::log::Info("rfq exchange: gateway status: {}", status.error().Message());
    return WriteRFQError(w, 500, "INTERNAL_ERROR");
  }
  WriteData(w, 200, [&](base::json::Writer& out) {
    out.BeginObject();
    out.Key("stage").String(status->Stage);
    out.Key("taxId").String(status->TaxID);
    out.Key("stopReason").String(status->StopReason);
    out.EndObject();
  });
}

void GatewayReplyState(const GatewayReplies& g, const base::uuid::Uuid& actor,
                       base::http::ResponseWriter& w, base::http::Request& req) {
  auto version = base::uuid::Parse(req.PathValue("versionId"));
  if (!version) return WriteRFQError(w, 400, "INVALID_REQUEST");
  auto state = g.store->ReplyGatewayState(req.ctx, *g.access, *g.gateway, actor, *version);
  if (!state) return WriteGatewayError(w, state.error());
  WriteData(w, 200, [&](base::json::Writer& out) {
    out.BeginObject();
    // Holds the gateway's own word for a sent reply, "UNAVAILABLE" if the gateway couldn't be
    // asked, or the initial value if nothing was sent.
    out.Key("state").String(state->State);
    out.Key("buyerName").String(state->BuyerName);
    out.Key("buyerTaxId").String(state->BuyerTaxID);
    out.Key("buyerVerified").Bool(state->BuyerVerified);
    out.EndObject();
  });
}

// Reads nothing from the request but the version in the path: the document comes from the export
// and the recipient from the stored import, so a caller can't redirect a reply.
void GatewaySendReply(const GatewayReplies& g, const base::uuid::Uuid& actor,
                      base::http::ResponseWriter& w, base::http::Request& req) {
  auto version = base::uuid::Parse(req.PathValue("versionId"));
  if (!version) return WriteRFQError(w, 400, "INVALID_REQUEST");
  auto delivery = g.store->SendReply(req.ctx, *g.access, *g.gateway, actor, *version);
  if (!delivery) return WriteGatewayError(w, delivery.error());
  WriteData(w, 200, [&](base::json::Writer& out) {
    out.BeginObject();
    out.Key("deliveryId").String(delivery->DeliveryID);
    out.Key("state").String(delivery->State);
    out.Key("recipientRekeyed").Bool(delivery->RecipientRekeyed);
    out.EndObject();
  });
}

// The mux serves HEAD through the GET patterns; they answer it as GET does.
constexpr auto kGatewayTable = base::http::MakeRouteTable<GatewayServe>(
    {
        {"GET /api/v1/b2b-gateway", &GatewayStatus},
        {"POST /api/v1/quote-versions/{versionId}/rfq-reply/gateway", &GatewaySendReply},
        {"GET /api/v1/quote-versions/{versionId}/rfq-reply/gateway", &GatewayReplyState},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>(true));

}  // namespace

// Taken from the same table the handler dispatches on, so a route added there is also listed here
// and the two can't drift apart.
const std::span<const std::string_view> kRoutes = kRFQRoutes.Patterns();
// The import route is the one entry that gives a body limit in its table row.
const std::span<const base::http::RouteBodyLimit> kBodyLimits = kRFQRoutes.BodyLimits();
const std::span<const std::string_view> kGatewayRoutes = kGatewayTable.Patterns();

base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  return [store](base::http::ResponseWriter& w, base::http::Request& req) {
    // Set before any check, so error answers and file downloads carry it too.
    w.header().Set("Cache-Control", "no-store");
    // The actor is resolved before the lookup, so a request without one gets 401 even for a path
    // or method that has no route.
    auto actor = Actor(req);
    if (!actor) return WriteRFQError(w, 401, "UNAUTHENTICATED");
    // A null result needs no answer here: Find receives the writer, and the table was built with
    // its own reply for unrouted requests.
    if (const Serve* serve = kRFQRoutes.Find(w, req)) (*serve)(*store, *actor, w, req);
  };
}

base::http::Handler NewGatewayHandler(std::shared_ptr<Store> store,
                                      std::shared_ptr<versionAccess> access,
                                      std::shared_ptr<quoteaccess::CurrentUserReader> users,
                                      std::shared_ptr<Gateway> gateway) {
  // Bundles the four dependencies into one shared constant object, so copies of the handler share
  // it and it lives as long as any of them.
  auto g = std::make_shared<const GatewayReplies>(
      GatewayReplies{std::move(store), std::move(access), std::move(users), std::move(gateway)});
  return [g](base::http::ResponseWriter& w, base::http::Request& req) {
    w.header().Set("Cache-Control", "no-store");
    auto actor = Actor(req);
    if (!actor) return WriteRFQError(w, 401, "UNAUTHENTICATED");
    auto user = g->users->CurrentUserOf(req.ctx, *actor);
    if (!user) return WriteRFQError(w, 401, "UNAUTHENTICATED");
    // Both conditions apply to every gateway route, the status route included. A system
    // administrator is refused even when the company stage is "ACTIVE", and since this runs before
    // the lookup, a wrong method from such a user gets 403, not 405.
    if (user->is_system_administrator || user->company_access_stage != "ACTIVE") {
      return WriteRFQError(w, 403, "B2B_GATEWAY_COMPANY_MODE_REQUIRED");
    }
    if (const GatewayServe* serve = kGatewayTable.Find(w, req)) (*serve)(*g, *actor, w, req);
  };
}

}  // namespace rfqexchange
