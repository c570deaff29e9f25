// The customer and project of a draft against the master data. An enterprise customer is found,
// or created, by its tax id; a project must be an active one of that customer whose responsible
// contact the document names; the ids and the master data's names are written back into the
// document, which is then calculated again. A draft reopened from a version keeps its case's
// customer and project.
#include <limits>
#include <string>
#include <utility>

#include "base/decimal/decimal.h"
#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/pg/row_scanner.h"
#include "internal/varnestras/calculation/document_calculation.h"
#include "internal/varnestras/draft/checks.h"
#include "internal/varnestras/draft/draft.h"

namespace varnestras::draft {
namespace {

using base::json::Value;
using base::pg::Param;

// The match is exact. The resolve functions touch the master data for this type alone, while
// customerIdentity and projectIdentity branch on kPersonal, so a third customer type would have to
// be thought through in both groups.
constexpr std::string_view kEnterprise = "ENTERPRISE";
constexpr std::string_view kPersonal = "PERSONAL";
// One message serves the relation refusals below; a client tells them apart by path and code.
constexpr std::string_view kRelationMessage =
    "The enterprise customer, project, and contact relationship is invalid.";

// Builds a validation error with exactly one field error, whose path points into the document from
// its root.
base::Error Refusal(std::string_view path, std::string_view code, std::string_view message) {
  return NewError(
      kValidationError,
      {{.Path = std::string(path), .Code = std::string(code), .Message = std::string(message)}});
}

base::Error RelationRefusal(std::string_view path, std::string_view code) {
  return Refusal(path, code, kRelationMessage);
}

constexpr std::string_view kProjectPath = "/header/enterpriseProjectId";
constexpr std::string_view kContactPath = "/header/customer/enterpriseContactId";
constexpr std::string_view kCustomerIdPath = "/header/customer/enterpriseCustomerId";

// Lifts the reader's size limit and raises nesting to the highest depth it allows, so that a
// document is not turned away here merely for being large. Failure comes back as the reader's own
// error, which callers replace or wrap.
base::Result<Value> ParseDocument(std::string_view text) {
  return base::json::Parse(text, {.max_bytes = std::numeric_limits<std::size_t>::max(),
                                  .max_depth = base::json::kMaxDepthLimit});
}

// The header and its customer of a parsed document, both objects.
base::Error HeaderAndCustomer(Value& root, Value*& header, Value*& customer) {
  // Both pointers lead into root, so they are usable only while root lives, and a change made
  // through them is a change of root. A missing or non-object header leaves customer null, which
  // lets the single check below cover both levels.
  header = root.is_object() ? root.Find("header") : nullptr;
  customer = header != nullptr && header->is_object() ? header->Find("customer") : nullptr;
  if (customer == nullptr || !customer->is_object()) {
    return Internal(base::Error("calculated document structure is invalid"));
  }
  return {};
}

// A missing member and one of another type both count as not holding the text: the number 5 does
// not match the text 5.
bool HasText(const Value& object, std::string_view key, std::string_view text) {
  const Value* v = object.Find(key);
  return v != nullptr && v->is_string() && v->string_value() == text;
}

// A member set to text, or removed when text is empty and removal is asked for.
void SetText(Value& object, std::string_view key, std::string_view text, bool remove_empty) {
  // With remove_empty false an empty text is stored as an empty string. With it true the member
  // disappears, since LacksOrHolds takes absence, not an empty string, as the form of an empty
  // text.
  if (remove_empty && text.empty()) {
    std::erase_if(object.members(), [&](const base::json::Member& m) { return m.key == key; });
    return;
  }
  object.Set(std::string(key), Value::String(std::string(text)));
}

// Tells whether SetText with remove_empty would leave the member as it is. For an empty text the
// member must be absent: a phone of "" in the document does not pass, and the document is then
// rewritten without it.
bool LacksOrHolds(const Value& object, std::string_view key, std::string_view text) {
  return text.empty() ? object.Find(key) == nullptr : HasText(object, key, text);
}

// The rewritten document, calculated again; a document that no longer calculates is refused
// without field errors (its own were settled before the rewrite).
base::Result<document::Result> Recalculate(const Value& root) {
  base::Result<calculation::DocumentCalculation> c =
      calculation::Calculate(base::json::Write(root, {.html_safe = true}));
  if (!c) return base::Fail(Internal(c.error()));
  if (!c->FieldErrors.empty()) return base::Fail(NewError(kValidationError));
  return std::move(c->Result);
}

// A missing member or one that is not a string reads as empty text instead of failing.
std::string CustomerText(const Value& customer, std::string_view key) {
  const Value* v = customer.Find(key);
  return v != nullptr && v->is_string() ? std::string(v->string_value()) : std::string();
}

// Finds the live customer of the tax id, or creates it. A soft-deleted customer keeps its tax
// id, so the upsert returns no row for it.
base::Result<std::optional<std::string>> UpsertCustomer(const base::Context& ctx, base::pg::Tx& tx,
                                                        base::Time now,
                                                        const base::uuid::Uuid& actor,
                                                        const std::string& tax_id,
                                                        const std::string& name) {
  // Most autosaves name a customer that exists: a read spares them a write of its row.
  base::Result<base::pg::Rows> existing = tx.Query(
      ctx, "SELECT id::text, deleted_at IS NULL FROM enterprise_customers WHERE tax_id = $1",
      tax_id);
  // The result has three outcomes to keep apart: an error when a query or decoding fails, an empty
  // optional when the tax id belongs to a deleted customer, and an id when the customer is live or
  // was just created.
  if (!existing) return base::Fail(existing.error());
  // A row found here is answered without any write, so the name passed in does not replace the
  // stored legal name. The name is used for a newly inserted customer only.
  if (!existing->empty()) {
    base::pg::RowScanner s((*existing)[0]);
    std::string id = s.Get<std::string>();
    const bool live = s.Get<bool>();
    if (base::Error err = s.Finish("enterprise customer")) return base::Fail(err);
    if (live) return id;
    return std::nullopt;
  }
  // A concurrent create of the same tax id makes this wait for that transaction; the update of
  // nothing then returns the row it committed, which a plain read would not yet see.
  base::Result<base::pg::Rows> rows =
      tx.Query(ctx,
               "INSERT INTO enterprise_customers (id, tax_id, legal_name, created_at, created_by, "
               "updated_at, updated_by) VALUES ($1, $2, $3, $4, $5, $4, $5) "
               "ON CONFLICT (tax_id) DO UPDATE SET tax_id = EXCLUDED.tax_id "
               "WHERE enterprise_customers.deleted_at IS NULL RETURNING id::text",
               Param::Uuid(base::uuid::NewV4().ToString()), tax_id, name,
               Param::Timestamptz(now.UnixMicros()), Param::Uuid(actor.ToString()));
  if (!rows) return base::Fail(rows.error());
  // With a conflict on a deleted row the WHERE clause stops the update, and RETURNING then gives
  // nothing. This covers a row that the first read did not see.
  if (rows->empty()) return std::nullopt;
  base::Result<std::string> id = (*rows)[0].Get<std::string>(0);
  if (!id) return base::Fail(id.error());
  return *id;
}

// Compares in three steps, from strict to loose. Equal texts need no parsing; differing texts,
// such as 1.5 and 1.50, are compared as decimals; only when one of them is no decimal for the
// parser are both compared as doubles. Numbers that fail there too are unequal.
bool EqualNumbers(const Value& a, const Value& b) {
  if (a.number_text() == b.number_text()) return true;
  base::Result<base::decimal::Decimal> x = base::decimal::Parse(a.number_text());
  base::Result<base::decimal::Decimal> y = base::decimal::Parse(b.number_text());
  if (x && y) return *x == *y;
  base::Result<double> p = a.ToDouble();
  base::Result<double> q = b.ToDouble();
  return p && q && *p == *q;
}

// Compares two JSON values by content, descending one call per nesting level. Types must agree
// first, so null equals only null, and the text 1 never equals the number 1.
bool EqualValues(const Value& a, const Value& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case base::json::Type::kNull:
      return true;
    case base::json::Type::kBool:
      return a.bool_value() == b.bool_value();
    case base::json::Type::kNumber:
      return EqualNumbers(a, b);
    case base::json::Type::kString:
      return a.string_value() == b.string_value();
    case base::json::Type::kArray: {
      // Order counts in arrays: [1,2] and [2,1] have equal sizes but differ at index 0.
      if (a.elements().size() != b.elements().size()) return false;
      for (std::size_t i = 0; i < a.elements().size(); ++i) {
        if (!EqualValues(a.elements()[i], b.elements()[i])) return false;
      }
      return true;
    }
    case base::json::Type::kObject: {
      // Member order does not count, as each key is looked up in b. The size check is needed
      // because the loop walks a alone: without it {"x":1} would equal {"x":1,"y":2}.
      if (a.members().size() != b.members().size()) return false;
      for (const base::json::Member& m : a.members()) {
        const Value* other = b.Find(m.key);
        if (other == nullptr || !EqualValues(m.value, *other)) return false;
      }
      return true;
    }
  }
  return false;
}

}  // namespace

