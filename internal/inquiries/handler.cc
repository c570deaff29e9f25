/*
 * Serves the inquiry routes over HTTP on top of a Store. Each request passes through
 * Handler::Serve, which settles the acting user and the inquiry id from the path before it looks
 * up the route and calls the matching member. That member decodes the body strictly, trims and
 * checks the values and calls the store, whose result becomes a {"data": …} body, an empty 204 or
 * a mapped error. As a rule a request that cannot be read is a 400 and one that reads well but
 * breaks a rule is a 422. The list is streamed instead, through a hand-written serializer that
 * must stay byte for byte in step with the writer-based one.
 */
#include <algorithm>
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/json_list.h"
#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/inquiries/inquiries.h"
#include "internal/inquiries/store_rows.h"
#include "platform/auth/acting_user.h"

namespace inquiries {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::json::ObjectDecoder;
using base::json::Value;
using base::json::Writer;
using base::uuid::Uuid;

// The routes set no cap of their own; these bound what a client can make the server hold. The
// accepted result carries every kept line of a decomposition, the other bodies a few texts.
constexpr std::size_t kMaxBodyBytes = 64 << 10;
// This is 1,048,576 bytes against the 65,536 of the other bodies, and Accept is the one route that
// uses it.
constexpr std::size_t kMaxAcceptedResultBytes = 1 << 20;

// ---- answers ----

void PutTime(Writer& out, base::Time t) { out.String(base::timeutil::FormatRfc3339Nano(t)); }

// An absent time is written as null, so the member never disappears from the answer. The cast
// gives both arms of the conditional the type void, which PutTime already has; the helpers below
// use the same form.
void PutOptionalTime(Writer& out, const std::optional<base::Time>& t) {
  t ? PutTime(out, *t) : void(out.Null());
}

void PutOptionalId(Writer& out, const std::optional<Uuid>& id) {
  id ? void(out.String(id->ToString())) : void(out.Null());
}

// Writes members without the braces around them, so PutDetail can add its own after them and
// SummaryObjectJson can wrap them alone. A member added, renamed or moved here needs the same
// change in AppendSummaryElement.
void PutSummaryMembers(Writer& out, const Summary& s) {
  out.Key("id").String(s.id.ToString());
  out.Key("customerType").String(s.CustomerType());
  out.Key("enterpriseCustomerId");
  PutOptionalId(out, s.enterprise_customer_id);
  out.Key("customerName").String(s.customer_name);
  out.Key("title").String(s.title);
  out.Key("status").String(s.status);
  // A calendar day, answered as midnight UTC of that day.
  out.Key("nextFollowUpOn");
  // The day 2024-05-07 goes out as "2024-05-07T00:00:00Z". Requests carry the bare day instead, as
  // ParseDate expects.
  s.next_follow_up_on
      ? void(out.String(base::timeutil::FormatDate(*s.next_follow_up_on) + "T00:00:00Z"))
      : void(out.Null());
  out.Key("entriesRevision").Int(s.entries_revision);
  out.Key("updatedAt");
  PutTime(out, s.updated_at);
  out.Key("deletedAt");
  PutOptionalTime(out, s.deleted_at);
  out.Key("isLineInquiry").Bool(s.is_line_inquiry);
  out.Key("rfqChannel");
  s.rfq_channel ? void(out.String(*s.rfq_channel)) : void(out.Null());
}

void PutEntry(Writer& out, const Entry& e) {
  out.BeginObject();
  out.Key("id").String(e.id.ToString());
  out.Key("entryNo").Int(e.entry_no);
  out.Key("entryType").String(e.entry_type);
  out.Key("content").String(e.content);
  out.Key("createdAt");
  PutTime(out, e.created_at);
  out.EndObject();
}

// Members without a value are written as null, so every event has the same seven members whether
// or not it reverses another or was reversed itself.
void PutStatusEvent(Writer& out, const StatusEvent& e) {
  out.BeginObject();
  out.Key("id").String(e.id.ToString());
  out.Key("previousStatus");
  e.previous_status ? void(out.String(*e.previous_status)) : void(out.Null());
  out.Key("newStatus").String(e.new_status);
  out.Key("note").String(e.note);
  out.Key("createdAt");
  PutTime(out, e.created_at);
  out.Key("reversesEventId");
  PutOptionalId(out, e.reverses_event_id);
  out.Key("reversedAt");
  PutOptionalTime(out, e.reversed_at);
  out.EndObject();
}

void PutDetail(Writer& out, const Detail& d) {
  out.BeginObject();
  PutSummaryMembers(out, d.summary);
  // The snapshot is already JSON, as Create builds it, so it goes in as it stands. String would
  // turn the object into a quoted text. The accepted result below is handled the same way.
  out.Key("personalCustomerSnapshot").Raw(d.personal_customer_snapshot);
  out.Key("missingInformation").String(d.missing_information);
  out.Key("questions").String(d.questions);
  out.Key("entries").BeginArray();
  for (const Entry& e : d.entries) PutEntry(out, e);
  out.EndArray();
  out.Key("statusEvents").BeginArray();
  for (const StatusEvent& e : d.status_events) PutStatusEvent(out, e);
  out.EndArray();
  out.Key("acceptedResultSnapshot").Raw(d.accepted_result_snapshot);
  out.EndObject();
}

void WriteError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code, kErrorShape);
}

