/*
 * Speaks JSON over HTTPS to the LINE sync gateway: it fetches pages of RFQs and reports
 * acknowledgements, quote results and answers back. Client::New checks the base URL, installation
 * id and credential and fixes the transport limits that every later call runs under. Each call
 * checks its arguments before anything is sent, goes through Do for the exchange, decodes the
 * "data" envelope strictly, and then checks the decoded values. The three reporting calls also
 * require the gateway to repeat what was sent, so a success status alone is not taken as success.
 * Bad arguments, no usable exchange, an unacceptable answer and a refusal by the gateway come back
 * as four distinct errors.
 */
#include "internal/lineinquirysync/gateway_client.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "base/encoding/percent.h"
#include "base/http/media_type.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"
#include "internal/lineinquirysync/credential.h"
#include "internal/lineinquirysync/forbidden_content.h"

namespace lineinquirysync {
namespace {

constexpr std::string_view kRFQsPath = "/api/line-sync/v1/rfqs";
// An upper bound as well as the default: New keeps a caller's 3 s, but turns 0, a negative value
// or 30 s into 10 s.
constexpr std::chrono::milliseconds kExchangeLimit{10'000};
// 4 << 20 is 4,194,304 bytes. The same cap is given to the HTTP client and to both envelope
// decoders, so a change here moves them together.
constexpr size_t kMaxAnswerBytes = 4 << 20;
constexpr size_t kMaxRequestBytes = 4096;
constexpr int kDefaultLimit = 20;
constexpr int kMaxLimit = 50;
constexpr size_t kMaxCursorBytes = 4096;
constexpr size_t kMaxMessageTextBytes = 65'536;
// Counted in code points, not bytes: 500 characters of three bytes each make 1,500 bytes and still
// pass.
constexpr size_t kMaxAnswerRunes = 500;
constexpr std::array<std::string_view, 4> kNotificationIntents = {"NONE", "MANUAL", "EMAIL",
                                                                  "LINE_PUSH"};

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The range '!' to '~' leaves out the space as well as controls and non-ASCII bytes, so an
// accepted value can stand in a header as it is. Empty text fails, which also makes an unset code
// or key invalid.
bool PrintableAscii(std::string_view text, size_t max_chars) {
  if (text.empty() || text.size() > max_chars) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '!' && c <= '~'; });
}

// No byte below 0x20 other than a line feed (when allowed) and no DEL; the bytes of longer UTF-8
// sequences are all above 0x7F, so a byte test is a character test.
bool NoControls(std::string_view text, bool line_feed) {
  return std::none_of(text.begin(), text.end(), [line_feed](char ch) {
    // Where char is signed, a UTF-8 byte such as 0xE3 is negative and would count as below 0x20.
    // The cast keeps non-ASCII text from being refused as control characters.
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && !(line_feed && c == '\n')) || c == 0x7F;
  });
}

bool Trimmed(std::string_view text) { return base::unicode::TrimSpace(text).size() == text.size(); }

// A cursor is otherwise opaque: no alphabet is imposed and outer blanks are allowed, since List
// percent-encodes it. The same test covers the cursor a caller passes in and the one the gateway
// returns, so a returned cursor can be passed back.
bool validCursor(std::string_view text) {
  return !text.empty() && text.size() <= kMaxCursorBytes && NoControls(text, false);
}

bool validGatewayCode(std::string_view text) { return PrintableAscii(text, 128); }

// Lower-case digits fail. Hashes are compared as plain strings, so one spelling per hash is what
// makes that comparison sound.
bool validContentHash(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), IsUpperHex);
}

// Empty text passes here; whether a text must exist at all is decided by the message kind in
// ValidMessage.
bool validMessageText(std::string_view text) {
  return text.size() <= kMaxMessageTextBytes && NoControls(text, true);
}

bool validIntent(std::string_view intent) {
  return std::find(kNotificationIntents.begin(), kNotificationIntents.end(), intent) !=
         kNotificationIntents.end();
}

// For JSON text that was written from a parsed value, the first character already tells an array
// from an object, so no second parse is needed. Empty or blank text matches nothing.
bool FirstNonBlankIs(std::string_view json, char c) {
  const size_t at = json.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && json[at] == c;
}

