/*
 * Serves the HTTP routes that upload a workbook, read an import's summary and page through its
 * source rows and issues. NewUploadHandler wraps one shared Handler in three functions, each bound
 * to its own route table; ServeFrom checks the user, the route and the feature switch, in that
 * order, before calling the routed method. An upload goes from spilled form to import slot,
 * inspection, rendering and storage, and its answer is streamed. The reads parse the id, ask the
 * repository and answer through writeUploadData, which builds the whole body first.
 */
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/http/json_response.h"
#include "base/http/multipart.h"
#include "base/http/route_table.h"
#include "base/http/spill_folder.h"
#include "base/http/url.h"
#include "base/log/logger.h"
#include "base/memory/allocator.h"
#include "base/timeutil/rfc3339.h"
#include "base/unicode/unicode.h"
#include "internal/publicworks/workbook/workbook.h"
#include "platform/auth/acting_user.h"

namespace publicworks::workbook {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::json::Writer;
using base::uuid::Uuid;

// The whole request body: the file and the form around it.
constexpr std::uint64_t kMaxUploadBodyBytes = 21 * 1024 * 1024;
// Larger parts go to a file in the request's own spill folder.
constexpr std::size_t kUploadMemoryBytes = 1024 * 1024;
// Used when pageSize is missing or empty.
constexpr std::int64_t kDefaultPageSize = 20;
// A larger pageSize is refused, not cut down to this.
constexpr std::int64_t kMaxPageSize = 100;

// Empty text gives the fallback, and a max of 0 means no upper limit. Anything that is not wholly
// a positive number in range gives nullopt: "12a" leaves characters unread, "0" and "-3" are not
// positive, and a number too large for 64 bits fails in from_chars.
std::optional<std::int64_t> positiveQueryInteger(std::string_view text, std::int64_t fallback,
                                                 std::int64_t max) {
  if (text.empty()) return fallback;
  // An optional sign: from_chars reads a '-' itself but no '+'.
  std::string_view digits = text;
  // A lone "+" leaves no digits and fails below; "+-3" is read as -3 and fails the test for
  // positive values.
  if (digits.front() == '+') digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (value <= 0 || (max > 0 && value > max)) return std::nullopt;
  return value;
}

// Page numbers start at 1.
struct Pagination {
  std::int64_t page = 1;
  std::int64_t page_size = kDefaultPageSize;
};

// "page" and "pageSize", each at most once, and nothing else.
std::optional<Pagination> readPagination(std::string_view raw_query) {
  auto pairs = base::http::ParseQuery(raw_query);
  if (!pairs) return std::nullopt;
  std::optional<std::string> page, page_size;
  for (auto& [name, value] : *pairs) {
    std::optional<std::string>* slot = name == "page"       ? &page
                                       : name == "pageSize" ? &page_size
                                                            : nullptr;
    // The slot is tested for presence, not content, so "page=&page=2" is refused although the
    // first value is empty.
    if (slot == nullptr || slot->has_value()) return std::nullopt;
    *slot = std::move(value);
  }
  // A parameter that is present but empty counts as missing: "page=" reads as page 1.
  const auto p = positiveQueryInteger(page.value_or(""), 1, 0);
  const auto size = positiveQueryInteger(page_size.value_or(""), kDefaultPageSize, kMaxPageSize);
  if (!p || !size) return std::nullopt;
  return Pagination{*p, *size};
}

// A forbidden import is answered just like one that does not exist, so the caller cannot tell the
// two apart. Only errors that match none of the known kinds are logged.
void writeReadError(ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, quoteaccess::ErrUnauthenticated)) {
    return writeUploadError(w, 401, "UNAUTHENTICATED");
  }
  if (base::Is(err, quoteaccess::ErrNotFound) || base::Is(err, quoteaccess::ErrForbidden)) {
    return writeUploadError(w, 404, "NOT_FOUND");
  }
  base::http::LogServerError("publicworks imports", err);
  writeUploadError(w, 500, "INTERNAL_ERROR");
}

