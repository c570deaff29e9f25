#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context/slots.h"
#include "base/fsutil/files.h"
#include "base/http/content_disposition.h"
#include "base/http/file_server.h"
#include "base/http/json_response.h"
#include "base/http/multipart.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/attachments/attachments.h"
#include "platform/auth/acting_user.h"

namespace attachments {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::json::Value;
using base::uuid::Uuid;

// The upload cap, the whole multipart body as sent.
constexpr std::uint64_t kMaxUploadBytes = 31'457'280;
// Parts above this go to a temporary file in the attachment directory, so a 30 MiB upload never
// sits in memory and its copy into the store stays on one file system.
constexpr std::size_t kUploadMemoryBytes = 1 << 20;
// Uploads parsed at once; the others wait their turn, which bounds memory and temporary files.
constexpr int kParallelUploads = 4;
// A link or copy body is two ids and a name.
constexpr std::size_t kMaxJsonBodyBytes = 64 * 1024;
constexpr mode_t kDirectoryMode = 0750;

Value IdJson(const Uuid& id) { return Value::String(id.ToString()); }
Value TimeJson(base::Time t) { return Value::String(base::timeutil::FormatRfc3339Nano(t)); }

Value VersionJson(const Version& v) {
  return Value::Object()
      .Set("id", IdJson(v.id))
      .Set("versionNo", Value::Number(v.version_no))
      .Set("originalFilename", Value::String(v.original_filename))
      .Set("mimeType", Value::String(v.mime_type))
      .Set("sizeBytes", Value::Number(v.size_bytes))
      .Set("sha256", Value::String(v.sha256))
      .Set("createdAt", TimeJson(v.created_at));
}

Value AttachmentJson(const Attachment& a) {
  Value versions = Value::Array();
  for (const Version& v : a.versions) versions.Push(VersionJson(v));
  return Value::Object()
      .Set("id", IdJson(a.id))
      .Set("displayName", Value::String(a.display_name))
      .Set("displayOrder", Value::Number(a.display_order))
      .Set("currentAttachmentVersionId", IdJson(a.current_attachment_version))
      .Set("versions", std::move(versions));
}

Value CandidateJson(const Candidate& c) {
  return Value::Object()
      .Set("attachmentId", IdJson(c.attachment_id))
      .Set("attachmentVersionId", IdJson(c.attachment_version_id))
      .Set("displayName", Value::String(c.display_name))
      .Set("versionNo", Value::Number(c.version_no))
      .Set("originalFilename", Value::String(c.original_filename))
      .Set("sourceQuoteVersionId", IdJson(c.source_quote_version))
      .Set("sourceVersionNo", Value::Number(c.source_version_no));
}

Value MutationJson(const MutationResult& r) {
  return Value::Object()
      .Set("attachmentId", IdJson(r.attachment_id))
      .Set("attachmentVersionId", IdJson(r.attachment_version_id));
}

template <typename T>
Value ListJson(const std::vector<T>& items, Value (*to_json)(const T&)) {
  Value list = Value::Array();
  for (const T& item : items) list.Push(to_json(item));
  return list;
}

void WriteError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

// The one mapping of store, access and upload errors, in the order that decides for an error
// wrapping several. An upload the server could not keep (its disk, not the request) is none of
// these: a 500, logged.
void WriteStoreError(ResponseWriter& w, const base::Error& err) {
  const base::http::ErrorMapping kMappings[] = {
      {quoteaccess::ErrUnauthenticated, 401, "UNAUTHENTICATED"},
      {quoteaccess::ErrNotFound, 404, "NOT_FOUND"},
      {ErrNotFound, 404, "NOT_FOUND"},
      {ErrInvalidState, 409, "CASE_STATE_CONFLICT"},
      {ErrInvalidInput, 422, "VALIDATION_ERROR"},
      {ErrIdempotencyReused, 409, "IDEMPOTENCY_KEY_REUSED"},
      // A form that does not read is answered as one too large: the web application treats
      // both as "this file cannot be taken".
      {base::http::kFormTooLarge, 413, "FILE_TOO_LARGE"},
      {base::http::kFormUnreadable, 413, "FILE_TOO_LARGE"},
  };
  base::http::WriteMappedError(w, err, kMappings, "attachments");
}

template <typename T>
void Answer(ResponseWriter& w, int status, const base::Result<T>& result, Value json) {
  if (!result) return WriteStoreError(w, result.error());
  base::http::WriteJsonBody(w, status,
                            base::json::Write(Value::Object().Set("data", std::move(json))));
}

template <typename T>
void AnswerList(ResponseWriter& w, const base::Result<std::vector<T>>& result,
                Value (*to_json)(const T&)) {
  Answer(w, 200, result, result ? ListJson(*result, to_json) : Value());
}

void AnswerMutation(ResponseWriter& w, const base::Result<MutationResult>& result) {
  Answer(w, 201, result, result ? MutationJson(*result) : Value());
}

std::optional<Uuid> ParseId(std::string_view text) {
  base::Result<Uuid> id = base::uuid::Parse(text);
  if (!id) return std::nullopt;
  return *id;
}

// The body as one JSON object whose members are all optional strings; the literal null is an
// object without members. False for anything else: over the cap, not JSON, a second value, an
// unknown member, a member that is no string.
bool DecodeStrings(Request& req,
                   std::initializer_list<std::pair<std::string_view, std::string*>> members) {
  base::Result<std::string> body = req.ReadBody(kMaxJsonBodyBytes);
  if (!body) return false;
  const base::Error err = base::json::DecodeStrict(*body, kMaxJsonBodyBytes, [&](const Value& v) {
    if (v.is_null()) return base::Error();
    base::json::ObjectDecoder d(v, "");
    std::vector<std::optional<std::string>> values(members.size());
    std::size_t i = 0;
    for (const auto& [name, out] : members) d.Optional(name, values[i++]);
    if (base::Error err = d.Finish()) return err;
    i = 0;
    for (const auto& [name, out] : members) *out = values[i++].value_or("");
    return base::Error();
  });
  return !err;
}

class Handler {
 public:
  explicit Handler(std::shared_ptr<Store> store)
      : store_(std::move(store)), upload_slots_(std::make_shared<base::Slots>(kParallelUploads)) {}