// The one mapping of store errors; any other error is the server's.
void WriteStoreError(ResponseWriter& w, const base::Error& err) {
  // The 409 answers are requests that conflict with the present state of the inquiry, the 422 ones
  // carry a value that cannot be used. Both customer assignment errors share one code, so a client
  // cannot tell them apart, and an invalid accepted result looks like any other validation error.
  const base::http::ErrorMapping kMappings[] = {
      {ErrNotFound, 404, "NOT_FOUND"},
      {ErrStaleAnalysis, 409, "STALE_AI_ANALYSIS"},
      {ErrEntryNotDeletable, 409, "ENTRY_NOT_DELETABLE"},
      {ErrStatusNotReversible, 409, "STATUS_NOT_REVERSIBLE"},
      {ErrCustomerUnavailable, 422, "CUSTOMER_ASSIGNMENT_REJECTED"},
      {ErrCustomerAssignmentNotAllowed, 422, "CUSTOMER_ASSIGNMENT_REJECTED"},
      {ErrInvalidAcceptedResult, 422, "VALIDATION_ERROR"},
      {ErrUnknownCustomer, 422, "VALIDATION_ERROR"},
  };
  base::http::WriteMappedError(w, err, kMappings, "inquiries", kErrorShape);
}

// writeData: {"data": …} written by put, or the store's error.
void WriteData(ResponseWriter& w, int status, const std::function<void(Writer&)>& put) {
  // The body is built completely before anything is sent. That is what allows a writer failure to
  // be answered with a clean 500 rather than half a body behind a success status.
  Writer out;
  out.BeginObject().Key("data");
  put(out);
  out.EndObject();
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) return WriteError(w, 500, "INTERNAL_ERROR");
  base::http::WriteJsonBody(w, status, *body);
}

}  // namespace

