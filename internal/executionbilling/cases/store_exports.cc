// The field-exchange exports of a case: the work package of one assignment with its evidence
// files, and the report results of one import. Both carry the source of the active company
// binding of the actor's organisation. Also the paired installations a case may be sent to.
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/json/writer.h"
#include "base/pg/row.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/field_exchange.h"
#include "internal/executionbilling/ledger/tree.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling {

using base::json::Value;
namespace tree = ledger::tree;

namespace {

// The limit counts raw bytes. Base64 turns a full file of 2,097,152 bytes into 2,796,204
// characters, which is why Export also measures the finished package.
constexpr size_t kMaxEvidenceFile = 2'097'152;
constexpr size_t kMaxEvidenceFiles = 20;

// At most limit + 1 bytes of the file, so that an oversized file shows without being read whole.
base::Result<std::string> ReadAtMost(int fd, size_t limit) {
  // The loop appends whole chunks and ends once out is larger than limit, so a result can run past
  // the limit by up to 65,536 bytes. A caller must test for a size above the limit, not for one
  // exact size.
  std::string out;
  char buffer[65536];
  while (out.size() <= limit) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that arrives before any byte was read loses nothing, so the same read is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error("read evidence file"));
    // Zero is the end of the file; an empty file gives an empty string, not an error.
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// The join ties the actor's user row to the organisation of the active binding, so an actor of
// another organisation yields no row. Exactly one row is needed, and a failed query is answered
// with ErrForbidden as well.
base::Result<Value> Store::ExportSource(const base::Context& ctx, const base::uuid::Uuid& actor) {
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT b.installation_id::text, b.organization_id::text, u.external_subject "
                  "FROM company_binding b JOIN local_users u ON u.id = $1 "
                  "AND u.tarnvik_organization_id = b.organization_id WHERE b.stage = 'ACTIVE'",
                  base::pg::Param::Uuid(actor.ToString()));
  if (!rows || rows->size() != 1) return base::Fail(ledger::ErrForbidden);
  const base::pg::Row& row = (*rows)[0];
  // A null subject becomes empty text and goes through the same Subject check as a stored one.
  const std::string subject = row.Get<std::string>(2).value_or("");
  if (!ledger::Subject(subject)) return base::Fail(ledger::ErrForbidden);
  return Value::Object()
      .Set("product", Value::String("varnestra"))
      .Set("installationId", Value::String(row.Get<std::string>(0).value_or("")))
      .Set("organizationId", Value::String(row.Get<std::string>(1).value_or("")))
      .Set("actorSubject", Value::String(subject));
}