// The kind decides whether text may exist: TEXT must carry one, even if empty, and FILE must carry
// none. Another kind fails, and with it the whole RFQ.
bool ValidMessage(const Message& m) {
  if (!validUUID(m.ID) || m.ReceivedAt == kZeroTime) return false;
  if (m.Kind == "TEXT") return m.Text.has_value() && validMessageText(*m.Text);
  return m.Kind == "FILE" && !m.Text.has_value();
}

// The download URL is not taken on the gateway's word: it must equal the path built from the two
// ids. With valid ids that path has 22 + 1 + 36 + 13 + 36 = 108 characters. ValidRFQ checks the
// RFQ's own id before it calls this.
bool ValidAttachment(const RFQ& rfq, const Attachment& a) {
  const std::string url = std::string(kRFQsPath) + "/" + rfq.ID + "/attachments/" + a.ID;
  return validUUID(a.ID) && validMetadata(a.FileName, 256) && validMetadata(a.MediaType, 128) &&
         validMediaType(a.MediaType) && a.ContentLength >= 0 && validContentHash(a.ContentHash) &&
         a.DownloadURL == url && url.size() <= 512;
}

// --- Decoding -----------------------------------------------------------------------------------

using base::json::ObjectDecoder;
using base::json::Value;

base::Error Bad(std::string what) { return base::Error("json: " + std::move(what)); }

// Whether an object names a member, matched as the decoder matches (exactly or ignoring case),
// so that members whose null is allowed can still be required.
bool HasMember(const Value& v, std::string_view name) {
  // A value that is not an object has no members; reporting the wrong type is left to the
  // ObjectDecoder run on the same value.
  if (!v.is_object()) return false;
  const std::string folded = base::json::FoldName(name);
  for (const auto& m : v.members()) {
    if (m.key.view() == name || base::json::FoldName(m.key.view()) == folded) return true;
  }
  return false;
}

// Writes out only after a successful parse, so on failure the caller's time keeps its earlier
// value.
base::Error DecodeTime(const Value& v, const std::string& path, base::Time& out) {
  std::string text;
  if (base::Error err = base::json::DecodeInto(v, path, text)) return err;
  auto t = base::timeutil::ParseRfc3339(text);
  if (!t) return Bad("invalid time at " + path);
  out = *t;
  return {};
}

// Checks shape only. Text is optional here because the rule for it depends on the kind, which
// ValidMessage applies once all members are read.
base::Error DecodeMessage(const Value& v, const std::string& path, Message& out) {
  ObjectDecoder d(v, path);
  d.Required("id", out.ID);
  d.Required("kind", out.Kind);
  d.Optional("text", out.Text);
  d.RequiredWith("receivedAt", [&out](const Value& m, const std::string& p) {
    return DecodeTime(m, p, out.ReceivedAt);
  });
  return d.Finish();
}

base::Error DecodeAttachment(const Value& v, const std::string& path, Attachment& out) {
  ObjectDecoder d(v, path);
  d.Required("id", out.ID);
  d.Required("fileName", out.FileName);
  d.Required("mediaType", out.MediaType);
  d.Required("contentLength", out.ContentLength);
  d.Required("contentHash", out.ContentHash);
  d.Required("downloadUrl", out.DownloadURL);
  return d.Finish();
}

// Turns one element of "rfqs" into an RFQ without judging its values; List runs ValidRFQ
// afterwards. The two free-form members are kept as JSON text, written anew from the parsed value,
// so their spacing need not match what was received.
base::Error DecodeRFQ(const Value& v, const std::string& path, RFQ& out) {
  ObjectDecoder d(v, path);
  d.Required("id", out.ID);
  d.Required("source", out.Source);
  d.Required("sourceHash", out.SourceHash);
  d.Required("lineAccountBindingId", out.LineAccountBindingID);
  d.Required("customerRef", out.CustomerRef);
  d.Required("answerSupported", out.AnswerSupported);
  d.Required("state", out.State);
  d.Required<Message>("messages", out.Messages, DecodeMessage);
  d.Optional<Attachment>("attachments", out.Attachments, DecodeAttachment);
  d.RequiredWith("referenceItemsSnapshot", [&out](const Value& m, const std::string&) {
    out.ReferenceItemsSnapshot = base::json::Write(m);
    return base::Error();
  });
  // Required as a member, but null is its ordinary value.
  out.AIProposal = HasMember(v, "aiProposal") ? "null" : "";
  // Together with the preset above this keeps three cases apart: a missing member leaves the empty
  // string, null leaves "null", and an object leaves its JSON. ValidRFQ refuses the empty string,
  // which is how a missing member becomes an error.
  d.OptionalWith("aiProposal", [&out](const Value& m, const std::string&) {
    out.AIProposal = base::json::Write(m);
    return base::Error();
  });
  d.RequiredWith("createdAt", [&out](const Value& m, const std::string& p) {
    return DecodeTime(m, p, out.CreatedAt);
  });
  d.RequiredWith("updatedAt", [&out](const Value& m, const std::string& p) {
    return DecodeTime(m, p, out.UpdatedAt);
  });
  return d.Finish();
}