// What a form that did not read is answered. A form the server could not keep is its own failure
// (a disk that refuses files), not the request's: a 500, logged.
void writeFormError(ResponseWriter& w, const base::Error& err) {
  // A form that does not read is answered as one too large, as the upload routes always have.
  if (base::Is(err, base::http::kFormTooLarge) || base::Is(err, base::http::kFormUnreadable)) {
    return writeUploadError(w, 413, "WORKBOOK_FILE_TOO_LARGE");
  }
  base::log::Info("publicworks upload: {}", err.Message());
  writeUploadError(w, 500, "INTERNAL_ERROR");
}

// The inspector's own code goes to the client if the error carries one; the general code covers
// the rest.
void uploadInspectionError(ResponseWriter& w, const base::Error& err) {
  const std::string_view code = CodeOf(err);
  writeUploadError(w, 422, code.empty() ? "WORKBOOK_PACKAGE_INVALID" : code);
}

void WriteSummary(Writer& out, const ImportSummary& s) {
  out.BeginObject();
  out.Key("importId").String(s.import_id.ToString());
  out.Key("filename").String(s.filename);
  out.Key("sha256").String(s.sha256);
  out.Key("contractId").String(s.contract_id);
  out.Key("status").String(s.status);
  out.Key("createdAt").String(base::timeutil::FormatRfc3339Nano(s.created_at));
  out.EndObject();
}

void WriteSourceRow(Writer& out, const SourceRow& r) {
  out.BeginObject();
  out.Key("ordinal").Int(r.ordinal);
  out.Key("sheet").String(r.sheet);
  out.Key("row").Int(r.row);
  // Leaves the key open: WriteSourceCells must write exactly one value to follow it.
  out.Key("cells");
  WriteSourceCells(out, r.cells);
  out.EndObject();
}

// The envelope shared by both paged reads. The page numbers and totals are those the repository
// returned; nothing is computed here.
template <typename T>
void WritePage(Writer& out, const Page<T>& page, void (*write_item)(Writer&, const T&)) {
  out.BeginObject();
  out.Key("items").BeginArray();
  for (const T& item : page.items) write_item(out, item);
  out.EndArray();
  out.Key("page").Int(page.page);
  out.Key("pageSize").Int(page.page_size);
  out.Key("totalItems").Int(page.total_items);
  out.Key("totalPages").Int(page.total_pages);
  out.EndObject();
}

// {"data": UploadPreview}: the import's id, then the stored preview's members, written piece by
// piece as each is let go.
void WriteUploadAnswer(ResponseWriter& w, const Uuid& id, std::vector<std::string>& json) {
  // The status goes out before the body, so a write that fails later can no longer change the
  // answer, and the write results are dropped.
  base::http::WriteJsonHead(w, 201);
  std::string head = "{\"data\":{\"importId\":";
  base::json::AppendQuoted(head, id.ToString());
  head += ',';
  (void)w.Write(head);
  for (std::size_t i = 0; i < json.size(); ++i) {
    // The stored form is one object; its members go into the answer's.
    std::string_view piece = json[i];
    // Drops the stored object's opening brace, since head has already opened one; the stored
    // closing brace then ends the data object. With id X, the pieces {"a":1, and "b":2} come out
    // as {"data":{"importId":"X","a":1,"b":2}}. The first piece must therefore begin with the
    // brace.
    if (i == 0 && !piece.empty()) piece.remove_prefix(1);
    (void)w.Write(piece);
    // Swapping with an empty string releases the buffer at once, where clear() could keep its
    // capacity. The caller's pieces are used up by this.
    std::string().swap(json[i]);
  }
  (void)w.Write("}\n");
}

// Holds no state of its own that changes between requests; its methods are const, and one instance
// serves all three entry points.
class Handler {
 public:
  // Slots passed in the options can be shared with other holders; otherwise this handler makes its
  // own set. The initializer reads options_, not the parameter, which has been moved from by then.
  Handler(std::shared_ptr<UploadRepository> repository, BudgetXMLInspector inspect,
          UploadOptions options)
      : repository_(std::move(repository)),
        inspect_(std::move(inspect)),
        options_(std::move(options)),
        slots_(options_.slots ? options_.slots : std::make_shared<ImportSlots>(kImportSlots)) {}

