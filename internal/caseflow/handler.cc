// The JSON face of the quote case store. Every request needs an acting user; a change of a case
// or version needs the actor's edit right on it (a case the actor may not edit answers 404, as a
// missing one); the idempotent routes need an Idempotency-Key. Nothing is written before the
// store call, and error bodies carry a code alone.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/json_list.h"
#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/caseflow/caseflow.h"
#include "platform/auth/acting_user.h"

namespace caseflow {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::json::ObjectDecoder;
using base::json::Value;
using base::json::Writer;
using base::uuid::Uuid;

// Case, reason and reminder bodies are a few short texts: 64 KiB is far past any real one and
// keeps a client from making the server hold an arbitrary body.
constexpr std::size_t kMaxBodyBytes = 64 << 10;
constexpr std::size_t kMaxFollowUpBodyBytes = 32768;
// Counted in code points on the trimmed search text, not in bytes.
constexpr std::size_t kMaxSearch = 200;

// A case's own path, which only the canonical spelling of its id names.
constexpr std::string_view kCasesPath = "/api/v1/quote-cases";

// ---- answers ----

void WriteError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

// The one mapping of store and quote access errors, in the order that decides for an error that
// is several.
void WriteStoreError(ResponseWriter& w, const base::Error& err) {
  // The unqualified names are the store's own errors; the qualified ones belong to the access
  // checks, so both kinds of "not found" give the same 404. ErrInvalidFollowUp shares its code
  // with the 422 answers the handlers write themselves, so a client sees one code whichever side
  // refused the text.
  const base::http::ErrorMapping kMappings[] = {
      {quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {quoteaccess::ErrNotFound, 404, "NOT_FOUND"},
      {quoteaccess::ErrForbidden, 403, "FORBIDDEN"},
      {ErrNotFound, 404, "NOT_FOUND"},
      {ErrInvalidState, 409, "CASE_STATE_CONFLICT"},
      {ErrInvalidReason, 422, "INVALID_REASON"},
      {ErrInvalidFollowUp, 422, "VALIDATION_ERROR"},
      {ErrIdempotencyReused, 409, "IDEMPOTENCY_KEY_REUSED"},
      {ErrForbidden, 403, "FORBIDDEN"},
  };
  base::http::WriteMappedError(w, err, kMappings, "quote cases");
}

// {"data":{"<member>":"<id>"}} on success.
void AnswerId(ResponseWriter& w, const base::Error& err, std::string_view member, const Uuid& id,
              int status = 200) {
  // An empty error means success, so callers can pass a store call's result straight in, or {}
  // when they have already checked it.
  if (err) return WriteStoreError(w, err);
  Writer out;
  out.BeginObject().Key("data").BeginObject().Key(member).String(id.ToString());
  out.EndObject().EndObject();
  base::http::WriteJsonBody(w, status, std::move(out).Finish().value_or(""));
}

// Finishes the document before a status is sent, so a failure to encode can still answer 500. It
// consumes the writer although it takes a plain reference: callers must not write to out
// afterwards.
void AnswerWritten(ResponseWriter& w, Writer& out) {
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) return WriteError(w, 500, "INTERNAL_ERROR");
  base::http::WriteJsonBody(w, 200, *body);
}

void WriteTime(Writer& out, base::Time t) { out.String(base::timeutil::FormatRfc3339Nano(t)); }
// The WriteOptional functions write exactly one value, null when there is none, so they must
// follow a Key. The member stays present either way and the shape of the answer does not depend on
// the data.
void WriteOptionalTime(Writer& out, const std::optional<base::Time>& t) {
  // WriteTime returns void, so the other arm is cast to void to give the conditional one type.
  t ? WriteTime(out, *t) : (void)out.Null();
}
void WriteOptionalId(Writer& out, const std::optional<Uuid>& id) {
  id ? (void)out.String(id->ToString()) : (void)out.Null();
}
// A bare day such as "2027-05-01", where WriteMidnight gives "2027-05-01T00:00:00Z" for the same
// date. Clients see both forms, so the two are not interchangeable.
void WriteOptionalDay(Writer& out, const std::optional<base::timeutil::CivilDate>& d) {
  d ? (void)out.String(base::timeutil::FormatDate(*d)) : (void)out.Null();
}
// A calendar day as the instant of its midnight in UTC.
void WriteMidnight(Writer& out, const base::timeutil::CivilDate& d) {
  out.String(base::timeutil::FormatDate(d) + "T00:00:00Z");
}

// voidedAt is what tells a voided version from a live one; voidReason goes out as a text in both
// cases. Both quote dates are written as midnights, validUntil being null when there is none.
void WriteVersion(Writer& out, const Version& v) {
  out.BeginObject();
  out.Key("id").String(v.id.ToString());
  out.Key("versionNo").Int(v.version_no);
  out.Key("grossTotal").Int(v.gross_total);
  out.Key("quoteDate");
  WriteMidnight(out, v.quote_date);
  out.Key("validUntil");
  v.valid_until ? WriteMidnight(out, *v.valid_until) : (void)out.Null();
  out.Key("savedAt");
  WriteTime(out, v.saved_at);
  out.Key("voidedAt");
  WriteOptionalTime(out, v.voided_at);
  out.Key("voidReason").String(v.void_reason);
  out.Key("installments").BeginArray();
  for (const Installment& i : v.installments) {
    out.BeginObject();
    // This id is held as text already and goes out as it stands, unlike the Uuid members, which
    // are formatted here.
    out.Key("id").String(i.id);
    out.Key("name").String(i.name);
    out.Key("description").String(i.description);
    out.Key("grossAmount").Int(i.gross_amount);
    out.EndObject();
  }
  out.EndArray().EndObject();
}

void WriteReminder(Writer& out, const Reminder& r) {
  out.BeginObject();
  out.Key("id").String(r.id.ToString());
  out.Key("winningVersionId").String(r.winning_version_id.ToString());
  out.Key("installmentRowId").String(r.installment_row_id.ToString());
  out.Key("expectedOn");
  WriteMidnight(out, r.expected_on);
  out.Key("note").String(r.note);
  // A constant null that keeps the member in the answer; nothing of the reminder is read for it.
  out.Key("deletedAt").Null();
  out.EndObject();
}

// A live follow-up has null for revokedAt and revokedBy but still a text for revokedByName, so the
// first two are the ones to test. The next day is a bare date, not a midnight.
void WriteFollowUp(Writer& out, const FollowUp& f) {
  out.BeginObject();
  out.Key("id").String(f.id.ToString());
  out.Key("note").String(f.note);
  out.Key("nextFollowUpOn");
  WriteOptionalDay(out, f.next_follow_up_on);
  out.Key("createdAt");
  WriteTime(out, f.created_at);
  out.Key("createdBy").String(f.created_by.ToString());
  out.Key("createdByName").String(f.created_by_name);
  out.Key("revokedAt");
  WriteOptionalTime(out, f.revoked_at);
  out.Key("revokedBy");
  WriteOptionalId(out, f.revoked_by);
  out.Key("revokedByName").String(f.revoked_by_name);
  out.EndObject();
}

void WriteEvent(Writer& out, const Event& e) {
  out.BeginObject();
  out.Key("id").String(e.id.ToString());
  out.Key("eventType").String(e.event_type);
  // Raw puts the text into the answer unquoted, so both values must already be valid JSON; a plain
  // word here would break the whole document.
  out.Key("previousValue").Raw(e.previous_value);
  out.Key("newValue").Raw(e.new_value);
  out.Key("reasonLabel").String(e.reason_label);
  out.Key("detail").String(e.detail);
  out.Key("createdAt");
  WriteTime(out, e.created_at);
  out.EndObject();
}

// T must come out the same from the vector and from the writer function, so pairing a list with
// the wrong writer does not compile. An empty vector gives [] and not null.
template <typename T>
void WriteList(Writer& out, const std::vector<T>& items, void (*write)(Writer&, const T&)) {
  out.BeginArray();
  for (const T& item : items) write(out, item);
  out.EndArray();
}

// Writes one element of the case list, nested lists included. Member names here are what clients
// read, so a renamed field in Case must not change its key.
void WriteCase(Writer& out, const Case& c) {
  out.BeginObject();
  out.Key("id").String(c.id.ToString());
  out.Key("enterpriseCustomerId");
  WriteOptionalId(out, c.enterprise_customer_id);
  out.Key("enterpriseProjectId");
  WriteOptionalId(out, c.enterprise_project_id);
  out.Key("quoteNumber").String(c.quote_number);
  out.Key("customerType").String(c.customer_type);
  out.Key("customerName").String(c.customer_name);
  out.Key("taxId").String(c.tax_id);
  out.Key("address").String(c.address);
  out.Key("projectName").String(c.project_name);
  out.Key("outcome").String(c.outcome);
  out.Key("postWinStatus").String(c.post_win_status);
  out.Key("latestVersionId");
  WriteOptionalId(out, c.latest_version_id);
  out.Key("winningVersionId");
  WriteOptionalId(out, c.winning_version_id);
  out.Key("latestActivityAt");
  WriteTime(out, c.latest_activity_at);
  out.Key("deletedAt");
  WriteOptionalTime(out, c.deleted_at);
  out.Key("ownerId").String(c.owner_id.ToString());
  out.Key("ownerName").String(c.owner_name);
  out.Key("versions");
  WriteList(out, c.versions, &WriteVersion);
  out.Key("reminders");
  WriteList(out, c.reminders, &WriteReminder);
  out.Key("followUps");
  WriteList(out, c.follow_ups, &WriteFollowUp);
  // Taken as the store worked it out; it is not derived here from the follow-ups written just
  // above.
  out.Key("currentNextFollowUpOn");
  WriteOptionalDay(out, c.current_next_follow_up_on);
  out.Key("events");
  WriteList(out, c.events, &WriteEvent);
  out.EndObject();
}

// One case onto the list, which sends it on once a slice of the answer has gathered.
base::Error AddCase(base::http::JsonListStream& list, const Case& c) {
  // The case is encoded in a writer of its own before the list sees it, so a case that fails to
  // encode adds no half element. The returned error goes back to the store's loop in ListCases.
  Writer out;
  WriteCase(out, c);
  base::Result<std::string> element = std::move(out).Finish();
  if (!element) return element.error();
  return list.Add(*element);
}

// ---- requests ----

std::string_view Trimmed(std::string_view text) { return base::unicode::TrimSpace(text); }

// An optional id into out: blank text is none; other text must be a UUID as it stands,
// untrimmed. False when it is not.
bool OptionalUuid(std::string_view text, std::optional<Uuid>& out) {
  // Cleared first, so an earlier value in out cannot survive blank text or a refusal.
  out.reset();
  if (Trimmed(text).empty()) return true;
  base::Result<Uuid> id = base::uuid::Parse(text);
  if (!id) return false;
  out = *id;
  return true;
}

// A body whose members are all texts, in the order the fingerprint writes them. Absent and null
// members are empty.
struct TextBody {
  // values[i] belongs to names[i], and the two have the same length. The names are not owned: they
  // must outlive the body, as the constant arrays below do.
  std::span<const std::string_view> names;
  std::vector<std::string> values;

