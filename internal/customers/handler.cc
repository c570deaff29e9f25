/*
 * Answers JSON requests about customers, their contacts, addresses and projects, and customer
 * levels by turning each into a store call. Serve settles the acting user, then the path ids, then
 * the route, and hands the chosen method all of this in a Call. That method decodes and checks its
 * body, if it takes one, and calls the store; the answer helpers turn the result into a data body,
 * an empty 204 or a mapped error. kCustomerRoutes feeds both the dispatch and the exported
 * kRoutes, so the two stay in step.
 */
#include <charconv>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/customers/customers.h"
#include "platform/auth/acting_user.h"

namespace customers {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::json::ObjectDecoder;
using base::json::Value;
using base::uuid::Uuid;

// The bodies here are a few short texts; a megabyte is far beyond any real one and keeps a
// client from making the server hold an arbitrary body.
constexpr std::size_t kMaxBodyBytes = 1 << 20;
// Used just for the recentQuote order when the query gives no page size; the plain list then runs
// without a limit.
constexpr int kDefaultRecentPageSize = 20;
// Inclusive, and a larger size is refused rather than cut down: 100 passes, 101 is an error.
constexpr int kMaxPageSize = 100;

// ---- answers ----

Value IdJson(const Uuid& id) { return Value::String(id.ToString()); }
Value TimeJson(base::Time t) { return Value::String(base::timeutil::FormatRfc3339Nano(t)); }
// An absent value is written as an explicit null, so the member itself is always there for the
// client.
Value OptionalIdJson(const std::optional<Uuid>& id) { return id ? IdJson(*id) : Value::Null(); }
Value OptionalTimeJson(const std::optional<base::Time>& t) {
  return t ? TimeJson(*t) : Value::Null();
}

// Shared by the list and the detail answer, so both carry the same summary members. Returns the
// object it was given, which lets DetailJson go on chaining its own members.
Value& SetSummaryMembers(Value& v, const Summary& s) {
  return v.Set("id", IdJson(s.id))
      .Set("taxId", Value::String(s.tax_id))
      .Set("legalName", Value::String(s.legal_name))
      .Set("note", Value::String(s.note))
      .Set("levelId", OptionalIdJson(s.level_id))
      .Set("levelName", Value::String(s.level_name))
      .Set("ruleText", Value::String(s.rule_text))
      .Set("updatedAt", TimeJson(s.updated_at))
      .Set("deletedAt", OptionalTimeJson(s.deleted_at));
}

Value SummaryJson(const Summary& s) {
  Value v = Value::Object();
  SetSummaryMembers(v, s);
  return v;
}

Value ContactJson(const Contact& c) {
  return Value::Object()
      .Set("id", IdJson(c.id))
      .Set("name", Value::String(c.name))
      .Set("title", Value::String(c.title))
      .Set("phone", Value::String(c.phone))
      .Set("email", Value::String(c.email))
      .Set("note", Value::String(c.note))
      .Set("isActive", Value::Bool(c.is_active));
}

Value AddressJson(const Address& a) {
  return Value::Object()
      .Set("id", IdJson(a.id))
      .Set("addressType", Value::String(a.address_type))
      .Set("address", Value::String(a.address))
      .Set("note", Value::String(a.note))
      .Set("isActive", Value::Bool(a.is_active));
}

// A case without versions gets an empty array, not null, and the versions keep the order the store
// gave them.
Value QuoteCaseJson(const QuoteCase& c) {
  Value versions = Value::Array();
  for (const QuoteVersion& v : c.versions) {
    versions.Push(Value::Object()
                      .Set("id", IdJson(v.id))
                      .Set("versionNo", Value::Number(v.version_no))
                      .Set("savedAt", TimeJson(v.saved_at))
                      .Set("grossTotal", Value::Number(v.gross_total)));
  }
  return Value::Object()
      .Set("id", IdJson(c.id))
      .Set("quoteNumber", Value::String(c.quote_number))
      .Set("outcome", Value::String(c.outcome))
      .Set("latestActivityAt", TimeJson(c.latest_activity_at))
      .Set("versions", std::move(versions));
}

// The converter is a plain function pointer taking one record, so each record's JSON function
// above can be passed as it is. An empty vector becomes an empty array.
template <typename T>
Value ListJson(const std::vector<T>& items, Value (*to_json)(const T&)) {
  Value list = Value::Array();
  for (const T& item : items) list.Push(to_json(item));
  return list;
}

// The summary members sit at the top level beside aliases, contacts, addresses and cases, not in
// an object of their own.
Value DetailJson(const Detail& d) {
  Value aliases = Value::Array();
  for (const std::string& a : d.aliases) aliases.Push(Value::String(a));
  Value v = Value::Object();
  SetSummaryMembers(v, d.summary)
      .Set("aliases", std::move(aliases))
      .Set("contacts", ListJson(d.contacts, &ContactJson))
      .Set("addresses", ListJson(d.addresses, &AddressJson))
      .Set("cases", ListJson(d.cases, &QuoteCaseJson));
  return v;
}

// The responsible contact appears twice, as a bare id and as the full contact record.
Value ProjectJson(const Project& p) {
  return Value::Object()
      .Set("id", IdJson(p.id))
      .Set("enterpriseCustomerId", IdJson(p.enterprise_customer_id))
      .Set("name", Value::String(p.name))
      .Set("varnestraFormat", Value::String(p.varnestra_format.text()))
      .Set("responsibleContactId", IdJson(p.responsible_contact_id))
      .Set("responsibleContact", ContactJson(p.responsible_contact))
      .Set("isActive", Value::Bool(p.is_active))
      .Set("updatedAt", TimeJson(p.updated_at));
}

Value LevelJson(const Level& l) {
  return Value::Object()
      .Set("id", IdJson(l.id))
      .Set("code", Value::String(l.code))
      .Set("name", Value::String(l.name))
      .Set("displayOrder", Value::Number(l.display_order))
      .Set("isActive", Value::Bool(l.is_active))
      .Set("ruleVersionNo", Value::Number(l.rule_version_no))
      .Set("ruleText", Value::String(l.rule_text))
      .Set("ruleEffectiveAt", OptionalTimeJson(l.rule_effective_at))
      .Set("canDelete", Value::Bool(l.can_delete));
}

// Successful bodies pass through here, which puts the payload under a single "data" member.
void WriteData(ResponseWriter& w, int status, Value data) {
  base::http::WriteJsonBody(w, status,
                            base::json::Write(Value::Object().Set("data", std::move(data))));
}

void WriteError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code, kErrorShape);
}