// An absent text and a malformed one both give an empty optional. Callers that must refuse the
// malformed one therefore test the text for presence before they call this.
std::optional<base::uuid::Uuid> ParsedId(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(*text);
  return id ? std::optional(*id) : std::nullopt;
}

// Calculates a document as the client sent it. Unlike Recalculate it hands the field errors on,
// because here they concern the client's own input; a calculation that cannot run at all is an
// internal error.
base::Result<document::Result> calculate(std::string_view document) {
  base::Result<calculation::DocumentCalculation> c = calculation::Calculate(document);
  if (!c) return base::Fail(Internal(c.error()));
  if (!c->FieldErrors.empty()) return base::Fail(NewError(kValidationError, c->FieldErrors));
  return std::move(c->Result);
}

// Works in the caller's transaction, so a customer created here vanishes if the caller rolls back.
// It must run before resolveEnterpriseProject, which reads the customer id that this step puts
// into the document and, through the recalculation, into the snapshot.
base::Result<document::Result> resolveEnterpriseCustomer(const base::Context& ctx, base::pg::Tx& tx,
                                                         base::Time now,
                                                         const base::uuid::Uuid& actor,
                                                         document::Result result) {
  if (result.CustomerType != kEnterprise) return result;
  base::Result<Value> snapshot = ParseDocument(result.CustomerSnapshot);
  if (!snapshot || !snapshot->is_object()) {
    return base::Fail(Internal(base::Error("decode enterprise customer snapshot")));
  }
  base::Result<std::optional<std::string>> id = UpsertCustomer(
      ctx, tx, now, actor, CustomerText(*snapshot, "taxId"), CustomerText(*snapshot, "name"));
  if (!id) return base::Fail(Internal(base::Wrap(id.error(), "resolve enterprise customer")));
  // The outer result was checked above; an empty inner optional means the tax id is held by a
  // deleted customer. This is refused without a field error, and the reason travels only as the
  // cause.
  if (!*id) {
    return base::Fail(
        NewError(kValidationError, {}, base::Error("enterprise customer tax id is deleted")));
  }

  // The calculation gives the same document for the same text: nothing to write, nothing to
  // calculate again. The snapshot is the document's customer byte for byte.
  if (HasText(*snapshot, "enterpriseCustomerId", **id)) return result;
  base::Result<Value> root = ParseDocument(result.Document);
  if (!root) return base::Fail(Internal(root.error()));
  Value* header = nullptr;
  Value* customer = nullptr;
  if (base::Error err = HeaderAndCustomer(*root, header, customer)) return base::Fail(err);
  // The customer is edited inside root, so writing root afterwards carries the new id. The
  // snapshot parsed earlier is a separate copy and stays unchanged.
  customer->Set("enterpriseCustomerId", Value::String(**id));
  return Recalculate(*root);
}