  // A name that is not in the list reads as empty, just like an absent member, so a misspelt name
  // fails silently. The static empty string keeps the returned reference valid in that case;
  // otherwise it lives as long as the body.
  const std::string& operator[](std::string_view name) const {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return values[i];
    }
    static const std::string kEmpty;
    return kEmpty;
  }
  // Every member in order, texts as sent: the bytes the idempotency record hashes.
  std::string Fingerprint() const {
    // Written from the decoded members, so the order and spacing of the request do not count, and
    // an absent, null or "" member gives the same bytes. A body of {"detail":"x"} for
    // kReasonMembers becomes an object with an empty reasonOptionId, then detail "x". Blanks
    // inside a text do count.
    Writer out;
    out.BeginObject();
    for (std::size_t i = 0; i < names.size(); ++i) out.Key(names[i]).String(values[i]);
    out.EndObject();
    return std::move(out).Finish().value_or("");
  }
};

// These lists say which members a body may have and in what order they are fingerprinted.
// Reordering or adding names in a list used with a key changes the bytes hashed, so a retry sent
// across such a change would no longer match the record of its first attempt.
constexpr std::string_view kOutcomeMembers[] = {"outcome", "winningVersionId", "reasonOptionId",
                                                "detail"};
constexpr std::string_view kReasonMembers[] = {"reasonOptionId", "detail"};
constexpr std::string_view kPostWinMembers[] = {"status", "detail"};
constexpr std::string_view kFollowUpMembers[] = {"note", "nextFollowUpOn"};
// Used without a key, so this order does not reach an idempotency record.
constexpr std::string_view kReminderMembers[] = {"winningVersionId", "installmentRowId",
                                                 "expectedOn", "note"};