// The one member "data" of a success envelope, handed to fn.
base::Error DecodeData(std::string_view body, const std::function<base::Error(const Value&)>& fn) {
  base::json::ReadOptions options;
  options.max_bytes = kMaxAnswerBytes;
  return base::json::DecodeStrict(body, options, [&fn](const Value& doc) -> base::Error {
    // The size test must come before members()[0], which an empty object does not have. A second
    // member beside "data" fails the whole answer, and the name is compared exactly here, unlike
    // in HasMember.
    if (!doc.is_object() || doc.members().size() != 1 || doc.members()[0].key.view() != "data") {
      return Bad("expected the data envelope");
    }
    return fn(doc.members()[0].value);
  });
}

// The refusal envelope {"error":{"code":…}} exactly.
std::optional<std::string> RefusalCode(std::string_view body) {
  std::string code;
  base::Error err = base::json::DecodeStrict(body, kMaxAnswerBytes, [&code](const Value& doc) {
    if (!doc.is_object() || doc.members().size() != 1 || doc.members()[0].key.view() != "error") {
      return Bad("expected the error envelope");
    }
    const Value& e = doc.members()[0].value;
    if (!e.is_object() || e.members().size() != 1 || e.members()[0].key.view() != "code" ||
        !e.members()[0].value.is_string()) {
      return Bad("expected the error code");
    }
    code = std::string(e.members()[0].value.string_value());
    return base::Error();
  });
  // The code may have been set before the decoder failed, so both conditions are needed. An empty
  // string or a code with spaces counts as no refusal code.
  if (err || !validGatewayCode(code)) return std::nullopt;
  return code;
}

// Expected values come first, received ones second; all six are string views, so a mix-up would
// still compile. An otherwise well-formed answer about another RFQ, another source hash or another
// local inquiry fails here.
bool EchoMatches(std::string_view rfq_id, std::string_view source_hash,
                 std::string_view local_inquiry_id, std::string_view got_rfq,
                 std::string_view got_hash, std::string_view got_inquiry) {
  return validUUID(got_rfq) && got_rfq == rfq_id && validSourceHash(got_hash) &&
         got_hash == source_hash && validMetadata(got_inquiry, 128) &&
         got_inquiry == local_inquiry_id;
}

// The callback adds the members between the braces, in the order in which it writes them.
std::string BodyOf(const std::function<void(base::json::Writer&)>& members) {
  base::json::Writer w;
  w.BeginObject();
  members(w);
  w.EndObject();
  return w.Drain();
}

}  // namespace

base::Error NewGatewayError(GatewayError g) {
  // The text must be built before g is moved into the detail, or the code would be read from a
  // moved-from object.
  std::string message = "line sync gateway error: " + g.Code;
  return base::WithDetail(std::move(message), std::move(g));
}

const GatewayError* AsGatewayError(const base::Error& err) { return base::As<GatewayError>(err); }

// Parsing alone is not enough: the text must also equal what ToString gives back, so each id has
// one accepted spelling and ids can be compared as strings. The nil UUID is refused.
bool validUUID(std::string_view text) {
  if (text.size() != 36) return false;
  auto id = base::uuid::Parse(text);
  return id && !id->IsNil() && id->ToString() == text;
}

// The prefix has 7 characters, so the whole text is exactly 71 long. The size test comes first and
// guarantees 64 characters for the hash check.
bool validSourceHash(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  return text.size() == kPrefix.size() + 64 && text.starts_with(kPrefix) &&
         validContentHash(text.substr(kPrefix.size()));
}

bool validMetadata(std::string_view text, size_t max_bytes) {
  return !text.empty() && text.size() <= max_bytes && Trimmed(text) && NoControls(text, false);
}