// Checks the project and contact named by the document and copies their current names into it.
// project_required forbids leaving the project out; an autosave sets it for a reopened draft whose
// case already has a project.
base::Result<document::Result> resolveEnterpriseProject(const base::Context& ctx, base::pg::Tx& tx,
                                                        bool project_required,
                                                        document::Result result) {
  const std::optional<std::string>& project_text = result.EnterpriseProjectID;
  const std::optional<std::string>& contact_text = result.EnterpriseContactID;
  if (result.CustomerType != kEnterprise) {
    if (project_text) {
      return base::Fail(RelationRefusal(kProjectPath, "ENTERPRISE_PROJECT_NOT_ALLOWED"));
    }
    return result;
  }
  // Project and contact come as a pair. Neither is fine unless a project is required; just one of
  // them is refused below, at the contact path whichever is missing.
  if (!project_text && !contact_text) {
    if (project_required) {
      return base::Fail(RelationRefusal(kProjectPath, "ENTERPRISE_PROJECT_REQUIRED"));
    }
    return result;
  }
  if (!project_text || !contact_text) {
    return base::Fail(RelationRefusal(kContactPath, "ENTERPRISE_PROJECT_RELATION_INCOMPLETE"));
  }
  // The ids are parsed before the query, so a malformed one becomes a field error at its own path
  // instead of a database failure.
  const std::optional<base::uuid::Uuid> project = ParsedId(project_text);
  if (!project) return base::Fail(RelationRefusal(kProjectPath, "ENTERPRISE_PROJECT_INVALID"));
  const std::optional<base::uuid::Uuid> contact = ParsedId(contact_text);
  if (!contact) return base::Fail(RelationRefusal(kContactPath, "ENTERPRISE_CONTACT_INVALID"));
  // The customer id is read from the snapshot, not from the query, because the query must prove
  // that the project belongs to that very customer. Whatever goes wrong in reading it is reported
  // at the customer id's path.
  base::Result<CustomerIdentity> identity = customerIdentity(result);
  if (!identity || !identity->enterprise_customer_id) {
    return base::Fail(RelationRefusal(kCustomerIdPath, "ENTERPRISE_CUSTOMER_INVALID"));
  }

  // One query proves the whole relation: the customer is not deleted, the project is active and
  // belongs to it, and the named contact is active, belongs to the same customer and is the
  // project's responsible one. A null phone or email comes back as empty text, which later means
  // removing the member.
  base::Result<base::pg::Row> row = tx.QueryRow(
      ctx,
      "SELECT p.name, ct.name, COALESCE(ct.phone, ''), COALESCE(ct.email, '') "
      "FROM enterprise_projects p "
      "JOIN enterprise_customers c ON c.id = p.enterprise_customer_id AND c.deleted_at IS NULL "
      "JOIN enterprise_contacts ct ON ct.id = p.responsible_contact_id "
      "AND ct.enterprise_customer_id = p.enterprise_customer_id "
      "WHERE p.id = $1 AND p.enterprise_customer_id = $2 AND ct.id = $3 AND p.is_active "
      "AND ct.is_active",
      Param::Uuid(project->ToString()), Param::Uuid(identity->enterprise_customer_id->ToString()),
      Param::Uuid(contact->ToString()));
  // No row tells only that some part of the relation failed, not which, so one code stands for all
  // of them.
  if (!row && base::Is(row.error(), base::pg::kNoRows)) {
    return base::Fail(RelationRefusal(kProjectPath, "ENTERPRISE_PROJECT_RELATION_INVALID"));
  }
  if (!row) return base::Fail(Internal(base::Wrap(row.error(), "read enterprise project")));
  // The reads go by position and must follow the SELECT list. Finish reports a failed read, so the
  // values count only after it.
  base::pg::RowScanner s(*row);
  const auto project_name = s.Get<std::string>();
  const auto contact_name = s.Get<std::string>();
  const auto phone = s.Get<std::string>();
  const auto email = s.Get<std::string>();
  if (base::Error err = s.Finish("enterprise project")) return base::Fail(Internal(err));

  const std::string project_id = project->ToString();
  const std::string contact_id = contact->ToString();
  base::Result<Value> snapshot = ParseDocument(result.CustomerSnapshot);
  // The ids are compared as text, not as parsed ids. An id spelled differently from ToString's
  // form therefore fails this test, and the document is rewritten with the uniform spelling.
  if (snapshot && snapshot->is_object() && result.EnterpriseProjectID == project_id &&
      result.ProjectName == project_name && HasText(*snapshot, "enterpriseContactId", contact_id) &&
      HasText(*snapshot, "contactName", contact_name) && LacksOrHolds(*snapshot, "phone", phone) &&
      LacksOrHolds(*snapshot, "email", email)) {
    return result;  // already the master data's: the same text calculates the same
  }
  base::Result<Value> root = ParseDocument(result.Document);
  if (!root) return base::Fail(Internal(root.error()));
  Value* header = nullptr;
  Value* customer = nullptr;
  if (base::Error err = HeaderAndCustomer(*root, header, customer)) return base::Fail(err);
  SetText(*header, "enterpriseProjectId", project_id, false);
  SetText(*header, "projectName", project_name, false);
  SetText(*customer, "enterpriseContactId", contact_id, false);
  SetText(*customer, "contactName", contact_name, false);
  // Contact details the master data lacks are removed from the document: a phone sent by the
  // client does not survive when the contact has none.
  SetText(*customer, "phone", phone, true);
  SetText(*customer, "email", email, true);
  return Recalculate(*root);
}