// Exactly one JSON object within cap whose members declare accepts; false for anything else
// (over the cap, empty, a second value, an unknown member, a wrong type).
bool DecodeObject(Request& req, std::size_t cap,
                  const std::function<void(ObjectDecoder&)>& declare) {
  base::Result<std::string> body = req.ReadBody(cap);
  if (!body) return false;
  // DecodeStrict returns an error, hence the negation. Finish comes after declare because the
  // accepted members must be named before the leftover ones can be told apart. The decoder lives
  // for this callback alone, so declare must not keep a reference to it.
  return !base::json::DecodeStrict(*body, cap, [&](const Value& v) {
    ObjectDecoder d(v, "");
    declare(d);
    return d.Finish();
  });
}

std::optional<TextBody> DecodeTexts(Request& req, std::span<const std::string_view> names,
                                    std::size_t cap = kMaxBodyBytes) {
  // Sized in full at the start: the callbacks below hold references into values, which growing the
  // vector would invalidate.
  TextBody body{.names = names, .values = std::vector<std::string>(names.size())};
  const bool ok = DecodeObject(req, cap, [&](ObjectDecoder& d) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string& out = body.values[i];
      d.OptionalWith(names[i], [&out](const Value& v, const std::string& p) {
        return base::json::DecodeInto(v, p, out);
      });
    }
  });
  // A failed decode may have filled some members already; the partly read body is dropped, not
  // returned.
  if (!ok) return std::nullopt;
  return body;
}