bool validIdempotencyKey(std::string_view text) { return PrintableAscii(text, 128); }

bool validAnswerMessage(std::string_view text) {
  // Validity is tested before the runes are counted, as a count of code points means little for
  // broken UTF-8. Line feeds may stand inside the message, but Trimmed refuses them at either end.
  if (text.empty() || !base::unicode::ValidUtf8(text)) return false;
  const size_t runes = base::unicode::RuneCount(text);
  return runes <= kMaxAnswerRunes && Trimmed(text) && NoControls(text, true);
}

bool validMediaType(std::string_view text) {
  auto parsed = base::http::ParseMediaType(text);
  if (!parsed) return false;
  const size_t slash = parsed->type.find('/');
  // Both sides of the slash must be non-empty: "a/b" has its slash at 1 and 2 < 3 holds, while
  // "a/" fails on 2 < 2 and "/b" on the slash at 0.
  return slash != std::string::npos && slash > 0 && slash + 1 < parsed->type.size();
}

// At least one message is required, while attachments may be empty. The cheap field checks run
// first, and the id among them must hold before ValidAttachment builds paths from it.
bool ValidRFQ(const RFQ& rfq) {
  if (!validUUID(rfq.ID) || rfq.Source != "LINE" || !validSourceHash(rfq.SourceHash) ||
      !validUUID(rfq.LineAccountBindingID) || !validMetadata(rfq.CustomerRef, 256) ||
      rfq.State != "READY" || rfq.Messages.empty() || rfq.CreatedAt == kZeroTime ||
      rfq.UpdatedAt == kZeroTime || !FirstNonBlankIs(rfq.ReferenceItemsSnapshot, '[') ||
      !(rfq.AIProposal == "null" || FirstNonBlankIs(rfq.AIProposal, '{'))) {
    return false;
  }
  return std::all_of(rfq.Messages.begin(), rfq.Messages.end(), ValidMessage) &&
         std::all_of(rfq.Attachments.begin(), rfq.Attachments.end(),
                     [&rfq](const Attachment& a) { return ValidAttachment(rfq, a); });
}

// --- The client ---------------------------------------------------------------------------------

Client::Client(std::string base, std::string installation_id, std::string credential,
               base::http::ClientOptions options)
    : base_(std::move(base)),
      installation_id_(std::move(installation_id)),
      credential_(std::move(credential)),
      http_(std::move(options)) {}

Client::~Client() { std::fill(credential_.begin(), credential_.end(), '\0'); }

base::Result<std::shared_ptr<Client>> Client::New(
    std::string_view base_url, std::string_view installation_id, std::string_view credential,
    std::optional<base::http::ClientOptions> options) {
  auto url = base::http::ParseURL(base_url);
  if (!url || url->scheme != "https" || url->host.empty() || url->has_user ||
      !url->raw_query.empty() || url->force_query || url->has_fragment || !url->opaque.empty()) {
    return base::Fail(ErrInvalidRequest);
  }
  // The two checks read in opposite senses: validUUID returns true for a good id, while
  // validateCredential returns an error, which is true for a bad credential.
  if (!validUUID(installation_id) || validateCredential(credential)) {
    return base::Fail(ErrInvalidRequest);
  }
  base::http::ClientOptions o = options ? std::move(*options) : base::http::ClientOptions{};
  // One bound for the whole exchange, never longer than ours; a longer answer is read one byte
  // past the cap so that it shows as too large rather than as cut short.
  if (o.timeout <= std::chrono::milliseconds::zero() || o.timeout > kExchangeLimit) {
    o.timeout = kExchangeLimit;
  }
  // With redirects off, a 3xx answer reaches Do as an ordinary status and is handled as a refusal.
  // Following it could repeat the request, credential included, at an address that New has not
  // checked.
  o.follow_redirects = false;
  o.check_redirect = nullptr;
  o.max_response_bytes = kMaxAnswerBytes;
  // The path as sent keeps its escapes; trailing slashes go so that the operation's path joins.
  std::string path(base_url.substr(0, base_url.find_first_of("?#")));
  const size_t authority = path.find("//");
  // Skipping the "//" finds the first slash after the host. For host h with path /base/, "//" is
  // at 6, the search starts at 8 and finds 9, and rest shrinks from "/base/" to "/base". Without a
  // path, rest is empty.
  const size_t path_start = path.find('/', authority == std::string::npos ? 0 : authority + 2);
  std::string origin = "https://" + url->host;
  std::string rest = path_start == std::string::npos ? "" : path.substr(path_start);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  return std::shared_ptr<Client>(new Client(origin + rest, std::string(installation_id),
                                            std::string(credential), std::move(o)));
}