// A personal customer has no id, so its whole snapshot is its identity. Any other type is
// identified by the customer id inside the snapshot, and a successful result for it always carries
// that id.
base::Result<CustomerIdentity> customerIdentity(const document::Result& result) {
  if (result.CustomerType == kPersonal) {
    return CustomerIdentity{.customer_type = result.CustomerType,
                            .personal_snapshot = result.CustomerSnapshot};
  }
  base::Result<Value> snapshot = ParseDocument(result.CustomerSnapshot);
  if (!snapshot || !snapshot->is_object()) {
    return base::Fail(Internal(base::Error("decode customer snapshot")));
  }
  const Value* id_text = snapshot->Find("enterpriseCustomerId");
  // A number or object in place of the id is a broken document and thus internal. A missing, null
  // or malformed id passes on to the parse below and is answered as a validation error.
  if (id_text != nullptr && !id_text->is_string() && !id_text->is_null()) {
    return base::Fail(Internal(base::Error("decode customer snapshot: enterpriseCustomerId")));
  }
  const std::optional<base::uuid::Uuid> id =
      ParsedId(id_text != nullptr && id_text->is_string()
                   ? std::optional(std::string(id_text->string_value()))
                   : std::nullopt);
  if (!id) {
    return base::Fail(
        NewError(kValidationError, {}, base::Error("enterprise customer id is not a uuid")));
  }
  return CustomerIdentity{.customer_type = result.CustomerType, .enterprise_customer_id = id};
}