// The one mapping of store errors, in the order that decides for an error wrapping several.
void WriteStoreError(ResponseWriter& w, const base::Error& err) {
  // Order is part of the behaviour: an error wrapping both ErrNotFound and ErrConflict answers
  // 404. The last three share one status and code, so a client can't tell them apart by these.
  const base::http::ErrorMapping kMappings[] = {
      {quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {ErrNotFound, 404, "NOT_FOUND"},
      {ErrConflict, 409, "CONFLICT"},
      {ErrLevelInUse, 409, "CUSTOMER_LEVEL_IN_USE"},
      {ErrInvalidProject, 422, "VALIDATION_ERROR"},
      {ErrInvalidVarnestraFormat, 422, "VALIDATION_ERROR"},
      {ErrProjectFormatNotAllowed, 422, "VALIDATION_ERROR"},
  };
  base::http::WriteMappedError(w, err, kMappings, "customers", kErrorShape);
}

template <typename T>
void Answer(ResponseWriter& w, int status, const base::Result<T>& result,
            Value (*to_json)(const T&)) {
  // The converter runs on success alone, as a failed result holds no record to read.
  if (!result) return WriteStoreError(w, result.error());
  WriteData(w, status, to_json(*result));
}

template <typename T>
void AnswerList(ResponseWriter& w, const base::Result<std::vector<T>>& result,
                Value (*to_json)(const T&)) {
  if (!result) return WriteStoreError(w, result.error());
  WriteData(w, 200, ListJson(*result, to_json));
}

// {"data":{"<member>":"<id>"}} for the writes that return no record.
void AnswerId(ResponseWriter& w, int status, const base::Error& err, std::string_view member,
              const Uuid& id) {
  // An empty Error means success. The id is not read on failure, so the create methods may pass a
  // nil one along with their error.
  if (err) return WriteStoreError(w, err);
  WriteData(w, status, Value::Object().Set(std::string(member), IdJson(id)));
}

void AnswerNoContent(ResponseWriter& w, const base::Error& err) {
  if (err) return WriteStoreError(w, err);
  w.WriteHeader(204);
}

// ---- requests ----

std::string Trimmed(std::string_view text) { return std::string(base::unicode::TrimSpace(text)); }

// Exactly eight ASCII digits, with no check digit tested: "12345678" passes. The text must be
// trimmed first, as a surrounding space breaks the length.
bool IsTaxId(std::string_view text) {
  if (text.size() != 8) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A page size of 1 to 100 written as a decimal integer; nullopt for anything else.
std::optional<int> PageSize(std::string_view text) {
  // from_chars takes no leading plus sign, so one is removed here: "+20" gives 20, while "++20"
  // still fails.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing must use up the whole text, so "20x" is refused although 20 was read; a number too
  // large for an int comes back as an error in ec.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (n < 1 || n > kMaxPageSize) return std::nullopt;
  return n;
}

// Reads the body as exactly one JSON object of the members declare names; false when it is not
// one (over the cap, empty, not JSON, a second value, an unknown member, a wrong type).
bool DecodeBody(Request& req, const std::function<void(ObjectDecoder&)>& declare) {
  // The outputs named by declare may be partly written when this returns false, so a caller must
  // answer with an error and not use them.
  base::Result<std::string> body = req.ReadBody(kMaxBodyBytes);
  if (!body) return false;
  const base::Error err = base::json::DecodeStrict(*body, kMaxBodyBytes, [&](const Value& v) {
    // Finish comes after declare, since a member can be called unknown only once all the expected
    // names have been given.
    ObjectDecoder d(v, "");
    declare(d);
    return d.Finish();
  });
  return !err;
}

// An absent or null member leaves its output empty, as every member of these bodies may be
// absent and is then checked as the empty value.
void Text(ObjectDecoder& d, std::string_view name, std::string& out) {
  // The callback writes straight into the caller's variable, which has to outlive the decoding;
  // the callers here use locals of the method that runs DecodeBody.
  d.OptionalWith(name, [&out](const Value& v, const std::string& p) {
    return base::json::DecodeInto(v, p, out);
  });
}
void Flag(ObjectDecoder& d, std::string_view name, bool& out) {
  d.OptionalWith(name, [&out](const Value& v, const std::string& p) {
    return base::json::DecodeInto(v, p, out);
  });
}
void Id(ObjectDecoder& d, std::string_view name, std::optional<Uuid>& out) {
  // Read as text first and then parsed, with the member's path p added to a parse error. The
  // return type is spelled out because a bare {} gives the compiler nothing to deduce it from.
  d.OptionalWith(name, [&out](const Value& v, const std::string& p) -> base::Error {
    std::string text;
    if (base::Error err = base::json::DecodeInto(v, p, text)) return err;
    base::Result<Uuid> id = base::uuid::Parse(text);
    if (!id) return base::Wrap(id.error(), p);
    out = *id;
    return {};
  });
}

// An id that the matched pattern doesn't have stays nil, so a method should read only the ids its
// own route names.
struct PathIds {
  Uuid customer, level, contact, address, project;
};

// The five path ids: an absent or empty one is nil; false when one is present but no UUID.
bool ReadPathIds(const Request& req, PathIds& ids) {
  const std::pair<std::string_view, Uuid*> kNames[] = {
      {"customerId", &ids.customer}, {"levelId", &ids.level},     {"contactId", &ids.contact},
      {"addressId", &ids.address},   {"projectId", &ids.project},
  };
  for (const auto& [name, out] : kNames) {
    const std::string_view text = req.PathValue(name);
    // Skipped before parsing, because a route without this id is normal and must not count as a
    // malformed one.
    if (text.empty()) continue;
    base::Result<Uuid> id = base::uuid::Parse(text);
    if (!id) return false;
    *out = *id;
  }
  return true;
}

// A path id given as the nil UUID, which counts as absent when a route is chosen.
bool NilId(const Request& req, std::string_view name, const Uuid& id) {
  // The text test separates an id sent as the nil UUID from one the route doesn't have: the level
  // list has no customerId, so its nil customer is not reported.
  return !req.PathValue(name).empty() && id.IsNil();
}

// The methods are const and the data of a request travels in Call, so one instance serves all
// requests and store_ is its one member.
class Handler {
 public:
  explicit Handler(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  void Serve(ResponseWriter& w, Request& req) const;

  // Holds references to locals of Serve, so it is good only until the called method returns and
  // must not be kept.
  struct Call {
    ResponseWriter& w;
    Request& req;
    const Uuid& actor;
    const PathIds& ids;
  };

  // The routes of kCustomerRoutes.
  void ListCustomers(const Call& c) const {
    const std::string_view query = c.req.raw_query;
    // The page size is checked before the order is chosen, so "pageSize=0" answers 400 for either
    // list. An empty "pageSize=" counts as not given.
    const std::optional<std::string> page_size = base::http::QueryValue(query, "pageSize");
    std::optional<int> limit;
    if (page_size && !page_size->empty()) {
      limit = PageSize(*page_size);
      if (!limit) return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    // This order leaves search and includeDeleted unread. An absent sortBy compares unequal to the
    // text and falls through to the plain list.
    if (base::http::QueryValue(query, "sortBy") == "recentQuote") {
      return AnswerList(
          c.w,
          store_->ListRecentForActor(c.req.ctx, limit.value_or(kDefaultRecentPageSize), c.actor),
          &SummaryJson);
    }
    const std::string search = base::http::QueryValue(query, "search").value_or("");
    // Only the exact text "true" counts; "TRUE" or "1" leaves deleted customers out of the
    // request.
    const bool include_deleted = base::http::QueryValue(query, "includeDeleted") == "true";
    if (limit) {
      return AnswerList(c.w, store_->ListLimited(c.req.ctx, search, include_deleted, *limit),
                        &SummaryJson);
    }
    AnswerList(c.w, store_->List(c.req.ctx, search, include_deleted), &SummaryJson);
  }

  // A body that can't be decoded answers 400, while one with unusable values answers 422. A
  // missing taxId decodes as an empty text and so ends in 422.
  void CreateCustomer(const Call& c) const {
    std::string tax_id, legal_name, note;
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) {
          Text(d, "taxId", tax_id);
          Text(d, "legalName", legal_name);
          Text(d, "note", note);
        })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    tax_id = Trimmed(tax_id);
    legal_name = Trimmed(legal_name);
    if (!IsTaxId(tax_id) || legal_name.empty()) return WriteError(c.w, 422, "VALIDATION_ERROR");
    base::Result<Uuid> id = store_->Create(c.req.ctx, tax_id, legal_name, Trimmed(note), c.actor);
    // On failure the nil id merely fills the argument, as AnswerId writes the error instead.
    AnswerId(c.w, 201, id ? base::Error() : id.error(), "customerId", id.value_or(Uuid()));
  }

  void CustomerDetail(const Call& c) const {
    Answer(c.w, 200, store_->DetailForActor(c.req.ctx, c.ids.customer, c.actor), &DetailJson);
  }

  // Deleting and restoring are the same store call with the flag turned round, and both answer 204
  // without a body.
  void DeleteCustomer(const Call& c) const {
    AnswerNoContent(c.w, store_->SetDeleted(c.req.ctx, true, c.ids.customer, c.actor));
  }

  void RestoreCustomer(const Call& c) const {
    AnswerNoContent(c.w, store_->SetDeleted(c.req.ctx, false, c.ids.customer, c.actor));
  }

  void ListProjects(const Call& c) const {
    AnswerList(c.w, store_->ListProjects(c.req.ctx, c.ids.customer), &ProjectJson);
  }

  void AddContact(const Call& c) const { SaveContact(c, false); }
  // A nil contact id counts as absent, which makes the request the customer's own update.
  void UpdateContact(const Call& c) const {
    c.ids.contact.IsNil() ? UpdateCustomer(c) : SaveContact(c, true);
  }

  void AddAddress(const Call& c) const { SaveAddress(c, false); }
  // A nil address id counts as absent, which makes the request the customer's own update.
  void UpdateAddress(const Call& c) const {
    c.ids.address.IsNil() ? UpdateCustomer(c) : SaveAddress(c, true);
  }

  void ListLevels(const Call& c) const { AnswerList(c.w, store_->Levels(c.req.ctx), &LevelJson); }
  void CreateLevel(const Call& c) const { SaveLevel(c, false); }
  void UpdateLevel(const Call& c) const { SaveLevel(c, true); }
  void DeleteLevel(const Call& c) const {
    AnswerNoContent(c.w, store_->DeleteUnusedLevel(c.req.ctx, c.ids.level, c.actor));
  }

  // Also reached from the contact, address and project updates when their id is nil. The body must
  // then still be a customer's: one with a "name" member is unknown here and answers 400.
  void UpdateCustomer(const Call& c) const {
    std::string tax_id, legal_name, note;
    // taxId must stay declared although its value goes unused, because strict decoding refuses
    // undeclared members. A taxId of the wrong type still fails.
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) {
          Text(d, "taxId", tax_id);  // accepted and ignored: a tax id never changes
          Text(d, "legalName", legal_name);
          Text(d, "note", note);
        })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    legal_name = Trimmed(legal_name);
    if (legal_name.empty()) return WriteError(c.w, 422, "VALIDATION_ERROR");
    // A note left out reaches the store as an empty text, the same as a note sent empty; nothing
    // tells the store that it was absent.
    AnswerId(c.w, 200,
             store_->Update(c.req.ctx, c.ids.customer, legal_name, Trimmed(note), c.actor),
             "customerId", c.ids.customer);
  }

  void AddAlias(const Call& c) const {
    std::string alias;
    // Unlike the customer bodies, an undecodable alias body answers 422, the same as an empty
    // alias.
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) { Text(d, "alias", alias); })) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    alias = Trimmed(alias);
    if (alias.empty()) return WriteError(c.w, 422, "VALIDATION_ERROR");
    AnswerId(c.w, 201, store_->AddAlias(c.req.ctx, c.ids.customer, alias, c.actor), "customerId",
             c.ids.customer);
  }

  // Only the name is trimmed; the other texts go as sent, and an absent isActive is false.
  void SaveContact(const Call& c, bool update) const {
    Contact contact;
    // The body may carry an id, which has to be declared for strict decoding and must parse as a
    // UUID, but the contact to update is taken from the path.
    std::optional<Uuid> ignored_id;
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) {
          Id(d, "id", ignored_id);
          Text(d, "name", contact.name);
          Text(d, "title", contact.title);
          Text(d, "phone", contact.phone);
          Text(d, "email", contact.email);
          Text(d, "note", contact.note);
          Flag(d, "isActive", contact.is_active);
        })) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    contact.name = Trimmed(contact.name);
    if (contact.name.empty()) return WriteError(c.w, 422, "VALIDATION_ERROR");
    if (update) {
      // Set from the path before the store call, since the store gets the id inside the record.
      // Creation leaves it alone and answers with the id the store returns.
      contact.id = c.ids.contact;
      return AnswerId(c.w, 200, store_->UpdateContact(c.req.ctx, c.ids.customer, contact, c.actor),
                      "contactId", contact.id);
    }
    base::Result<Uuid> id = store_->AddContact(c.req.ctx, c.ids.customer, contact, c.actor);
    AnswerId(c.w, 201, id ? base::Error() : id.error(), "contactId", id.value_or(Uuid()));
  }

  // Works as SaveContact does, with two required texts, the type and the address. Both are
  // trimmed; the note goes as sent. The type is not compared with a list here, so any text that
  // isn't blank reaches the store.
  void SaveAddress(const Call& c, bool update) const {
    Address address;
    std::optional<Uuid> ignored_id;
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) {
          Id(d, "id", ignored_id);
          Text(d, "addressType", address.address_type);
          Text(d, "address", address.address);
          Text(d, "note", address.note);
          Flag(d, "isActive", address.is_active);
        })) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    address.address_type = Trimmed(address.address_type);
    address.address = Trimmed(address.address);
    if (address.address_type.empty() || address.address.empty()) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    if (update) {
      // As with contacts, the path decides which address is updated, whatever id the body carries.
      address.id = c.ids.address;
      return AnswerId(c.w, 200, store_->UpdateAddress(c.req.ctx, c.ids.customer, address, c.actor),
                      "addressId", address.id);
    }
    base::Result<Uuid> id = store_->AddAddress(c.req.ctx, c.ids.customer, address, c.actor);
    AnswerId(c.w, 201, id ? base::Error() : id.error(), "addressId", id.value_or(Uuid()));
  }

  // The members a project create and update share; false when one fails its rule.
  struct ProjectBody {
    std::string name;
    std::optional<Uuid> contact;
    bool is_active = false;

    void Declare(ObjectDecoder& d) {
      Text(d, "name", name);
      Id(d, "responsibleContactId", contact);
      Flag(d, "isActive", is_active);
    }
    // Must run after Declare and before the fields are used: it trims the name as well as checking
    // it, and its success is what lets the callers dereference contact.
    bool Valid() {
      name = Trimmed(name);
      return !name.empty() && contact && !contact->IsNil();
    }
  };

  void CreateProject(const Call& c) const {
    ProjectBody body;
    // Kept as a raw JSON value so that a wrong type can be judged after decoding: a format of 5
    // answers 422 here, where a typed member would have led to 400.
    std::optional<Value> format;
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) {
          body.Declare(d);
          // Any JSON value decodes; what is not one of the two format texts is a validation
          // failure rather than a decoding one.
          d.OptionalWith("varnestraFormat", [&format](const Value& v, const std::string&) {
            format = v;
            return base::Error();
          });
        })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    // The tests depend on their order: the format must be present before it is dereferenced and a
    // string before its text is read.
    if (!body.Valid() || !format || !format->is_string() ||
        !VarnestraFormat(format->string_value()).IsValid()) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    Answer(c.w, 201,
           store_->CreateProjectWithFormat(c.req.ctx, body.name, body.is_active,
                                           VarnestraFormat(format->string_value()), c.ids.customer,
                                           c.actor, *body.contact),
           &ProjectJson);
  }

  // The format is fixed at creation: a body that names it is no update body. A nil project id
  // counts as absent, which makes the request the customer's own update.
  void UpdateProject(const Call& c) const {
    // Decided before the body is read, because UpdateCustomer reads the request's body itself and
    // expects other members.
    if (c.ids.project.IsNil()) return UpdateCustomer(c);
    ProjectBody body;
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) { body.Declare(d); })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    if (!body.Valid()) return WriteError(c.w, 422, "VALIDATION_ERROR");
    // Customer, project, actor and contact are all Uuids, so the compiler would not notice two of
    // them swapped. Creation passes customer, actor and contact, without a project.
    Answer(c.w, 200,
           store_->UpdateProject(c.req.ctx, body.name, body.is_active, c.ids.customer,
                                 c.ids.project, c.actor, *body.contact),
           &ProjectJson);
  }

  void AssignLevel(const Call& c) const {
    std::optional<Uuid> level;
    // An absent or null customerLevelId is valid and hands the store no level, so an empty object
    // does the same as an explicit null. A nil UUID is not turned into null; it goes to the store
    // as an id.
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) { Id(d, "customerLevelId", level); })) {
      return WriteError(c.w, 400, "INVALID_REQUEST");
    }
    AnswerId(c.w, 200, store_->AssignLevel(c.req.ctx, c.ids.customer, level, c.actor), "customerId",
             c.ids.customer);
  }

  // A new level is always active, so creation ignores isActive.
  void SaveLevel(const Call& c, bool update) const {
    std::string code, name;
    // These starting values stand for absent members, so an update that leaves out displayOrder
    // and isActive sends 0 and false to the store instead of keeping the old ones.
    std::int32_t display_order = 0;
    bool is_active = false;
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) {
          Text(d, "code", code);
          Text(d, "name", name);
          d.OptionalWith("displayOrder", [&display_order](const Value& v, const std::string& p) {
            return base::json::DecodeInto(v, p, display_order);
          });
          Flag(d, "isActive", is_active);
        })) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    code = Trimmed(code);
    name = Trimmed(name);
    // An order of 0 is allowed, only negative ones are refused. Blank texts fail because both were
    // trimmed just before.
    if (code.empty() || name.empty() || display_order < 0) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    if (update) {
      return AnswerId(c.w, 200,
                      store_->UpdateLevel(c.req.ctx, c.ids.level, code, name, display_order,
                                          is_active, c.actor),
                      "levelId", c.ids.level);
    }
    base::Result<Uuid> id = store_->CreateLevel(c.req.ctx, code, name, display_order, c.actor);
    AnswerId(c.w, 201, id ? base::Error() : id.error(), "levelId", id.value_or(Uuid()));
  }

  void AddRuleVersion(const Call& c) const {
    std::string rule_text;
    if (!DecodeBody(c.req, [&](ObjectDecoder& d) { Text(d, "ruleText", rule_text); })) {
      return WriteError(c.w, 422, "VALIDATION_ERROR");
    }
    rule_text = Trimmed(rule_text);
    if (rule_text.empty()) return WriteError(c.w, 422, "VALIDATION_ERROR");
    // The id in the answer is the level's from the path, not one for the new rule version.
    AnswerId(c.w, 201, store_->AddRuleVersion(c.req.ctx, c.ids.level, rule_text, c.actor),
             "levelId", c.ids.level);
  }

 private:
  std::shared_ptr<Store> store_;
};