// Rights, source and package come first, so no evidence file is opened for an actor who may not
// export. One bad attachment fails the whole export; it is not left out.
base::Result<Value> Store::Export(const base::Context& ctx, const base::uuid::Uuid& actor,
                                  const base::uuid::Uuid& case_id, std::string_view assignment_id) {
  base::Result<Value> c = Get(ctx, actor, case_id);
  if (!c) return c;
  if (!ledger::Has(*c, ledger::kManage, actor)) return base::Fail(ledger::ErrForbidden);
  base::Result<Value> source = ExportSource(ctx, actor);
  if (!source) return source;
  base::Result<Value> doc = ledger::WorkPackage(*c, assignment_id, *source, clock_());
  if (!doc) return doc;
  // The pointer leads into *c, which has to stay unchanged while it is used. It is dereferenced
  // right after the loop, which counts on WorkPackage having refused an id that is not in the
  // list.
  const Value* assignment = nullptr;
  for (const Value& a : tree::List(*c, "assignments")) {
    if (tree::Text(a, "id") == assignment_id) assignment = &a;
    if (assignment != nullptr) break;
  }
  // A missing or non-boolean canViewPrice counts as false. When it is true and the case names a
  // source version, MANAGE on the case is not enough: the actor must also be allowed to view that
  // version.
  const Value* prices = tree::Get(*assignment, "canViewPrice");
  const std::string_view version_text = tree::Text(*c, "sourceVersionId");
  if (prices != nullptr && prices->is_bool() && prices->bool_value() && !version_text.empty()) {
    base::Result<base::uuid::Uuid> version = base::uuid::ParseAnyForm(version_text);
    if (!version) return base::Fail(ledger::ErrInvalid);
    if (base::Error err = access_->RequireVersionView(ctx, actor, *version)) return base::Fail(err);
  }
  const std::span<const Value> ids = tree::List(*assignment, "attachmentVersionIds");
  if (ids.size() > kMaxEvidenceFiles) return base::Fail(ledger::ErrInvalid);
  Value evidence = Value::Array();
  for (const Value& id : ids) {
    const std::string_view text = id.is_string() ? id.string_value() : "";
    // ValidateAttachment has to run before OpenVersion, because the parse in that call is
    // dereferenced without a test. An id that is not a string arrives here as empty text.
    if (base::Error err = ValidateAttachment(ctx, actor, *c, text)) return base::Fail(err);
    base::Result<attachments::OpenedVersion> opened =
        files_->OpenVersion(ctx, *base::uuid::ParseAnyForm(text));
    if (!opened) return base::Fail(opened.error());
    base::Result<std::string> content = ReadAtMost(opened->file.get(), kMaxEvidenceFile);
    if (!content) return base::Fail(content.error());
    // The tests run from cheap to dear: a truncated file fails on its stored size before a hash is
    // taken.
    if (content->size() > kMaxEvidenceFile ||
        static_cast<int64_t>(content->size()) != opened->version.size_bytes ||
        ledger::HashBytes(*content) != opened->version.sha256) {
      return base::Fail(ledger::ErrInvalid);
    }
    evidence.Push(Value::Object()
                      .Set("id", Value::String(text))
                      .Set("name", Value::String(opened->version.original_filename))
                      .Set("mimeType", Value::String(opened->version.mime_type))
                      .Set("sha256", Value::String(opened->version.sha256))
                      .Set("contentBase64", Value::String(base::encoding::Base64Encode(
                                                base::encoding::ByteView(*content)))));
  }
  if (!evidence.elements().empty()) {
    // Members sorted by key: evidence falls between createdAt and format.
    Value sorted = Value::Object();
    // The format key triggers the insert, so a document without that key would come out without
    // its evidence.
    for (const base::json::Member& m : doc->members()) {
      if (m.key == "format") sorted.Set("evidence", std::move(evidence));
      sorted.Set(m.key.view(), m.value);
    }
    *doc = std::move(sorted);
  }
  // Measured on the written JSON, after the Base64 content has been added.
  if (base::json::Write(*doc).size() > ledger::kMaxFieldBatchBytes) {
    return base::Fail(ledger::ErrInvalid);
  }
  return doc;
}

// The source is fetched before the batch is looked up, so without an active binding even an
// unknown batch id is answered with ErrForbidden.
base::Result<Value> Store::ExportResults(const base::Context& ctx, const base::uuid::Uuid& actor,
                                         const base::uuid::Uuid& case_id,
                                         std::string_view batch_id) {
  base::Result<Value> c = Get(ctx, actor, case_id);
  if (!c) return c;
  if (!ledger::Has(*c, ledger::kManage, actor)) return base::Fail(ledger::ErrForbidden);
  base::Result<Value> source = ExportSource(ctx, actor);
  if (!source) return source;
  return ledger::ReportResults(*c, batch_id, *source, clock_());
}

// The case serves only as the check of rights; the recipients depend on the binding alone. A
// failed load keeps its own error here, while ExportSource turns a failed query into ErrForbidden.
base::Result<std::vector<exchange::PairedTuvo>> Store::PairedTuvoRecipients(
    const base::Context& ctx, const base::uuid::Uuid& actor, const base::uuid::Uuid& case_id) {
  base::Result<Value> c = Get(ctx, actor, case_id);
  if (!c) return base::Fail(c.error());
  if (!ledger::Has(*c, ledger::kManage, actor)) return base::Fail(ledger::ErrForbidden);
  platform::companyconnection::PostgresBindingStore bindings(pool_, clock_);
  base::Result<platform::companyconnection::CompanyBinding> b = bindings.Load(ctx);
  if (!b) return base::Fail(b.error());
  return devices_.pairedTuvo(ctx, *b);
}

}  // namespace executionbilling