// Reads the project id from the calculated result without asking the database. No project is a
// success with an empty optional; only a present but malformed id is an error.
base::Result<std::optional<base::uuid::Uuid>> projectIdentity(const document::Result& result) {
  if (result.CustomerType == kPersonal || !result.EnterpriseProjectID) {
    return std::optional<base::uuid::Uuid>();
  }
  const std::optional<base::uuid::Uuid> id = ParsedId(result.EnterpriseProjectID);
  if (!id) return base::Fail(RelationRefusal(kProjectPath, "ENTERPRISE_PROJECT_INVALID"));
  return id;
}

// Takes the id as text, so it can refuse a malformed one before varnestraFormatForProjectID would
// see an empty optional and answer with the standard format.
base::Result<std::string> projectVarnestraFormat(const base::Context& ctx, base::pg::Tx& tx,
                                                 const std::optional<std::string>& project_id) {
  if (!project_id) return std::string(kFormatStandard);
  const std::optional<base::uuid::Uuid> id = ParsedId(project_id);
  if (!id) return base::Fail(RelationRefusal(kProjectPath, "ENTERPRISE_PROJECT_INVALID"));
  return varnestraFormatForProjectID(ctx, tx, id);
}

// Looks the project up by id alone, whether active or not, so the format of a case's project stays
// readable after the project is deactivated. Without a project the standard format applies.
base::Result<std::string> varnestraFormatForProjectID(
    const base::Context& ctx, base::pg::Tx& tx, const std::optional<base::uuid::Uuid>& project_id) {
  if (!project_id) return std::string(kFormatStandard);
  base::Result<base::pg::Row> row =
      tx.QueryRow(ctx, "SELECT varnestra_format FROM enterprise_projects WHERE id = $1",
                  Param::Uuid(project_id->ToString()));
  if (!row && base::Is(row.error(), base::pg::kNoRows)) {
    return base::Fail(RelationRefusal(kProjectPath, "ENTERPRISE_PROJECT_INVALID"));
  }
  if (!row) return base::Fail(Internal(base::Wrap(row.error(), "read varnestra format")));
  base::Result<std::string> format = row->Get<std::string>(0);
  if (!format) return base::Fail(Internal(format.error()));
  // A stored value outside the two known formats is an internal error, because the client's
  // document did not cause it.
  if (*format != kFormatStandard && *format != kFormatPcces) {
    return base::Fail(Internal(base::Error("invalid stored varnestra format")));
  }
  return *format;
}