  void Serve(ResponseWriter& w, Request& req) const;
  void ServePreview(ResponseWriter& w, Request& req) const;
  void ServeIssues(ResponseWriter& w, Request& req) const;

  // The routes of the three tables below, each given the acting user. The feature switch is
  // judged after the method, before any route runs.
  template <typename Table>
  void ServeFrom(const Table& table, ResponseWriter& w, Request& req) const {
    // Comes before the route lookup, so a request without a user gets 401 even where the method
    // would get 405.
    const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
    if (!actor) return writeUploadError(w, 401, "UNAUTHENTICATED");
    const auto* serve = table.Find(w, req);
    // Nothing is written here on either failure: an unserved request is answered through the
    // table's options, and RequireEnabled writes its own error.
    if (!serve || !RequireEnabled(w, req)) return;
    (this->**serve)(w, req, *actor);
  }

  void SourceRowPage(ResponseWriter& w, Request& req, const Uuid& actor) const {
    ServePage<SourceRow>(w, req, actor, &UploadRepository::SourceRows, &WriteSourceRow);
  }

  void IssuePage(ResponseWriter& w, Request& req, const Uuid& actor) const {
    ServePage<Issue>(w, req, actor, &UploadRepository::Issues, &WriteIssue);
  }

 private:
  // Returns true only if no answer has been written; after false the caller must just return, or
  // the response would be written twice.
  bool RequireEnabled(ResponseWriter& w, Request& req) const {
    base::Result<bool> enabled = repository_->Enabled(req.ctx);
    if (!enabled) {
      base::http::LogServerError("publicworks imports", enabled.error());
      writeUploadError(w, 500, "INTERNAL_ERROR");
      return false;
    }
    if (!*enabled) writeUploadError(w, 409, "PUBLIC_WORKS_NOT_ENABLED");
    return *enabled;
  }

 public:
  // A malformed id is answered 400 without asking the repository.
  void readSummary(ResponseWriter& w, Request& req, const Uuid& actor) const {
    base::Result<Uuid> id = base::uuid::ParseAnyForm(req.PathValue("importId"));
    if (!id) return writeUploadError(w, 400, "INVALID_REQUEST");
    base::Result<ImportSummary> summary = repository_->Get(req.ctx, actor, *id);
    if (!summary) return writeReadError(w, summary.error());
    writeUploadData(w, 200, [&](Writer& out) { WriteSummary(out, *summary); });
  }

  void Upload(ResponseWriter& w, Request& req, const Uuid& actor) const {
    // Declared before the form, so that the folder goes only after the form's spill files.
    base::http::SpillFolder spill(options_.temp_root, "publicworks upload");
    if (!spill.ok()) {
      base::log::Info("publicworks upload: cannot make a spill folder");
      return writeUploadError(w, 500, "INTERNAL_ERROR");
    }
    base::http::MultipartOptions options;
    // The part limit equals the total, so the reader alone does not hold the file to its own,
    // separate limit; that is checked below once the size is known.
    options.max_total_bytes = kMaxUploadBodyBytes;
    options.max_part_bytes = kMaxUploadBodyBytes;
    options.memory_limit = kUploadMemoryBytes;
    options.temp_dir = spill.path();
    base::Result<base::http::MultipartForm> form = base::http::ReadMultipartForm(req, options);
    if (!form) return writeFormError(w, form.error());
    const base::http::Part* file = form->File("file");
    // A form without a "file" part and a file with a blank name get the same 422 as a workbook
    // that cannot be read.
    if (file == nullptr || base::unicode::TrimSpace(file->filename()).empty()) {
      return writeUploadError(w, 422, "WORKBOOK_PACKAGE_INVALID");
    }
    // A file refused for its size needs no slot.
    if (file->size() > kMaxUploadFileBytes) {
      return writeUploadError(w, 413, "WORKBOOK_FILE_TOO_LARGE");
    }
    // A call of its own, so that the file bytes, the rendered preview and the slot are all gone
    // when it returns; memory still held here could not be handed back by the next step.
    Import(w, req, actor, *file);
    // What the import freed stays with the allocator otherwise, hundreds of megabytes of it.
    base::memory::ReturnFreedMemory();
  }