  void Serve(ResponseWriter& w, Request& req) const;

  // The routes of kAttachmentRoutes.
  void ListAttachments(ResponseWriter& w, Request& req, const Uuid& actor) const {
    const std::optional<Uuid> version = AccessibleVersion(w, req, actor, false);
    if (version) AnswerList(w, store_->List(req.ctx, *version), &AttachmentJson);
  }

  void ListCandidates(ResponseWriter& w, Request& req, const Uuid& actor) const {
    const std::optional<Uuid> version = AccessibleVersion(w, req, actor, false);
    if (version) AnswerList(w, store_->ListCandidates(req.ctx, *version), &CandidateJson);
  }

  void UploadAttachment(ResponseWriter& w, Request& req, const Uuid& actor) const {
    const std::optional<Uuid> version = AccessibleVersion(w, req, actor, true);
    if (version) Upload(w, req, actor, *version, std::nullopt);
  }

  void UploadVersion(ResponseWriter& w, Request& req, const Uuid& actor) const {
    const std::optional<Uuid> version = AccessibleVersion(w, req, actor, true);
    if (!version) return;
    const std::optional<Uuid> attachment = ParseId(req.PathValue("attachmentId"));
    if (!attachment) return WriteError(w, 400, "INVALID_REQUEST");
    Upload(w, req, actor, *version, attachment);
  }

  void LinkAttachment(ResponseWriter& w, Request& req, const Uuid& actor) const {
    const std::optional<Uuid> version = AccessibleVersion(w, req, actor, true);
    if (version) Link(w, req, actor, *version);
  }

  void CopyAttachment(ResponseWriter& w, Request& req, const Uuid& actor) const {
    const std::optional<Uuid> version = AccessibleVersion(w, req, actor, true);
    if (version) Copy(w, req, actor, *version);
  }

  void DownloadVersion(ResponseWriter& w, Request& req, const Uuid& actor) const {
    Download(w, req, actor);
  }

 private:
  static std::string_view Key(const Request& req) { return req.header.Get("Idempotency-Key"); }

  // The version the path names, once the actor may see it (edit: change it); nullopt once the
  // refusal is written.
  std::optional<Uuid> AccessibleVersion(ResponseWriter& w, Request& req, const Uuid& actor,
                                        bool edit) const {
    const std::optional<Uuid> version = ParseId(req.PathValue("versionId"));
    if (!version) {
      WriteError(w, 400, "INVALID_REQUEST");
      return std::nullopt;
    }
    quoteaccess::Store& access = *store_->access();
    if (base::Error err = edit ? access.RequireVersionEdit(req.ctx, actor, *version)
                               : access.RequireVersionView(req.ctx, actor, *version)) {
      WriteStoreError(w, err);
      return std::nullopt;
    }
    return version;
  }

  void Link(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid& version) const {
    std::string attachment_text, attachment_version_text;
    if (!DecodeStrings(req, {{"attachmentId", &attachment_text},
                             {"attachmentVersionId", &attachment_version_text}})) {
      return WriteError(w, 400, "INVALID_REQUEST");
    }
    const std::optional<Uuid> attachment = ParseId(attachment_text);
    const std::optional<Uuid> attachment_version = ParseId(attachment_version_text);
    if (!attachment || !attachment_version) return WriteError(w, 422, "VALIDATION_ERROR");
    AnswerMutation(
        w, store_->Link(req.ctx, actor, version, *attachment, *attachment_version, Key(req)));
  }

  void Copy(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid& version) const {
    std::string source_text, display_name;
    if (!DecodeStrings(req,
                       {{"attachmentVersionId", &source_text}, {"displayName", &display_name}})) {
      return WriteError(w, 400, "INVALID_REQUEST");
    }
    const std::optional<Uuid> source = ParseId(source_text);
    if (!source) return WriteError(w, 422, "VALIDATION_ERROR");
    AnswerMutation(w, store_->Copy(req.ctx, actor, version, *source, display_name, Key(req)));
  }