// One exchange, with no retry. A null body sends neither body nor Content-Type, and an empty key
// sends no Idempotency-Key, which is how List calls it. The returned text is still undecoded JSON.
base::Result<std::string> Client::Do(const base::Context& ctx, std::string_view method,
                                     const std::string& path_and_query, const std::string* body,
                                     std::string_view idempotency_key) const {
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_ + path_and_query;
  req.header.Set("Authorization", "Bearer " + credential_);
  if (body != nullptr) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  if (!idempotency_key.empty()) req.header.Set("Idempotency-Key", idempotency_key);
  auto resp = http_.Do(ctx, req);
  if (!resp) {
    // An answer over the cap did arrive, so it counts as malformed; other transport failures, a
    // timeout among them, are reported as unavailable.
    if (base::Is(resp.error(), base::http::kResponseTooLarge))
      return base::Fail(ErrMalformedResponse);
    return base::Fail(ErrUnavailable);
  }
  if (resp->status >= 200 && resp->status <= 299) {
    auto media = base::http::ParseMediaType(resp->header.Get("Content-Type"));
    // Compares the parsed type, so a charset parameter does no harm.
    if (!media || media->type != "application/json") return base::Fail(ErrMalformedResponse);
    return std::move(resp->body);
  }
  std::optional<std::string> code = RefusalCode(resp->body);
  // A failure status is a gateway refusal only if its body is the exact error envelope. A 502 with
  // an HTML page therefore ends as ErrMalformedResponse, not as a GatewayError with status 502.
  if (!code) return base::Fail(ErrMalformedResponse);
  return base::Fail(NewGatewayError({.Status = resp->status, .Code = *std::move(code)}));
}

base::Result<Page> Client::List(const base::Context& ctx, std::optional<std::string> cursor,
                                int limit) const {
  // Zero asks for the default of 20; negative values and anything above 50 are refused rather than
  // clamped. No cursor means no cursor parameter, but a present, empty cursor is an error.
  if (limit == 0) limit = kDefaultLimit;
  if (limit < 1 || limit > kMaxLimit || (cursor && !validCursor(*cursor))) {
    return base::Fail(ErrInvalidRequest);
  }
  std::string query = std::string(kRFQsPath) +
                      "?installationId=" + base::encoding::PercentEncode(installation_id_) +
                      "&limit=" + std::to_string(limit);
  // Encoding keeps characters such as & or + in the cursor from changing the query.
  if (cursor) query += "&cursor=" + base::encoding::PercentEncode(*cursor);
  auto body = Do(ctx, "GET", query, nullptr, {});
  if (!body) return base::Fail(body.error());
  Page page;
  base::Error err = DecodeData(*body, [&page](const Value& data) {
    ObjectDecoder d(data, "/data");
    d.Required<RFQ>("rfqs", page.RFQs, DecodeRFQ);
    d.Optional("nextCursor", page.NextCursor);
    return d.Finish();
  });
  // The page is taken whole or not at all: one invalid RFQ, or more RFQs than the limit asked for,
  // fails the call and nothing of the page is returned.
  if (err || page.RFQs.size() > static_cast<size_t>(limit) ||
      (page.NextCursor && !validCursor(*page.NextCursor)) ||
      !std::all_of(page.RFQs.begin(), page.RFQs.end(), ValidRFQ)) {
    return base::Fail(ErrMalformedResponse);
  }
  return page;
}