namespace internal {

// One list element, the summary as its own JSON object with the very bytes PutSummaryMembers
// writes, appended to out without a writer: the keys are fixed, and a list of twenty thousand
// spends more on the writer's bookkeeping than on the values.
void AppendSummaryElement(std::string& out, const Summary& s) {
  using namespace std::string_view_literals;
  // For free text, which may need escaping. AppendQuoted adds the quotes itself, so the key before
  // such a value ends at its colon.
  const auto text = [&out](std::string_view v) { base::json::AppendQuoted(out, v); };
  // Codes as stored: plain when they are capitals and underscores, as every valid one is.
  const auto code = [&](std::string_view v) {
    // NEEDS_FOLLOW_UP passes and is copied between quotes without a look for escapes. A value with
    // any other character, such as a digit, takes the escaping path, so the output is right for
    // both. An empty value passes too and gives "".
    if (!std::ranges::all_of(v, [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; })) {
      return text(v);
    }
    out += '"';
    out += v;
    out += '"';
  };
  // Ids, dates and times as written here are hex digits, digits and marks that need no escape,
  // so they go between the quotes that the keys around them carry.
  out += R"({"id":")"sv;
  out += s.id.ToString();
  // Whether the id is present settles both customer members here, while PutSummaryMembers asks
  // CustomerType(). The two must agree on that for the bytes to be equal.
  if (s.enterprise_customer_id) {
    out += R"(","customerType":"ENTERPRISE","enterpriseCustomerId":")"sv;
    out += s.enterprise_customer_id->ToString();
    out += R"(","customerName":)"sv;
  } else {
    out += R"(","customerType":"PERSONAL","enterpriseCustomerId":null,"customerName":)"sv;
  }
  text(s.customer_name);
  out += R"(,"title":)"sv;
  text(s.title);
  out += R"(,"status":)"sv;
  code(s.status);
  // The date arm has to close the quote after the Z, whereas null has none to close. Both arms
  // then run on into the next key, which saves an append.
  if (s.next_follow_up_on) {
    out += R"(,"nextFollowUpOn":")"sv;
    out += base::timeutil::FormatDate(*s.next_follow_up_on);
    out += R"(T00:00:00Z","entriesRevision":)"sv;
  } else {
    out += R"(,"nextFollowUpOn":null,"entriesRevision":)"sv;
  }
  // A 64-bit integer needs at most 20 characters including its sign, so to_chars cannot run out of
  // room and its error code is not read. It writes no terminator, hence the append up to the
  // returned pointer.
  char number[24];
  out.append(number, std::to_chars(number, number + sizeof number, s.entries_revision).ptr);
  out += R"(,"updatedAt":")"sv;
  out += base::timeutil::FormatRfc3339Nano(s.updated_at);
  // The quote around updatedAt is still open at this point, so every piece below starts by closing
  // it. The flag isLineInquiry is folded into these constants, which makes four of them for two
  // conditions.
  if (s.deleted_at) {
    out += R"(","deletedAt":")"sv;
    out += base::timeutil::FormatRfc3339Nano(*s.deleted_at);
    out += s.is_line_inquiry ? R"(","isLineInquiry":true,"rfqChannel":)"sv
                             : R"(","isLineInquiry":false,"rfqChannel":)"sv;
  } else {
    out += s.is_line_inquiry ? R"(","deletedAt":null,"isLineInquiry":true,"rfqChannel":)"sv
                             : R"(","deletedAt":null,"isLineInquiry":false,"rfqChannel":)"sv;
  }
  // The key before ends at its colon because code brings its own quotes and null must have none.
  s.rfq_channel ? code(*s.rfq_channel) : void(out += "null"sv);
  out += '}';
}

// Builds the same object through PutSummaryMembers, which makes it the measure for
// AppendSummaryElement. A writer failure gives an empty string, and that can never equal the
// appended form, which starts with a brace.
std::string SummaryObjectJson(const Summary& s) {
  Writer out;
  out.BeginObject();
  PutSummaryMembers(out, s);
  out.EndObject();
  return std::move(out).Finish().value_or(std::string());
}

}  // namespace internal