using CustomerServe = void (Handler::*)(const Handler::Call&) const;

// Serves two cases with one answer: a request that fits no route, through the table, and a nil
// customer or level id, through Serve.
void WriteMethodNotAllowed(ResponseWriter& w) { WriteError(w, 405, "METHOD_NOT_ALLOWED"); }

// HEAD, which the mux hands to the GET patterns, fits no route here.
constexpr auto kCustomerRoutes = base::http::MakeRouteTable<CustomerServe>(
    {
        {"GET /api/v1/enterprise-customers", &Handler::ListCustomers},
        {"POST /api/v1/enterprise-customers", &Handler::CreateCustomer},
        {"GET /api/v1/enterprise-customers/{customerId}", &Handler::CustomerDetail},
        {"PATCH /api/v1/enterprise-customers/{customerId}", &Handler::UpdateCustomer},
        {"DELETE /api/v1/enterprise-customers/{customerId}", &Handler::DeleteCustomer},
        {"POST /api/v1/enterprise-customers/{customerId}/restore", &Handler::RestoreCustomer},
        {"POST /api/v1/enterprise-customers/{customerId}/aliases", &Handler::AddAlias},
        {"POST /api/v1/enterprise-customers/{customerId}/contacts", &Handler::AddContact},
        {"PATCH /api/v1/enterprise-customers/{customerId}/contacts/{contactId}",
         &Handler::UpdateContact},
        {"GET /api/v1/enterprise-customers/{customerId}/projects", &Handler::ListProjects},
        {"POST /api/v1/enterprise-customers/{customerId}/projects", &Handler::CreateProject},
        {"PATCH /api/v1/enterprise-customers/{customerId}/projects/{projectId}",
         &Handler::UpdateProject},
        {"POST /api/v1/enterprise-customers/{customerId}/addresses", &Handler::AddAddress},
        {"PATCH /api/v1/enterprise-customers/{customerId}/addresses/{addressId}",
         &Handler::UpdateAddress},
        {"PUT /api/v1/enterprise-customers/{customerId}/level", &Handler::AssignLevel},
        {"GET /api/v1/customer-levels", &Handler::ListLevels},
        {"POST /api/v1/customer-levels", &Handler::CreateLevel},
        {"PATCH /api/v1/customer-levels/{levelId}", &Handler::UpdateLevel},
        {"DELETE /api/v1/customer-levels/{levelId}", &Handler::DeleteLevel},
        {"POST /api/v1/customer-levels/{levelId}/rule-versions", &Handler::AddRuleVersion},
    },
    base::http::UnroutedAnswer<&WriteMethodNotAllowed>());