base::Result<AckResponse> Client::Ack(const base::Context& ctx, std::string_view rfq_id,
                                      const AckRequest& req,
                                      std::string_view idempotency_key) const {
  // The id goes into the path below without escaping, which holds because validUUID admits just
  // the canonical form of hex digits and hyphens.
  if (!validUUID(rfq_id) || !validSourceHash(req.SourceHash) ||
      !validMetadata(req.LocalInquiryID, 128) || !validIdempotencyKey(idempotency_key)) {
    return base::Fail(ErrInvalidRequest);
  }
  const std::string body = BodyOf([&](base::json::Writer& w) {
    w.Key("installationId").String(installation_id_);
    w.Key("sourceHash").String(req.SourceHash);
    w.Key("localInquiryId").String(req.LocalInquiryID);
  });
  // Measured on the finished body, since member names and JSON escapes add to the lengths checked
  // above.
  if (body.size() > kMaxRequestBytes) return base::Fail(ErrInvalidRequest);
  auto answer = Do(ctx, "POST", std::string(kRFQsPath) + "/" + std::string(rfq_id) + "/ack", &body,
                   idempotency_key);
  if (!answer) return base::Fail(answer.error());
  AckResponse out;
  base::Error err = DecodeData(*answer, [&out](const Value& data) {
    ObjectDecoder d(data, "/data");
    d.Required("rfqId", out.RFQID);
    d.Required("sourceHash", out.SourceHash);
    d.Required("localInquiryId", out.LocalInquiryID);
    d.RequiredWith("syncedAt", [&out](const Value& m, const std::string& p) {
      return DecodeTime(m, p, out.SyncedAt);
    });
    return d.Finish();
  });
  if (err || out.SyncedAt == kZeroTime ||
      !EchoMatches(rfq_id, req.SourceHash, req.LocalInquiryID, out.RFQID, out.SourceHash,
                   out.LocalInquiryID)) {
    return base::Fail(ErrMalformedResponse);
  }
  return out;
}

// The key comes before the request here and in ReportAnswer, but after it in Ack. Revisions start
// at 1, and QUOTE_READY is the one state that can be reported.
base::Result<ResultResponse> Client::ReportResult(const base::Context& ctx, std::string_view rfq_id,
                                                  std::string_view idempotency_key,
                                                  const ResultRequest& req) const {
  if (!validUUID(rfq_id) || !validSourceHash(req.SourceHash) ||
      !validMetadata(req.LocalInquiryID, 128) || req.ResultRevision <= 0 ||
      req.State != "QUOTE_READY" || !validMetadata(req.QuoteNumber, 64) ||
      !validIntent(req.NotificationIntent) || !validIdempotencyKey(idempotency_key)) {
    return base::Fail(ErrInvalidRequest);
  }
  const std::string body = BodyOf([&](base::json::Writer& w) {
    w.Key("installationId").String(installation_id_);
    w.Key("sourceHash").String(req.SourceHash);
    w.Key("localInquiryId").String(req.LocalInquiryID);
    w.Key("resultRevision").Int(req.ResultRevision);
    w.Key("state").String(req.State);
    w.Key("quoteNumber").String(req.QuoteNumber);
    w.Key("notificationIntent").String(req.NotificationIntent);
  });
  if (body.size() > kMaxRequestBytes) return base::Fail(ErrInvalidRequest);
  auto answer = Do(ctx, "POST", std::string(kRFQsPath) + "/" + std::string(rfq_id) + "/result",
                   &body, idempotency_key);
  if (!answer) return base::Fail(answer.error());
  ResultResponse out;
  bool has_delivery = false;
  base::Error err = DecodeData(*answer, [&out, &has_delivery](const Value& data) {
    // OptionalWith lets both a missing member and null pass, so presence is recorded separately.
    // Null means no delivery is planned; a missing member makes the answer malformed.
    has_delivery = HasMember(data, "deliveryIntent");
    ObjectDecoder d(data, "/data");
    d.Required("rfqId", out.RFQID);
    d.Required("sourceHash", out.SourceHash);
    d.Required("localInquiryId", out.LocalInquiryID);
    d.Required("resultRevision", out.ResultRevision);
    d.Required("state", out.State);
    d.Required("quoteNumber", out.QuoteNumber);
    d.Required("notificationIntent", out.NotificationIntent);
    d.OptionalWith("deliveryIntent", [&out](const Value& m, const std::string& p) {
      DeliveryIntent intent;
      ObjectDecoder di(m, p);
      di.Required("messageKind", intent.MessageKind);
      di.Required("state", intent.State);
      di.Required("resultRevision", intent.ResultRevision);
      if (base::Error e = di.Finish()) return e;
      // Set only once the nested object has decoded fully, so Delivery is either empty or
      // complete.
      out.Delivery = std::move(intent);
      return base::Error();
    });
    d.RequiredWith("reportedAt", [&out](const Value& m, const std::string& p) {
      return DecodeTime(m, p, out.ReportedAt);
    });
    return d.Finish();
  });
  // The delivery is compared with the answer's revision, and the check below ties that to the
  // request's. For a report of revision 3 all three must be 3.
  const bool delivery_ok = !out.Delivery || (out.Delivery->MessageKind == "QUOTE_READY_PUSH" &&
                                             out.Delivery->State == "PENDING" &&
                                             out.Delivery->ResultRevision == out.ResultRevision);
  if (err || !has_delivery || !delivery_ok || out.ReportedAt == kZeroTime ||
      !EchoMatches(rfq_id, req.SourceHash, req.LocalInquiryID, out.RFQID, out.SourceHash,
                   out.LocalInquiryID) ||
      out.ResultRevision != req.ResultRevision || out.State != "QUOTE_READY" ||
      out.State != req.State || !validMetadata(out.QuoteNumber, 64) ||
      out.QuoteNumber != req.QuoteNumber || !validIntent(out.NotificationIntent) ||
      out.NotificationIntent != req.NotificationIntent) {
    return base::Fail(ErrMalformedResponse);
  }
  return out;
}