// The trimmed Idempotency-Key, or nullopt when it is missing or blank.
std::optional<std::string> IdempotencyKey(const Request& req) {
  // Trimming means that a key sent with blanks around it names the same request as the bare key.
  // The view points into the header, so the result is a copy.
  const std::string_view key = Trimmed(req.header.Get("Idempotency-Key"));
  if (key.empty()) return std::nullopt;
  return std::string(key);
}

// nullopt for text that is no UUID, which the callers answer with 400. Parse takes more spellings
// than the canonical one, which is why DeleteCase compares the path again.
std::optional<Uuid> PathId(const Request& req, std::string_view name) {
  base::Result<Uuid> id = base::uuid::Parse(req.PathValue(name));
  if (!id) return std::nullopt;
  return *id;
}

// The first value of a query parameter, trimmed; "" when absent.
std::string QueryText(const Request& req, std::string_view key) {
  // A parameter that is present but blank is the same as an absent one to the callers.
  return std::string(Trimmed(base::http::QueryValue(req.raw_query, key).value_or("")));
}

// "mine" when blank; nullopt for anything but the two scopes.
std::optional<std::string> ListScope(const Request& req) {
  std::string scope = QueryText(req, "scope");
  if (scope.empty()) scope = quoteaccess::ScopeMine;
  if (scope != quoteaccess::ScopeMine && scope != quoteaccess::ScopeAll) return std::nullopt;
  return scope;
}

bool IsOutcomeFilter(std::string_view outcome) {
  // The comparison is exact, so "won" is refused. The empty text is in the list because it stands
  // for no filter.
  for (std::string_view o : {"", "IN_PROGRESS", "WON", "LOST", "CANCELLED", "NO_RESPONSE"}) {
    if (outcome == o) return true;
  }
  return false;
}

