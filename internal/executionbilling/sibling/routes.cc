// The signed-file routes of a case: a sibling document uploaded as a transfer (answered with its
// receipt) or only imported.
#include <string>
#include <utility>

#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/json/reader.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/ledger/tree.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "platform/localtransfer/receipt/receipt.h"

namespace executionbilling::sibling {

namespace tree = ledger::tree;
using base::json::Value;
using ledger::ErrInvalid;

namespace {

// The header members the routes read before the verifier reads the whole header.
base::Result<Value> HeaderObject(const verification::Envelope& envelope) {
  // The limit is the header's own length, so a header that decoded is not turned away for its size
  // here. Members are looked up by name afterwards, hence the demand for an object.
  base::Result<Value> h = base::json::Parse(envelope.Header, {.max_bytes = envelope.Header.size()});
  if (!h || !h->is_object()) return base::Fail(ErrInvalid);
  return h;
}

base::Result<std::string> ReadSignedFile(base::http::Request& req) {
  // A body over the limit and a broken read both end as ErrInvalid.
  base::Result<std::string> body = req.ReadBody(kMaxSignedFileBytes);
  if (!body) return base::Fail(ErrInvalid);
  return body;
}

void WriteSignedJson(base::http::ResponseWriter& w, int status, const std::string& body) {
  // Headers must be set before WriteHeader sends the status.
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(body);
}

}  // namespace

// Gives an uploaded file the shape of a transfer that arrived by carrier, so both entrances can
// share one intake. The header values read here are not yet verified; receiveNativeTransferInScope
// compares them with the signed header later.
base::Result<PortableTransfer> portableSignedTransfer(std::string_view document) {
  base::Result<verification::Envelope> envelope =
      platform::localtransfer::receipt::DecodeDocument(document);
  if (!envelope) return base::Fail(ErrInvalid);
  base::Result<Value> h = HeaderObject(*envelope);
  if (!h) return base::Fail(h.error());
  const std::string_view transfer_id = tree::Text(*h, "transferId");
  const std::string_view payload_type = tree::Text(*h, "payloadType");
  // Must come before the parse below, whose result is used without a check.
  if (!exchange::canonicalReferenceID(transfer_id) ||
      (payload_type != kFieldReports && payload_type != kDailyJournal)) {
    return base::Fail(ErrInvalid);
  }
  PortableTransfer out;
  out.payload_type = std::string(payload_type);
  const base::uuid::Uuid id = *base::uuid::Parse(transfer_id);
  std::copy(id.bytes().begin(), id.bytes().end(), out.transfer.Transfer.ID.begin());
  out.transfer.Transfer.Payload = std::string(document);
  // Taken over the whole document, not just its payload, because TransportID compares it with the
  // digest of the same bytes.
  const base::crypto::Sha256Digest digest = base::crypto::Sha256(document);
  std::copy(digest.begin(), digest.end(), out.transfer.SHA256.begin());
  return out;
}

void serveSignedTransfer(Store& store, base::http::ResponseWriter& w, base::http::Request& req,
                         const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  base::Result<std::string> body = ReadSignedFile(req);
  if (!body) {
    Reply(w, {}, body.error());
    return;
  }
  base::Result<PortableTransfer> portable = portableSignedTransfer(*body);
  body->clear();
  if (!portable) {
    Reply(w, {}, portable.error());
    return;
  }
  // No listener scope and a given actor select the upload side of the intake, where the case in
  // the URL must match the signed one.
  base::Result<Exchange::Accepted> done = Exchange(store).receiveNativeTransferInScope(
      req.ctx, portable->transfer, std::nullopt, actor, case_id, portable->payload_type);
  if (!done) {
    // The transfer may already be committed, so an ordinary refusal would mislead the sender.
    // Sending the same document again is answered as a repeat, with a receipt for the first
    // acceptance.
    if (base::Is(done.error(), errSignedTransferMayHaveSaved)) {
      WriteSignedJson(w, 503,
                      "{\"error\":{\"code\":\"SIGNED_TRANSFER_RECEIPT_UNAVAILABLE\","
                      "\"mayHaveSaved\":true,\"retrySameDocument\":true}}\n");
      return;
    }
    Reply(w, {}, done.error());
    return;
  }
  // The view text sits inside {"data": …}\n; it is taken from there rather than built twice.
  const std::string view = ViewBody(done->c, actor);
  constexpr std::string_view kOpen = "{\"data\":";
  std::string out = "{\"data\":{\"case\":";
  // Cuts the 8 characters of kOpen from the front and the closing brace and newline from the end.
  // For {"data":{"id":1}} plus newline, 18 characters, that leaves the 8 characters {"id":1}. A
  // change to the framing in ViewBody must be matched here.
  out.append(view, kOpen.size(), view.size() - kOpen.size() - 2);
  out += ",\"receiptBase64\":\"";
  // The base64 alphabet needs no JSON escaping, so the text can go straight between the quotes.
  base::encoding::AppendBase64Encode(out, base::encoding::ByteView(done->receipt));
  out += "\"}}\n";
  WriteSignedJson(w, 200, out);
}

// Hands the envelope straight to the intake for its payload type and answers with the case view.
// Unlike the transfer route it builds no transport id and returns no receipt.
void serveSignedImport(Store& store, base::http::ResponseWriter& w, base::http::Request& req,
                       const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  base::Result<std::string> body = ReadSignedFile(req);
  if (!body) {
    Reply(w, {}, body.error());
    return;
  }
  base::Result<verification::Envelope> envelope =
      platform::localtransfer::receipt::DecodeDocument(*body);
  body->clear();
  if (!envelope) {
    Reply(w, {}, ErrInvalid);
    return;
  }
  base::Result<Value> h = HeaderObject(*envelope);
  if (!h) {
    Reply(w, {}, h.error());
    return;
  }
  const std::string_view payload_type = tree::Text(*h, "payloadType");
  const Exchange x(store);
  // A payload type other than the two known ones is ErrInvalid and reaches neither intake.
  base::Result<Value> c =
      payload_type == kDailyJournal   ? x.ReceiveTuvoJournal(req.ctx, actor, case_id, *envelope)
      : payload_type == kFieldReports ? x.ReceiveTuvoReports(req.ctx, actor, case_id, *envelope)
                                      : base::Result<Value>(base::Fail(ErrInvalid));
  if (!c) {
    Reply(w, {}, c.error());
    return;
  }
  WriteSignedJson(w, 200, ViewBody(*c, actor));
}

}  // namespace executionbilling::sibling