base::Result<AnswerResponse> Client::ReportAnswer(const base::Context& ctx, std::string_view rfq_id,
                                                  std::string_view idempotency_key,
                                                  const AnswerRequest& req) const {
  // Forbidden content is refused here, before any request is built, so such a message does not
  // leave through this call.
  if (!validUUID(rfq_id) || !validSourceHash(req.SourceHash) ||
      !validMetadata(req.LocalInquiryID, 128) || req.AnswerRevision <= 0 ||
      (req.Decision != "CONFIRM" && req.Decision != "FOLLOW_UP") ||
      !validAnswerMessage(req.Message) || containsForbiddenAnswerContent(req.Message) ||
      !validIdempotencyKey(idempotency_key)) {
    return base::Fail(ErrInvalidRequest);
  }
  const std::string body = BodyOf([&](base::json::Writer& w) {
    w.Key("installationId").String(installation_id_);
    w.Key("sourceHash").String(req.SourceHash);
    w.Key("localInquiryId").String(req.LocalInquiryID);
    w.Key("answerRevision").Int(req.AnswerRevision);
    w.Key("decision").String(req.Decision);
    w.Key("message").String(req.Message);
  });
  if (body.size() > kMaxRequestBytes) return base::Fail(ErrInvalidRequest);
  auto answer = Do(ctx, "POST", std::string(kRFQsPath) + "/" + std::string(rfq_id) + "/answer",
                   &body, idempotency_key);
  if (!answer) return base::Fail(answer.error());
  AnswerResponse out;
  base::Error err = DecodeData(*answer, [&out](const Value& data) {
    ObjectDecoder d(data, "/data");
    d.Required("rfqId", out.RFQID);
    d.Required("sourceHash", out.SourceHash);
    d.Required("localInquiryId", out.LocalInquiryID);
    d.Required("answerRevision", out.AnswerRevision);
    d.Required("decision", out.Decision);
    // Unlike in ReportResult, the delivery is required: a reported answer must come back with a
    // push planned for it.
    d.RequiredWith("deliveryIntent", [&out](const Value& m, const std::string& p) {
      ObjectDecoder di(m, p);
      di.Required("messageKind", out.Delivery.MessageKind);
      di.Required("state", out.Delivery.State);
      di.Required("answerRevision", out.Delivery.AnswerRevision);
      return di.Finish();
    });
    d.RequiredWith("reportedAt", [&out](const Value& m, const std::string& p) {
      return DecodeTime(m, p, out.ReportedAt);
    });
    return d.Finish();
  });
  // The message text is not among the decoded members, so the match rests on the ids, source hash,
  // revision and decision. The delivery must be PENDING and carry the same revision as the
  // request.
  if (err || out.ReportedAt == kZeroTime ||
      !EchoMatches(rfq_id, req.SourceHash, req.LocalInquiryID, out.RFQID, out.SourceHash,
                   out.LocalInquiryID) ||
      out.AnswerRevision != req.AnswerRevision || out.Decision != req.Decision ||
      out.Delivery.MessageKind != "INQUIRY_ANSWER_PUSH" || out.Delivery.State != "PENDING" ||
      out.Delivery.AnswerRevision != req.AnswerRevision) {
    return base::Fail(ErrMalformedResponse);
  }
  return out;
}

}  // namespace lineinquirysync