// Holds nothing but the store, so one instance can serve many requests. A request goes from Serve
// through the route table to a method here, for a case route by way of OnCase, then to one store
// call whose result becomes the answer. Methods return right after writing an error, so a request
// gets one answer.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Serve(ResponseWriter& w, Request& req) const;

  // References to what Serve holds while one request runs, so a Call must not be kept beyond it.
  struct Call {
    ResponseWriter& w;
    Request& req;
    const Uuid& actor;
  };

  // A route of one case: op runs once the id reads as a UUID and the actor may edit the case.
  template <void (Handler::*op)(const Call&, const Uuid&) const>
  void OnCase(const Call& c) const {
    // The order decides what a bad request learns: a malformed id gives 400, then a missing edit
    // right gives its own answer, and the key and body are looked at after both. So a caller
    // without the right gets the same answer whatever the body holds.
    const std::optional<Uuid> case_id = PathId(c.req, "caseId");
    if (!case_id) return WriteError(c.w, 400, "INVALID_REQUEST");
    if (base::Error err = store_->access().RequireCaseEdit(c.req.ctx, c.actor, *case_id)) {
      return WriteStoreError(c.w, err);
    }
    (this->*op)(c, *case_id);
  }

  // The key and a text body of names, with the mutation they make; nullopt after answering 400.
  std::optional<std::pair<Mutation, TextBody>> KeyAndBody(const Call& c,
                                                          std::span<const std::string_view> names,
                                                          std::size_t cap = kMaxBodyBytes) const {
    std::optional<std::string> key = IdempotencyKey(c.req);
    // Without a key the body is not read at all. A missing key and a bad body both end as an empty
    // body here, so one check covers the two and *key below is known to exist.
    std::optional<TextBody> body = key ? DecodeTexts(c.req, names, cap) : std::nullopt;
    if (!body) {
      WriteError(c.w, 400, "INVALID_REQUEST");
      return std::nullopt;
    }
    // The fingerprint must be taken before the body is moved out in the next statement.
    Mutation m{.key = std::move(*key), .fingerprint = body->Fingerprint(), .actor = c.actor};
    return std::pair(std::move(m), std::move(*body));
  }

  // A keyed request without a body: its fingerprint is the fixed "{}".
  std::optional<Mutation> KeyOnly(const Call& c) const {
    // The request's body is not read, so anything sent in it is ignored and does not count as a
    // difference between two tries.
    std::optional<std::string> key = IdempotencyKey(c.req);
    if (!key) {
      WriteError(c.w, 400, "INVALID_REQUEST");
      return std::nullopt;
    }
    return Mutation{.key = std::move(*key), .fingerprint = "{}", .actor = c.actor};
  }

  void ListCases(const Call& c) const {
    const std::optional<std::string> scope = ListScope(c.req);
    ListFilters filters;
    filters.outcome = QueryText(c.req, "outcome");
    filters.search = QueryText(c.req, "search");
    // These checks also fill the filters: OptionalUuid stores the ids as it tests them. When one
    // fails the later ones are skipped, which does no harm since the filters are then not used.
    if (!scope ||
        !OptionalUuid(QueryText(c.req, "enterpriseCustomerId"), filters.enterprise_customer_id) ||
        !OptionalUuid(QueryText(c.req, "enterpriseProjectId"), filters.enterprise_project_id) ||
        !IsOutcomeFilter(filters.outcome) ||
        base::unicode::RuneCount(filters.search) > kMaxSearch) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    // Only the exact text "true" counts; it is not trimmed, and "1" or "TRUE" leave deleted cases
    // out.
    const bool include_deleted =
        base::http::QueryValue(c.req.raw_query, "includeDeleted") == "true";
    // The list is unbounded: each case goes out as it is read, and none is kept.
    base::http::JsonListStream list(c.w);
    // The callback hands AddCase's error back to the store. Nothing has gone out when the first
    // case fails early, and then WriteStoreError below can still choose the status; once the list
    // has started, the status is already sent.
    base::Error err = store_->ListForActorEach(
        c.req.ctx, *scope, include_deleted, c.actor, filters,
        [&](Case&& one) { return AddCase(list, one); });
    if (!err) return list.Finish();
    // Once part of the list is out, the list cuts the answer as it goes.
    if (!list.started()) WriteStoreError(c.w, err);
  }

  void Suggestions(const Call& c) const {
    const std::optional<std::string> scope = ListScope(c.req);
    // The customer is required here, where ListCases takes it as an optional filter, so it is
    // parsed directly and a blank one answers 400.
    base::Result<Uuid> customer = base::uuid::Parse(QueryText(c.req, "enterpriseCustomerId"));
    if (!scope || !customer) return WriteError(c.w, 400, "INVALID_REQUEST");
    base::Result<std::vector<std::string>> names =
        store_->ListProjectNameSuggestionsForActor(c.req.ctx, *scope, c.actor, *customer);
    if (!names) return WriteStoreError(c.w, names.error());
    Writer out({.trailing_newline = true});
    out.BeginObject().Key("data").BeginArray();
    for (const std::string& name : *names) out.String(name);
    out.EndArray().EndObject();
    AnswerWritten(c.w, out);
  }

  // Inactive options are in the list as well, so a client has to read isActive before offering
  // one. The store is not given the actor, and the result is the same for all users.
  void ListReasonOptions(const Call& c) const {
    base::Result<std::vector<ReasonOption>> options = store_->ListReasonOptions(c.req.ctx);
    if (!options) return WriteStoreError(c.w, options.error());
    Writer out({.trailing_newline = true});
    out.BeginObject().Key("data").BeginArray();
    for (const ReasonOption& o : *options) {
      out.BeginObject();
      out.Key("id").String(o.id.ToString());
      out.Key("category").String(o.category);
      out.Key("label").String(o.label);
      out.Key("displayOrder").Int(o.display_order);
      out.Key("isActive").Bool(o.is_active);
      out.EndObject();
    }
    out.EndArray().EndObject();
    AnswerWritten(c.w, out);
  }

  // active_default: what an absent isActive means (true on creation, false on update).
  static std::optional<ReasonOptionInput> DecodeReasonOption(Request& req, bool active_default) {
    // Absent members keep the input's defaults. On an update those defaults reach the store in
    // place of the option's present values, so a client has to send the category, label and order
    // it wants to keep.
    ReasonOptionInput input;
    // Kept apart from input.is_active so that an absent member can be told from an explicit false.
    std::optional<bool> active;
    const bool ok = DecodeObject(req, kMaxBodyBytes, [&](ObjectDecoder& d) {
      d.OptionalWith("category", [&](const Value& v, const std::string& p) {
        return base::json::DecodeInto(v, p, input.category);
      });
      d.OptionalWith("label", [&](const Value& v, const std::string& p) {
        return base::json::DecodeInto(v, p, input.label);
      });
      d.OptionalWith("displayOrder", [&](const Value& v, const std::string& p) {
        return base::json::DecodeInto(v, p, input.display_order);
      });
      d.Optional("isActive", active);
    });
    if (!ok) return std::nullopt;
    input.is_active = active.value_or(active_default);
    return input;
  }

  void CreateReasonOption(const Call& c) const {
    const std::optional<ReasonOptionInput> input = DecodeReasonOption(c.req, true);
    if (!input) return WriteError(c.w, 400, "INVALID_REQUEST");
    base::Result<Uuid> id = store_->CreateReasonOption(c.req.ctx, *input, c.actor);
    if (!id) return WriteStoreError(c.w, id.error());
    // The failure was answered above, so an empty error is passed. 201 marks the creation; the
    // update below answers 200.
    AnswerId(c.w, {}, "reasonId", *id, 201);
  }

  void UpdateReasonOption(const Call& c) const {
    const std::optional<Uuid> id = PathId(c.req, "reasonId");
    // An update that leaves out isActive deactivates the option.
    const std::optional<ReasonOptionInput> input =
        id ? DecodeReasonOption(c.req, false) : std::nullopt;
    if (!input) return WriteError(c.w, 400, "INVALID_REQUEST");
    // The input exists only if the path id was read, so *id is valid here.
    AnswerId(c.w, store_->UpdateReasonOption(c.req.ctx, *id, *input, c.actor), "reasonId", *id);
  }

  // The path names a version and no case, so this route cannot go through OnCase and makes the
  // same checks itself: id, edit right, then key and body.
  void VoidVersion(const Call& c) const {
    const std::optional<Uuid> version_id = PathId(c.req, "versionId");
    if (!version_id) return WriteError(c.w, 400, "INVALID_REQUEST");
    if (base::Error err = store_->access().RequireVersionEdit(c.req.ctx, c.actor, *version_id)) {
      return WriteStoreError(c.w, err);
    }
    auto request = KeyAndBody(c, kReasonMembers);
    if (!request) return;
    const auto& [m, body] = *request;
    std::optional<Uuid> reason;
    // A malformed id inside a well-formed body is 422, while a malformed path id, a missing key or
    // an undecodable body is 400. The other handlers keep the same split.
    if (!OptionalUuid(body["reasonOptionId"], reason)) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    AnswerId(c.w, store_->VoidVersion(c.req.ctx, m, reason, *version_id, body["detail"]),
             "versionId", *version_id);
  }

  void Outcome(const Call& c, const Uuid& case_id) const {
    auto request = KeyAndBody(c, kOutcomeMembers);
    if (!request) return;
    const auto& [m, body] = *request;
    // The outcome word is passed on as sent; it is not compared here with the words that
    // IsOutcomeFilter knows.
    OutcomeInput input{.outcome = body["outcome"], .detail = body["detail"]};
    // Both ids are optional here: blank ones stay nullopt, and whether the chosen outcome needs
    // one is left to the store.
    if (!OptionalUuid(body["winningVersionId"], input.winning_version_id) ||
        !OptionalUuid(body["reasonOptionId"], input.reason_option_id)) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    AnswerId(c.w, store_->ChangeOutcome(c.req.ctx, m, case_id, input), "caseId", case_id);
  }

  void Reopen(const Call& c, const Uuid& case_id) const {
    auto request = KeyAndBody(c, kReasonMembers);
    if (!request) return;
    const auto& [m, body] = *request;
    std::optional<Uuid> reason;
    if (!OptionalUuid(body["reasonOptionId"], reason)) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    // The reason comes before the case id in this call. Both are ids but the first is an optional,
    // so swapping them would need care.
    AnswerId(c.w, store_->Reopen(c.req.ctx, m, reason, case_id, body["detail"]), "caseId", case_id);
  }

  void PostWinStatus(const Call& c, const Uuid& case_id) const {
    auto request = KeyAndBody(c, kPostWinMembers);
    if (!request) return;
    const auto& [m, body] = *request;
    // The body has no ids or dates to read, so nothing is refused here after decoding; a bad
    // status comes back as a store error.
    AnswerId(c.w,
             store_->ChangePostWinStatus(c.req.ctx, m, case_id, body["status"], body["detail"]),
             "caseId", case_id);
  }

  void CreateFollowUp(const Call& c, const Uuid& case_id) const {
    auto request = KeyAndBody(c, kFollowUpMembers, kMaxFollowUpBodyBytes);
    if (!request) return;
    const auto& [m, body] = *request;
    // Views into body, which stays alive until the method ends. The fingerprint was made from the
    // untrimmed texts, so a retry has to repeat the blanks as well.
    const std::string_view note = Trimmed(body["note"]);
    const std::string_view next = Trimmed(body["nextFollowUpOn"]);
    FollowUpInput input{.note = std::string(note)};
    // Counted after trimming and in code points, the same measure the store applies, so a note of
    // 2000 three-byte characters passes.
    if (note.empty() || base::unicode::RuneCount(note) > kMaxFollowUpNote) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    // A blank day is accepted and leaves the field nullopt: such a follow-up is recorded without
    // changing the next date that an earlier one set.
    if (!next.empty()) {
      base::Result<base::timeutil::CivilDate> day = base::timeutil::ParseDate(next);
      if (!day) return WriteError(c.w, 422, "VALIDATION_ERROR");
      input.next_follow_up_on = *day;
    }
    AnswerId(c.w, store_->CreateFollowUp(c.req.ctx, m, case_id, input), "caseId", case_id);
  }

  // The answer carries the case's id, not the follow-up's. Sending the same key again succeeds
  // without a second event, while a new key for a follow-up already revoked answers 404.
  void RevokeFollowUp(const Call& c, const Uuid& case_id) const {
    std::optional<Mutation> m = KeyOnly(c);
    if (!m) return;
    const std::optional<Uuid> follow_up = PathId(c.req, "followUpId");
    if (!follow_up) return WriteError(c.w, 400, "INVALID_REQUEST");
    AnswerId(c.w, store_->RevokeFollowUp(c.req.ctx, *m, case_id, *follow_up), "caseId", case_id);
  }

  using FixedChange = base::Error (Store::*)(const base::Context&, const Mutation&, const Uuid&);
  // Only the canonical spelling of the id names the case itself; any other is no route here.
  void DeleteCase(const Call& c, const Uuid& case_id) const {
    // Reached after OnCase's checks, so an unreadable id has already given 400 and a case the
    // actor may not edit 404. What is left is an id that parses but is spelt otherwise than
    // ToString writes it.
    if (c.req.path != std::string(kCasesPath) + "/" + case_id.ToString()) {
      return WriteError(c.w, 405, "METHOD_NOT_ALLOWED");
    }
    Fixed(c, case_id, &Store::DeleteCase);
  }

  void RestoreCase(const Call& c, const Uuid& case_id) const {
    Fixed(c, case_id, &Store::RestoreCase);
  }

  // Carries out a keyed change that needs no input but the case. The store method comes as a
  // member pointer, so a new change of this kind needs the same signature.
  void Fixed(const Call& c, const Uuid& case_id, FixedChange change) const {
    std::optional<Mutation> m = KeyOnly(c);
    if (!m) return;
    // shared_ptr has no ->* operator, so the store is dereferenced first.
    AnswerId(c.w, ((*store_).*change)(c.req.ctx, *m, case_id), "caseId", case_id);
  }

  // Takes no Idempotency-Key: saving the same installment again lands on the same reminder, so a
  // repeat makes no second one.
  void SaveReminder(const Call& c, const Uuid& case_id) const {
    const std::optional<TextBody> body = DecodeTexts(c.req, kReminderMembers);
    if (!body) return WriteError(c.w, 400, "INVALID_REQUEST");
    // All three are required, so they are parsed directly: a blank one answers 422 instead of
    // counting as absent. They are not trimmed, unlike the day in CreateFollowUp.
    base::Result<Uuid> version = base::uuid::Parse((*body)["winningVersionId"]);
    base::Result<Uuid> installment = base::uuid::Parse((*body)["installmentRowId"]);
    base::Result<base::timeutil::CivilDate> expected =
        base::timeutil::ParseDate((*body)["expectedOn"]);
    if (!version || !installment || !expected) return WriteError(c.w, 422, "VALIDATION_ERROR");
    const ReminderInput input{.winning_version_id = *version,
                              .installment_row_id = *installment,
                              .expected_on = *expected,
                              .note = (*body)["note"]};
    AnswerId(c.w, store_->SaveReminder(c.req.ctx, c.actor, case_id, input), "caseId", case_id);
  }

  // Works without a key, so deleting twice shows: the first answers 204, the second 404.
  void DeleteReminder(const Call& c, const Uuid& case_id) const {
    const std::optional<Uuid> reminder = PathId(c.req, "reminderId");
    if (!reminder) return WriteError(c.w, 400, "INVALID_REQUEST");
    if (base::Error err = store_->DeleteReminder(c.req.ctx, c.actor, case_id, *reminder)) {
      return WriteStoreError(c.w, err);
    }
    c.w.WriteHeader(204);
  }

 private:
  // The methods are const, yet they change cases: the const covers the pointer and not the store
  // behind it.
  std::shared_ptr<Store> store_;
};