  // From reading the file into memory to the end of the answer, under one of the slots.
  void Import(ResponseWriter& w, Request& req, const Uuid& actor,
              const base::http::Part& file) const {
    // Waits at most slot_wait for a free slot and answers 503 if none comes. The slot is a local
    // object, so each return below gives it back.
    base::Result<ImportSlots::Slot> slot = slots_->Acquire(req.ctx, options_.slot_wait);
    if (!slot) {
      base::log::Info("publicworks upload: no import slot: {}", slot.error().Message());
      return writeUploadError(w, 503, "IMPORT_CAPACITY_FULL");
    }
    base::log::Info("publicworks upload: import slot taken, {} of {} busy", slot->busy(),
                    slots_->size());
    // The limit is applied again while reading, and its own error is told apart from a part that
    // cannot be read: 413 for the first, 422 for the second.
    base::Result<std::string> bytes = file.ReadAll(kMaxUploadFileBytes);
    if (!bytes) {
      const bool too_large = base::Is(bytes.error(), base::http::kBodyTooLarge);
      return writeUploadError(w, too_large ? 413 : 422,
                              too_large ? "WORKBOOK_FILE_TOO_LARGE" : "WORKBOOK_PACKAGE_INVALID");
    }
    base::Result<Preview> preview = inspect_(file.filename(), *bytes);
    if (!preview) return uploadInspectionError(w, preview.error());
    RenderedPreview rendered = RenderPreview(*std::move(preview));
    base::Result<Uuid> id = repository_->Create(req.ctx, actor, *bytes, rendered);
    if (!id) {
      // The switch was checked in ServeFrom, but it can change while the file is read and
      // inspected. A refusal at this point gets the same 409 and is not logged as a server error.
      if (base::Is(id.error(), ErrNotEnabled)) {
        return writeUploadError(w, 409, "PUBLIC_WORKS_NOT_ENABLED");
      }
      base::http::LogServerError("publicworks upload", id.error());
      return writeUploadError(w, 500, "INTERNAL_ERROR");
    }
    // The upload is stored by now, so its bytes are released before the answer is written, which
    // may take as long as the client is slow.
    std::string().swap(*bytes);
    WriteUploadAnswer(w, *id, rendered.json);
  }

  // The shape a repository read needs to be served by ServePage. The two Uuid arguments are the
  // user and then the import; swapping them would still compile.
  template <typename T>
  using PageRead = base::Result<Page<T>> (UploadRepository::*)(const base::Context&, const Uuid&,
                                                               const Uuid&, std::int64_t,
                                                               std::int64_t);

  // Both the id and the query are checked before the repository is asked. T ties the read to its
  // item writer, so a page of one type cannot be given the writer of another.
  template <typename T>
  void ServePage(ResponseWriter& w, Request& req, const Uuid& actor, PageRead<T> read,
                 void (*write_item)(Writer&, const T&)) const {
    base::Result<Uuid> id = base::uuid::ParseAnyForm(req.PathValue("importId"));
    if (!id) return writeUploadError(w, 400, "INVALID_REQUEST");
    const std::optional<Pagination> paging = readPagination(req.raw_query);
    if (!paging) return writeUploadError(w, 400, "INVALID_REQUEST");
    base::Result<Page<T>> page =
        ((*repository_).*read)(req.ctx, actor, *id, paging->page, paging->page_size);
    if (!page) return writeReadError(w, page.error());
    // Capturing by reference works because writeUploadData calls the function before it returns.
    writeUploadData(w, 200, [&](Writer& out) { WritePage(out, *page, write_item); });
  }