namespace {

// The store's error is answered before the detail is touched. The lambda may hold the detail by
// reference because WriteData calls it before returning.
void AnswerDetail(ResponseWriter& w, int status, const base::Result<Detail>& detail) {
  if (!detail) return WriteStoreError(w, detail.error());
  WriteData(w, status, [&](Writer& out) { PutDetail(out, *detail); });
}

// An error that tests false means success, which is answered without a body.
void AnswerNoContent(ResponseWriter& w, const base::Error& err) {
  if (err) return WriteStoreError(w, err);
  w.WriteHeader(204);
}

// ---- requests ----

std::string Trimmed(std::string_view text) { return std::string(base::unicode::TrimSpace(text)); }

// decode: exactly one JSON object of the members declare names, within max_bytes; false for
// anything else (over the cap, empty, not JSON, a second value, an unknown member, a wrong type).
bool Decode(Request& req, std::size_t max_bytes,
            const std::function<void(ObjectDecoder&)>& declare) {
  // Every kind of failure is reduced to false and its reason is dropped, so the caller chooses the
  // status. The outputs may be partly filled by then, so a caller must return without using them.
  base::Result<std::string> body = req.ReadBody(max_bytes);
  if (!body) return false;
  const base::Error err = base::json::DecodeStrict(*body, max_bytes, [&](const Value& v) {
    // The decoder lives only inside this callback. Finish has to come after declare, since it can
    // tell an unknown member only once all the known ones are named.
    ObjectDecoder d(v, "");
    declare(d);
    return d.Finish();
  });
  return !err;
}

// A JSON null or a missing member leaves the output empty.
void Text(ObjectDecoder& d, std::string_view name, std::string& out) {
  // Afterwards a missing member, a null and "" look alike. Routes that need a value therefore test
  // for emptiness themselves.
  d.OptionalWith(name, [&out](const Value& v, const std::string& p) {
    return base::json::DecodeInto(v, p, out);
  });
}

// Writes out only after both the text and the id have been read, so a failure leaves it as it was.
// The parse error is wrapped with the path to say which member was at fault.
base::Error DecodeUuid(const Value& v, const std::string& p, Uuid& out) {
  std::string text;
  if (base::Error err = base::json::DecodeInto(v, p, text)) return err;
  base::Result<Uuid> id = base::uuid::ParseAnyForm(text);
  if (!id) return base::Wrap(id.error(), p);
  out = *id;
  return {};
}

// Decodes into a local first, so out is set by a valid id and by nothing else. Create relies on
// this to tell an enterprise customer from a person. A malformed id fails the whole Decode and is
// not taken for an absent one.
void OptionalId(ObjectDecoder& d, std::string_view name, std::optional<Uuid>& out) {
  d.OptionalWith(name, [&out](const Value& v, const std::string& p) -> base::Error {
    Uuid id;
    if (base::Error err = DecodeUuid(v, p, id)) return err;
    out = id;
    return {};
  });
}

// parseDate: no date for an absent, null or blank value; otherwise exactly "YYYY-MM-DD" of a real
// day, as sent. False for anything else.
bool ParseDate(const std::optional<std::string>& text,
               std::optional<base::timeutil::CivilDate>& out) {
  // Cleared first, so neither the blank nor the failing path leaves an earlier date behind.
  out.reset();
  if (!text || base::unicode::TrimSpace(*text).empty()) return true;
  // The text goes to the parser untrimmed. Trimming above serves only to recognize a blank value,
  // so spaces around a date are not removed for the client.
  base::Result<base::timeutil::CivilDate> date = base::timeutil::ParseDate(*text);
  if (!date) return false;
  out = *date;
  return true;
}

// Unlike Text, this keeps a missing or null member apart from an empty string.
void OptionalText(ObjectDecoder& d, std::string_view name, std::optional<std::string>& out) {
  d.OptionalWith(name, [&out](const Value& v, const std::string& p) -> base::Error {
    std::string text;
    if (base::Error err = base::json::DecodeInto(v, p, text)) return err;
    out = std::move(text);
    return {};
  });
}

// Checks shape only: members that are missing stay at their defaults, and the store decides
// whether the line may be accepted. Nothing is trimmed, because the snapshot keeps the lines as
// they were sent. An itemId that is no uuid fails here and so makes the whole request a 400.
base::Error DecodeAcceptedLine(const Value& v, const std::string& path, AcceptedLine& line) {
  ObjectDecoder d(v, path);
  Text(d, "proposalId", line.proposal_id);
  d.Optional("sourceEntryIds", line.source_entry_ids,
             [](const Value& e, const std::string& p, std::string& out) {
               return base::json::DecodeInto(e, p, out);
             });
  Text(d, "name", line.name);
  Text(d, "spec", line.spec);
  Text(d, "quantity", line.quantity);
  Text(d, "unit", line.unit);
  OptionalId(d, "itemId", line.item_id);
  Text(d, "pccesCode", line.pcces_code);
  Text(d, "pccesResourceCode", line.pcces_resource_code);
  return d.Finish();
}

// Holds nothing but the store. All methods are const and everything about a request travels in
// Call or in locals, so one instance serves every request.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Serve(ResponseWriter& w, Request& req) const;

  // inquiry is nil on the two collection routes.
  struct Call {
    // These refer to objects owned by Serve or its caller, so a Call must not be kept beyond the
    // request.
    ResponseWriter& w;
    Request& req;
    const Uuid& actor;
    const Uuid& inquiry;
  };