using CaseServe = void (Handler::*)(const Handler::Call&) const;

// A named function because the route table takes it as a template argument.
void WriteMethodNotAllowed(ResponseWriter& w) { WriteError(w, 405, "METHOD_NOT_ALLOWED"); }

// The mux serves HEAD through the GET patterns; they answer it as GET does.
constexpr auto kCaseRoutes = base::http::MakeRouteTable<CaseServe>(
    {
        {"GET /api/v1/quote-cases", &Handler::ListCases},
        {"GET /api/v1/quote-project-name-suggestions", &Handler::Suggestions},
        {"GET /api/v1/reason-options", &Handler::ListReasonOptions},
        {"POST /api/v1/reason-options", &Handler::CreateReasonOption},
        {"PATCH /api/v1/reason-options/{reasonId}", &Handler::UpdateReasonOption},
        {"POST /api/v1/quote-cases/{caseId}/outcome", &Handler::OnCase<&Handler::Outcome>},
        {"POST /api/v1/quote-cases/{caseId}/reopen", &Handler::OnCase<&Handler::Reopen>},
        {"POST /api/v1/quote-cases/{caseId}/follow-ups",
         &Handler::OnCase<&Handler::CreateFollowUp>},
        {"POST /api/v1/quote-cases/{caseId}/follow-ups/{followUpId}/revoke",
         &Handler::OnCase<&Handler::RevokeFollowUp>},
        {"DELETE /api/v1/quote-cases/{caseId}", &Handler::OnCase<&Handler::DeleteCase>},
        {"POST /api/v1/quote-cases/{caseId}/restore", &Handler::OnCase<&Handler::RestoreCase>},
        {"POST /api/v1/quote-versions/{versionId}/void", &Handler::VoidVersion},
        {"POST /api/v1/quote-cases/{caseId}/post-win-status",
         &Handler::OnCase<&Handler::PostWinStatus>},
        {"PUT /api/v1/quote-cases/{caseId}/payment-reminder",
         &Handler::OnCase<&Handler::SaveReminder>},
        {"DELETE /api/v1/quote-cases/{caseId}/payment-reminders/{reminderId}",
         &Handler::OnCase<&Handler::DeleteReminder>},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>(true));

// Defined after the table because it looks routes up there, and the table in turn needs the
// methods declared in the class.
void Handler::Serve(ResponseWriter& w, Request& req) const {
  // Comes before the route lookup, so without an acting user even a path or method that has no
  // route answers 401.
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return WriteError(w, 401, "UNAUTHENTICATED");
  // Find is given the response too; when it returns null there is no method to run and nothing
  // more is written here.
  if (const CaseServe* serve = kCaseRoutes.Find(w, req)) (this->**serve)(Call{w, req, *actor});
}

}  // namespace

// Taken from the table that Serve looks up in, so a route added there is listed here without a
// second edit.
const std::span<const std::string_view> kRoutes = kCaseRoutes.Patterns();

// The returned function shares ownership of the Handler, which in turn holds the store, so both
// live as long as a copy of the function does.
base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  auto handler = std::make_shared<const Handler>(std::move(store));
  return [handler](ResponseWriter& w, Request& req) { handler->Serve(w, req); };
}

}  // namespace caseflow