 private:
  std::shared_ptr<UploadRepository> repository_;
  BudgetXMLInspector inspect_;
  UploadOptions options_;
  // Must stay declared after options_, because members are initialized in declaration order and
  // this one is chosen from the options.
  std::shared_ptr<ImportSlots> slots_;
};

using ImportServe = void (Handler::*)(ResponseWriter&, Request&, const Uuid&) const;

void writeUploadMethodNotAllowed(ResponseWriter& w) {
  writeUploadError(w, 405, "METHOD_NOT_ALLOWED");
}

// Each handler answers 405 for any request its own routes do not serve, HEAD included.
constexpr base::http::RouteTableOptions kImportRouteOptions =
    base::http::UnroutedAnswer<&writeUploadMethodNotAllowed>();

// Each table is consulted by one entry point only, so a preview path that reaches Serve is
// answered 405 and not passed on to the other table.
constexpr auto kImportTable = base::http::MakeRouteTable<ImportServe>(
    {
        {"POST /api/v1/pcces-workbook-imports", &Handler::Upload},
        {"GET /api/v1/pcces-workbook-imports/{importId}", &Handler::readSummary},
    },
    kImportRouteOptions);
constexpr auto kPreviewTable = base::http::MakeRouteTable<ImportServe>(
    {{"GET /api/v1/pcces-workbook-imports/{importId}/preview", &Handler::SourceRowPage}},
    kImportRouteOptions);
constexpr auto kIssuesTable = base::http::MakeRouteTable<ImportServe>(
    {{"GET /api/v1/pcces-workbook-imports/{importId}/issues", &Handler::IssuePage}},
    kImportRouteOptions);

void Handler::Serve(ResponseWriter& w, Request& req) const { ServeFrom(kImportTable, w, req); }
void Handler::ServePreview(ResponseWriter& w, Request& req) const {
  ServeFrom(kPreviewTable, w, req);
}
void Handler::ServeIssues(ResponseWriter& w, Request& req) const {
  ServeFrom(kIssuesTable, w, req);
}

}  // namespace

// Taken from the tables that dispatch, so a route added to a table shows up in its list without a
// second edit.
const std::span<const std::string_view> kImportRoutes = kImportTable.Patterns();
const std::span<const std::string_view> kPreviewRoutes = kPreviewTable.Patterns();
const std::span<const std::string_view> kIssuesRoutes = kIssuesTable.Patterns();

void writeUploadError(ResponseWriter& w, int status, std::string_view code) {
  base::http::WriteJsonError(w, status, code);
}

// Wraps one value as {"data": value}; the callback must write exactly that one value. Nothing is
// sent until the writer has finished, so a failure there can still become a clean 500, unlike in
// WriteUploadAnswer.
void writeUploadData(ResponseWriter& w, int status,
                     const std::function<void(base::json::Writer&)>& data) {
  Writer out;
  out.BeginObject().Key("data");
  data(out);
  out.EndObject();
  base::Result<std::string> body = std::move(out).Finish();
  if (!body) {
    base::log::Info("publicworks imports: {}", body.error().Message());
    return writeUploadError(w, 500, "INTERNAL_ERROR");
  }
  base::http::WriteJsonBody(w, status, *body);
}

// Each returned function holds a share of the one Handler, which lives until the last of them is
// destroyed. They therefore use the same repository, options and import slots.
UploadHandler NewUploadHandler(std::shared_ptr<UploadRepository> repository,
                               BudgetXMLInspector inspect, UploadOptions options) {
  auto h = std::make_shared<const Handler>(std::move(repository), std::move(inspect),
                                           std::move(options));
  return {
      [h](ResponseWriter& w, Request& req) { h->Serve(w, req); },
      [h](ResponseWriter& w, Request& req) { h->ServePreview(w, req); },
      [h](ResponseWriter& w, Request& req) { h->ServeIssues(w, req); },
  };
}

}  // namespace publicworks::workbook