  // The routes of kInquiryRoutes.
  void ListInquiries(const Call& c) const { List(c.w, c.req); }
  void CreateInquiry(const Call& c) const { Create(c.w, c.req, c.actor); }
  void Detail(const Call& c) const { AnswerDetail(c.w, 200, store_->Get(c.req.ctx, c.inquiry)); }
  // Delete and Restore are the two values of one store call, so they share its errors and both
  // answer 204. The row can come back, which is why the list can include deleted inquiries on
  // request.
  void Delete(const Call& c) const {
    AnswerNoContent(c.w, store_->SetDeleted(c.req.ctx, true, c.inquiry, c.actor));
  }
  void Restore(const Call& c) const {
    AnswerNoContent(c.w, store_->SetDeleted(c.req.ctx, false, c.inquiry, c.actor));
  }

  void List(ResponseWriter& w, const Request& req) const {
    // Only the exact text "true" asks for deleted inquiries too.
    const bool include_deleted = base::http::QueryValue(req.raw_query, "includeDeleted") == "true";
    // Elements go out as the store yields them, so the full list is never gathered in memory. The
    // result of Add is handed back to EachSummary.
    base::http::JsonListStream list(w);
    base::Error err = store_->EachSummary(req.ctx, include_deleted, [&list](const Summary& s) {
      return list.Add([&s](std::string& out) { internal::AppendSummaryElement(out, s); });
    });
    // A list without elements ends here too. An error can become a status of its own only while
    // nothing has been sent, hence the check of started below.
    if (!err) return list.Finish();
    // Once part of the list is out, the list cuts the answer as it goes.
    if (!list.started()) WriteStoreError(w, err);
  }

  // Decoding goes into locals wherever a value must be checked or combined before it belongs in
  // the input. For example, the name and address become one snapshot, and only for a personal
  // customer.
  void Create(ResponseWriter& w, Request& req, const Uuid& actor) const {
    std::optional<Uuid> customer;
    std::string personal_name, personal_address, missing, questions;
    std::optional<std::string> next_follow_up;
    CreateInput in;
    if (!Decode(req, kMaxBodyBytes, [&](ObjectDecoder& d) {
          OptionalId(d, "enterpriseCustomerId", customer);
          Text(d, "personalName", personal_name);
          Text(d, "personalAddress", personal_address);
          Text(d, "title", in.title);
          Text(d, "status", in.status);
          Text(d, "missingInformation", missing);
          Text(d, "questions", questions);
          OptionalText(d, "nextFollowUpOn", next_follow_up);
          Text(d, "originalInquiry", in.original_inquiry);
        })) {
      return WriteError(w, 400, "INVALID_REQUEST");
    }
    // Trimming comes before the checks, so a title of spaces counts as empty and is refused. The
    // status is trimmed here, whereas ChangeStatus takes it exactly as sent.
    in.title = Trimmed(in.title);
    in.status = Trimmed(in.status);
    in.original_inquiry = Trimmed(in.original_inquiry);
    personal_name = Trimmed(personal_name);
    in.missing_information = Trimmed(missing);
    in.questions = Trimmed(questions);
    // Exactly one customer: an enterprise customer by id, or a person by a name.
    const bool one_customer = customer.has_value() != !personal_name.empty();
    // ParseDate stands last because it also fills in.next_follow_up_on; the tests before it only
    // look.
    if (in.title.empty() || in.original_inquiry.empty() || !IsValidStatus(in.status) ||
        !one_customer || !ParseDate(next_follow_up, in.next_follow_up_on)) {
      return WriteError(w, 422, "VALIDATION_ERROR");
    }
    if (customer) {
      in.enterprise_customer_id = customer;
    } else {
      // Built from JSON values rather than by joining strings, so quotes in a name are escaped. A
      // missing address is stored as an empty text, not left out.
      in.personal_customer_snapshot =
          base::json::Write(Value::Object()
                                .Set("name", Value::String(personal_name))
                                .Set("address", Value::String(Trimmed(personal_address))));
    }
    AnswerDetail(w, 201, store_->Create(req.ctx, actor, in));
  }