  // A new attachment, or with attachment a new version of it.
  void Upload(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid& version,
              const std::optional<Uuid>& attachment) const {
    // The parse spills large parts into the attachment directory, which must exist for that.
    if (base::fsutil::EnsureDir(store_->directory(), kDirectoryMode)) {
      return WriteError(w, 500, "INTERNAL_ERROR");
    }
    base::http::MultipartOptions options;
    options.max_total_bytes = kMaxUploadBytes;
    options.max_part_bytes = kMaxUploadBytes;
    options.memory_limit = kUploadMemoryBytes;
    options.temp_dir = store_->directory();
    // A form is parsed holding one of the upload slots; a request that ends while it waits for
    // one (the client went away, the server stops) parses nothing.
    base::Result<base::http::MultipartForm> form =
        [&]() -> base::Result<base::http::MultipartForm> {
      const base::Result<base::Slots::Slot> slot = upload_slots_->Acquire(req.ctx);
      if (!slot) return base::Fail(slot.error());
      return base::http::ReadMultipartForm(req, options);
    }();
    if (!form) return WriteStoreError(w, form.error());
    const base::http::Part* file = form->File("file");
    if (file == nullptr || base::unicode::TrimSpace(file->filename()).empty()) {
      return WriteError(w, 422, "VALIDATION_ERROR");
    }
    attachments::Upload upload{
        .filename = file->filename(),
        .mime_type = file->content_type(),
        .display_name = std::string(form->Value("displayName").value_or("")),
        .content = file->Open(),
    };
    if (!attachment) {
      return AnswerMutation(w,
                            store_->Create(req.ctx, actor, version, Key(req), std::move(upload)));
    }
    AnswerMutation(w, store_->CreateVersion(req.ctx, actor, version, *attachment, Key(req),
                                            std::move(upload)));
  }

  void Download(ResponseWriter& w, Request& req, const Uuid& actor) const {
    const std::optional<Uuid> id = ParseId(req.PathValue("attachmentVersionId"));
    if (!id) return WriteError(w, 400, "INVALID_REQUEST");
    if (base::Error err = store_->access()->RequireAttachmentVersionView(req.ctx, actor, *id)) {
      return WriteStoreError(w, err);
    }
    base::Result<OpenedVersion> opened = store_->OpenVersion(req.ctx, *id);
    if (!opened) return WriteStoreError(w, opened.error());
    const Version& v = opened->version;
    const auto size = static_cast<std::uint64_t>(v.size_bytes);
    w.header().Set("Content-Type", v.mime_type);
    w.header().Set("Content-Disposition", base::http::AttachmentDisposition(v.original_filename));
    w.header().Set("X-Content-Type-Options", "nosniff");
    // Content-Length comes from the file serving, which knows whether the answer is the whole
    // file, a range of it, or no body at all (304, 412).
    base::http::FileContent content(opened->file.get(), size);
    base::http::ServeContent(w, req, "", v.created_at.UnixSeconds(), content);
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<base::Slots> upload_slots_;
};

using AttachmentServe = void (Handler::*)(ResponseWriter&, Request&, const Uuid&) const;

constexpr auto kAttachmentRoutes = base::http::MakeRouteTable<AttachmentServe>({
    {"GET /api/v1/quote-versions/{versionId}/attachments", &Handler::ListAttachments},
    {"POST /api/v1/quote-versions/{versionId}/attachments", &Handler::UploadAttachment},
    {"POST /api/v1/quote-versions/{versionId}/attachments/{attachmentId}/versions",
     &Handler::UploadVersion},
    {"GET /api/v1/quote-versions/{versionId}/attachment-candidates", &Handler::ListCandidates},
    {"POST /api/v1/quote-versions/{versionId}/attachment-links", &Handler::LinkAttachment},
    {"POST /api/v1/quote-versions/{versionId}/attachment-copies", &Handler::CopyAttachment},
    {"GET /api/v1/attachment-versions/{attachmentVersionId}/content", &Handler::DownloadVersion},
});

void Handler::Serve(ResponseWriter& w, Request& req) const {
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return WriteError(w, 401, "UNAUTHENTICATED");
  if (const AttachmentServe* serve = kAttachmentRoutes.Match(req))
    return (this->**serve)(w, req, *actor);
  // No route: HEAD, which the mux hands to the GET patterns. Anything but GET is judged as a
  // change to the version the path names, which must be one the actor may change, before 405.
  if (AccessibleVersion(w, req, *actor, true)) WriteError(w, 405, "METHOD_NOT_ALLOWED");
}

}  // namespace

const std::span<const std::string_view> kRoutes = kAttachmentRoutes.Patterns();

base::http::Handler NewHandler(std::shared_ptr<Store> store) {
  auto handler = std::make_shared<const Handler>(std::move(store));
  return [handler](ResponseWriter& w, Request& req) { handler->Serve(w, req); };
}

}  // namespace attachments