// Expects a request whose path values are already filled in by the mux. The order of the checks
// fixes which error wins: without an acting user even a malformed id answers 401, and a malformed
// id answers 400 before the route is looked up.
void Handler::Serve(ResponseWriter& w, Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return WriteError(w, 401, "UNAUTHENTICATED");
  PathIds ids;
  if (!ReadPathIds(req, ids)) return WriteError(w, 400, "INVALID_REQUEST");
  const CustomerServe* serve = kCustomerRoutes.Find(w, req);
  // Find is given w so that it can answer an unrouted request itself; writing here as well would
  // answer twice.
  if (!serve) return;
  // The nil UUID counts as an absent path id: without its customer or level no route fits.
  if (NilId(req, "customerId", ids.customer) || NilId(req, "levelId", ids.level)) {
    // Contact, address and project ids are left out of this test, since their update methods turn
    // a nil one into the customer's own update.
    return WriteMethodNotAllowed(w);
  }
  (this->**serve)(Call{w, req, *actor, ids});
}

}  // namespace

// Taken from the table the dispatch uses, so a route added there shows up here without a second
// list to keep.
const std::span<const std::string_view> kRoutes = kCustomerRoutes.Patterns();

base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  auto handler = std::make_shared<const Handler>(std::move(store));
  // The lambda holds its own shared_ptr, so the handler and its store live as long as any copy of
  // the returned function.
  return [handler](ResponseWriter& w, Request& req) { handler->Serve(w, req); };
}

}  // namespace customers