  // The members are not merged with the stored ones here. A body without "questions" passes an
  // empty text to the store, one without "nextFollowUpOn" passes no date, and one without a title
  // is refused with 422. A client should therefore send all four members each time.
  void Update(const Call& c) const {
    UpdateInput in;
    std::optional<std::string> next_follow_up;
    if (!Decode(c.req, kMaxBodyBytes, [&](ObjectDecoder& d) {
          Text(d, "title", in.title);
          Text(d, "missingInformation", in.missing_information);
          Text(d, "questions", in.questions);
          OptionalText(d, "nextFollowUpOn", next_follow_up);
        })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    in.title = Trimmed(in.title);
    in.missing_information = Trimmed(in.missing_information);
    in.questions = Trimmed(in.questions);
    if (in.title.empty() || !ParseDate(next_follow_up, in.next_follow_up_on)) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    AnswerDetail(c.w, 200, store_->Update(c.req.ctx, c.inquiry, c.actor, in));
  }

  // The one body route whose decoding failures are validation errors.
  void Assign(const Call& c) const {
    // A missing or null id decodes well and leaves customer empty, and an all-zero id parses but
    // is nil, so both need a test of their own. The order matters: customer is dereferenced only
    // after it is known to hold a value.
    std::optional<Uuid> customer;
    if (!Decode(c.req, kMaxBodyBytes,
                [&](ObjectDecoder& d) { OptionalId(d, "enterpriseCustomerId", customer); }) ||
        !customer || customer->IsNil()) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    AnswerDetail(c.w, 200,
                 store_->AssignEnterpriseCustomer(c.req.ctx, c.inquiry, c.actor, *customer));
  }

  void AddEntry(const Call& c) const {
    std::string entry_type, content;
    if (!Decode(c.req, kMaxBodyBytes, [&](ObjectDecoder& d) {
          Text(d, "entryType", entry_type);
          Text(d, "content", content);
        })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    // Only the content is trimmed. The entry type must match as sent, so one with a space before
    // it is checked with that space.
    content = Trimmed(content);
    if (!IsValidEntryType(entry_type) || content.empty()) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    // Answers 201 for the new entry, yet the body is the whole inquiry, like the other changes
    // that return a detail.
    AnswerDetail(c.w, 201, store_->AddEntry(c.req.ctx, entry_type, content, c.inquiry, c.actor));
  }

  // Answers 200 with the detail, since the inquiry remains after one of its entries is gone,
  // unlike Delete. Inquiry, entry and actor are all of type Uuid, so the compiler does not notice
  // if two of them are swapped.
  void CancelEntry(const Call& c) const {
    base::Result<Uuid> entry = base::uuid::ParseAnyForm(c.req.PathValue("entryId"));
    if (!entry) return WriteError(c.w, 400, "INVALID_REQUEST");
    AnswerDetail(c.w, 200, store_->DeleteEntry(c.req.ctx, c.inquiry, *entry, c.actor));
  }

  void ChangeStatus(const Call& c) const {
    std::string new_status, note;
    if (!Decode(c.req, kMaxBodyBytes, [&](ObjectDecoder& d) {
          Text(d, "newStatus", new_status);
          Text(d, "note", note);
        })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    // The status is taken exactly as sent; only the note is trimmed.
    if (!IsValidStatus(new_status)) return WriteError(c.w, 422, "VALIDATION_ERROR");
    // The note may be empty or missing; both reach the store as an empty text.
    AnswerDetail(c.w, 200,
                 store_->ChangeStatus(c.req.ctx, new_status, Trimmed(note), c.inquiry, c.actor));
  }

  // The event comes from the path, so a malformed id is a 400. An event that exists but cannot be
  // reversed is the store's decision and becomes a 409 through AnswerDetail.
  void Reverse(const Call& c) const {
    base::Result<Uuid> event = base::uuid::ParseAnyForm(c.req.PathValue("statusEventId"));
    if (!event) return WriteError(c.w, 400, "INVALID_REQUEST");
    AnswerDetail(c.w, 200, store_->ReverseStatus(c.req.ctx, c.inquiry, *event, c.actor));
  }

  void Accept(const Call& c) const {
    // Read as text and parsed after Decode, so a malformed or missing job id is a 422. Through
    // OptionalId a malformed one would fail the decoding and be a 400, as it is for the itemId of
    // a line.
    std::string job_text;
    AcceptedResultInput in;
    if (!Decode(c.req, kMaxAcceptedResultBytes, [&](ObjectDecoder& d) {
          Text(d, "sourceAnalysisJobId", job_text);
          d.OptionalWith("sourceEntriesRevision", [&in](const Value& v, const std::string& p) {
            return base::json::DecodeInto(v, p, in.source_entries_revision);
          });
          d.Optional("lines", in.lines, &DecodeAcceptedLine);
        })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    base::Result<Uuid> job = base::uuid::ParseAnyForm(job_text);
    // Revisions count from 1, so zero and negative numbers are refused before the store is asked.
    if (!job || in.source_entries_revision <= 0) return WriteError(c.w, 422, "VALIDATION_ERROR");
    in.source_analysis_job_id = *job;
    // Whether the job is still current and whether the lines fit its result is left to the store.
    // The first comes back as a 409, the second as a 422.
    AnswerDetail(c.w, 200, store_->AcceptResult(c.req.ctx, c.inquiry, c.actor, in));
  }

 private:
  std::shared_ptr<Store> store_;
};

using InquiryServe = void (Handler::*)(const Handler::Call&) const;

// A named function because the route table takes its address as a template argument. It gives
// requests that fit no route the same error shape as all others.
void WriteMethodNotAllowed(ResponseWriter& w) { WriteError(w, 405, "METHOD_NOT_ALLOWED"); }

// HEAD, which the mux hands to the GET patterns, fits no route here.
constexpr auto kInquiryRoutes = base::http::MakeRouteTable<InquiryServe>(
    {
        {"GET /api/v1/inquiry-todos", &Handler::ListInquiries},
        {"POST /api/v1/inquiry-todos", &Handler::CreateInquiry},
        {"GET /api/v1/inquiry-todos/{inquiryId}", &Handler::Detail},
        {"PATCH /api/v1/inquiry-todos/{inquiryId}", &Handler::Update},
        {"DELETE /api/v1/inquiry-todos/{inquiryId}", &Handler::Delete},
        {"POST /api/v1/inquiry-todos/{inquiryId}/customer-assignment", &Handler::Assign},
        {"POST /api/v1/inquiry-todos/{inquiryId}/restore", &Handler::Restore},
        {"POST /api/v1/inquiry-todos/{inquiryId}/entries", &Handler::AddEntry},
        {"DELETE /api/v1/inquiry-todos/{inquiryId}/entries/{entryId}", &Handler::CancelEntry},
        {"POST /api/v1/inquiry-todos/{inquiryId}/status-changes", &Handler::ChangeStatus},
        {"POST /api/v1/inquiry-todos/{inquiryId}/status-changes/{statusEventId}/reversal",
         &Handler::Reverse},
        {"PUT /api/v1/inquiry-todos/{inquiryId}/accepted-result", &Handler::Accept},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>());

// The order decides which error wins. A request without a user gets 401 whatever else is wrong
// with it, and a malformed inquiry id gets 400 even when the method is not allowed either. Members
// can therefore rely on a known actor and a parsed id.
void Handler::Serve(ResponseWriter& w, Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return WriteError(w, 401, "UNAUTHENTICATED");
  Uuid inquiry;
  // The collection routes have no such path value, so the text is empty and inquiry keeps its
  // initial value.
  if (const std::string_view text = req.PathValue("inquiryId"); !text.empty()) {
    base::Result<Uuid> id = base::uuid::ParseAnyForm(text);
    if (!id) return WriteError(w, 400, "INVALID_REQUEST");
    inquiry = *id;
  }
  // Nothing is written here when no route is found: Find has the response writer, and the table
  // was given the 405 answer for that case.
  if (const InquiryServe* serve = kInquiryRoutes.Find(w, req)) {
    (this->**serve)(Call{w, req, *actor, inquiry});
  }
}

}  // namespace

// Taken from the table that Serve looks up, so a route added there is listed and dispatched
// without a second list to maintain.
const std::span<const std::string_view> kRoutes = kInquiryRoutes.Patterns();

// The returned function holds a shared pointer to the handler, which in turn holds the store. Both
// live as long as any copy of the function does, so the caller need not keep either.
base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  auto handler = std::make_shared<const Handler>(std::move(store));
  return [handler](ResponseWriter& w, Request& req) { handler->Serve(w, req); };
}

}  // namespace inquiries