// Checks that a reopened draft still names its case's customer and project. The result must
// already be resolved, as both ids are taken from it as they stand.
base::Error validateIdentity(const CaseIdentity& c, const document::Result& result) {
  static constexpr std::string_view kCustomerMessage =
      "The varnestra customer does not match the varnestra case.";
  const base::Error customer_mismatch =
      Refusal("/header/customer", "CUSTOMER_IDENTITY_MISMATCH", kCustomerMessage);
  base::Result<CustomerIdentity> identity = customerIdentity(result);
  if (!identity) return identity.error();
  if (identity->customer_type != c.customer_type) return customer_mismatch;
  if (identity->customer_type == kEnterprise) {
    // Customer id and tax id must both agree. One missing on either side is a mismatch, also when
    // both sides lack it.
    if (!identity->enterprise_customer_id || !c.enterprise_customer_id ||
        *identity->enterprise_customer_id != *c.enterprise_customer_id || !result.EnterpriseTaxID ||
        !c.customer_tax_id || *result.EnterpriseTaxID != *c.customer_tax_id) {
      return customer_mismatch;
    }
    base::Result<std::optional<base::uuid::Uuid>> project = projectIdentity(result);
    if (!project) return project.error();
    // A case without a project accepts whichever the document names. Once the case has one, a
    // different project and no project at all are both refused.
    if (c.enterprise_project_id && *project != c.enterprise_project_id) {
      return Refusal(kProjectPath, "PROJECT_IDENTITY_MISMATCH",
                     "The varnestra project does not match the varnestra case.");
    }
    return {};
  }
  // The case's snapshot is stored as jsonb, which keeps neither white space nor member order, so a
  // comparison of the texts would refuse an unchanged customer.
  if (!c.personal_snapshot || !jsonEqual(result.CustomerSnapshot, *c.personal_snapshot)) {
    return customer_mismatch;
  }
  return {};
}

// Text that does not parse equals nothing, not even the same text.
bool jsonEqual(std::string_view a, std::string_view b) {
  base::Result<Value> x = ParseDocument(a);
  base::Result<Value> y = ParseDocument(b);
  return x && y && EqualValues(*x, *y);
}

}  // namespace varnestras::draft
