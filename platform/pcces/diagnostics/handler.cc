/*
 * Serves the diagnostics HTTP API: upload two documents for analysis, list and show jobs, record
 * decisions, and fetch a report or a correction plan. Each request enters through Serve, which
 * settles the user and the job id before the route tables choose a member function. An upload runs
 * from the multipart form through Analyze into the store, and a decision goes through the decoder
 * to the store's Update. Failures pass through one error mapping, so equal causes give equal
 * status codes on different routes. The handler itself holds no state that changes between
 * requests.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/http/content_disposition.h"
#include "base/http/json_response.h"
#include "base/http/media_type.h"
#include "base/http/multipart.h"
#include "base/http/route_table.h"
#include "base/http/spill_folder.h"
#include "base/json/writer.h"
#include "base/timeutil/clock.h"
#include "base/unicode/unicode.h"
#include "platform/auth/acting_user.h"
#include "platform/pcces/diagnostics/diagnostics.h"

namespace platform::pcces::diagnostics {
namespace {

using base::http::Request;
using base::http::ResponseWriter;
using base::uuid::Uuid;

// Counted in bytes: 200 characters of four UTF-8 bytes each still fit, and Analyze then applies
// its own limit in characters.
constexpr std::size_t kMaxVersionPartBytes = 800;
// Checked while Decide reads the body; a larger one is answered with 422.
constexpr std::size_t kMaxDecisionBodyBytes = 2 * 1024 * 1024;
// Larger parts go to a file in the request's own spill folder.
constexpr std::size_t kUploadMemoryBytes = 1024 * 1024;
// Also bytes: 83 characters of three bytes make 249 and are kept, 84 make 252 and are not.
constexpr std::size_t kMaxDisplayNameBytes = 250;
constexpr std::string_view kLogName = "pcces diagnostics";

// A form the server could not keep (its disk, not the upload) is none of these: a 500, logged.
const base::http::ErrorMapping kMappings[] = {
    {ErrNotFound, 404, "NOT_FOUND"},
    {ErrConflict, 409, "REVISION_CONFLICT"},
    {ErrInvalid, 422, "VALIDATION_ERROR"},
    {base::http::kFormTooLarge, 422, "VALIDATION_ERROR"},
    {base::http::kFormUnreadable, 422, "VALIDATION_ERROR"},
};

void WriteError(ResponseWriter& w, const base::Error& err) {
  base::http::WriteMappedError(w, err, kMappings, kLogName);
}

// For refusals found here without an Error at hand. The answer has the same status and code as
// ErrInvalid.
void WriteInvalid(ResponseWriter& w) { base::http::WriteJsonError(w, 422, "VALIDATION_ERROR"); }

void WriteJobData(ResponseWriter& w, int status, const Job& job) {
  base::http::WriteJsonData(w, status, [&job](base::json::Writer& out) { WriteJob(out, job); });
}

// Sets only the status, unlike the other refusals, which carry a JSON error.
void WriteBareMethodNotAllowed(ResponseWriter& w) { w.WriteHeader(405); }

// What a user sees of the name their file was sent under: the last path segment, with either
// kind of slash, without control characters; an over-long name is not worth showing at all.
std::string UploadDisplayName(std::string_view sent) {
  // A copy, because the slashes are rewritten in place. Turning backslashes first leaves one
  // separator to search for: C:\docs\a.xml becomes C:/docs/a.xml and ends up as a.xml.
  std::string path(sent);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // This local shares its name with the namespace. The base:: lookups below still work, since a
  // name before :: is searched among namespaces and types only.
  std::string_view base = path;
  // An empty name, which is also what a missing file name arrives as, is shown as a single dot.
  if (base.empty()) {
    base = ".";
  } else {
    while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
    // Trailing slashes are gone by now, so "a/b/" gives "b". A name of slashes only has been cut
    // down to "/" and stays that way.
    if (base != "/") {
      if (const std::size_t slash = base.rfind('/'); slash != std::string_view::npos) {
        base.remove_prefix(slash + 1);
      }
    }
  }
  std::string out;
  while (!base.empty()) {
    const base::unicode::Rune r = base::unicode::DecodeRune(base);
    base.remove_prefix(r.length);
    const char32_t cp = r.code_point;
    // Drops the control ranges up to 0x1F and from 0x7F to 0x9F. An invalid sequence is not tested
    // against them; its code point is appended.
    if (r.valid && (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))) continue;
    base::unicode::AppendRune(out, cp);
  }
  // Measured after the control characters are gone. The replacement name serves the dictionary as
  // well as the source.
  if (out.size() > kMaxDisplayNameBytes) return "source.xml";
  return out;
}

class Handler {
 public:
  Handler(std::shared_ptr<Repository> store, std::string temp_root)
      : store_(std::move(store)), temp_root_(std::move(temp_root)) {}

  // Defined below the route tables, because it reads them and they in turn need the member
  // functions declared here.
  void Serve(ResponseWriter& w, Request& req) const;

  // The routes of kCollectionTable and kJobTable, given the actor and the job the path names
  // (nil on the collection).
  void ListJobs(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid&) const {
    List(w, req, actor);
  }
  void CreateJob(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid&) const {
    Create(w, req, actor);
  }
  void ShowJob(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid& id) const {
    // The actor goes to the store together with the id, and a job it reports as ErrNotFound
    // becomes a 404.
    base::Result<Job> job = store_->Read(req.ctx, actor, id);
    if (!job) return WriteError(w, job.error());
    WriteJobData(w, 200, *job);
  }
  void JobReport(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid& id) const {
    base::Result<Job> job = store_->Read(req.ctx, actor, id);
    if (!job) return WriteError(w, job.error());
    // Set only after the read succeeded, so an error is not sent as a download, and before the
    // body is written.
    w.header().Set("Content-Disposition", base::http::AttachmentDisposition(
                                              "pcces-diagnostic-" + id.ToString() + ".json"));
    WriteJobData(w, 200, *job);
  }
  void JobCorrections(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid& id) const {
    base::Result<Job> job = store_->Read(req.ctx, actor, id);
    if (!job) return WriteError(w, job.error());
    // Built anew from the stored job on each request. Decisions that allow no plan give ErrInvalid
    // and so a 422.
    base::Result<CorrectionPlan> plan = BuildCorrectionPlan(*job);
    if (!plan) return WriteError(w, plan.error());
    base::http::WriteJsonData(
        w, 200, [&plan](base::json::Writer& out) { WriteCorrectionPlan(out, *plan); });
  }

 private:
  void List(ResponseWriter& w, Request& req, const Uuid& actor) const {
    base::Result<std::vector<Summary>> list = store_->List(req.ctx, actor);
    if (!list) return WriteError(w, list.error());
    base::http::WriteJsonData(w, 200, [&list](base::json::Writer& out) {
      // The brackets are written outside the loop, so a user without jobs gets an empty array.
      out.BeginArray();
      for (const Summary& s : *list) WriteSummary(out, s);
      out.EndArray();
    });
  }

  void Create(ResponseWriter& w, Request& req, const Uuid& actor) const {
    // Declared before the form, so it is destroyed after it: parts that were spilled keep their
    // files for as long as the form lives.
    base::http::SpillFolder spill(temp_root_, kLogName);
    // This error matches none of the mappings and becomes a 500, since the fault is the server's.
    if (!spill.ok()) return WriteError(w, base::Error("cannot make a spill folder"));
    base::http::MultipartOptions options;
    options.max_total_bytes = kMaxUploadBodyBytes;
    options.max_part_bytes = kMaxDocumentBytes;
    options.memory_limit = kUploadMemoryBytes;
    options.temp_dir = spill.path();
    // Parts without a name stay in the form, so the loop below can refuse them instead of missing
    // them.
    options.keep_unnamed = true;
    base::Result<base::http::MultipartForm> form = base::http::ReadMultipartForm(req, options);
    if (!form) return WriteError(w, form.error());
    struct Slot {
      std::string_view name;
      std::size_t max;
      // Points into form->parts, so the form must stay alive and unchanged while the slots are in
      // use.
      const base::http::Part* part = nullptr;
    };
    // The order is fixed: contents uses the same indexes, and Analyze takes them as source,
    // dictionary and version.
    Slot slots[] = {{"file", kMaxDocumentBytes},
                    {"dictionary", kMaxDocumentBytes},
                    {"dictionaryVersion", kMaxVersionPartBytes}};
    for (const base::http::Part& part : form->parts) {
      Slot* slot = nullptr;
      for (Slot& s : slots) {
        if (s.name == part.name()) slot = &s;
      }
      // Refuses an unknown name, a second part of the same name and a part above its own limit.
      // The version part needs this check, as the form's limit per part is the larger document
      // limit.
      if (slot == nullptr || slot->part != nullptr || part.size() > slot->max) {
        return WriteInvalid(w);
      }
      slot->part = &part;
    }
    std::string contents[3];
    for (int i = 0; i < 3; ++i) {
      // A missing part leaves its string empty and is left to Analyze, which refuses an empty
      // source or a blank version.
      if (slots[i].part == nullptr) continue;
      base::Result<std::string> bytes = slots[i].part->ReadAll(slots[i].max);
      if (!bytes) return WriteInvalid(w);
      contents[i] = std::move(*bytes);
    }
    base::Result<Job> job = Analyze(contents[0], contents[1], contents[2]);
    if (!job) return WriteError(w, job.error());
    // Analyze gets only the contents, so the names and the time are filled in afterwards and must
    // be set before the job is stored.
    job->source_name = UploadDisplayName(SentFileName(slots[0].part));
    job->dictionary_name = UploadDisplayName(SentFileName(slots[1].part));
    job->created_at = base::timeutil::SystemClock()();
    // The store also gets both documents as uploaded, the same bytes the job was analyzed from.
    if (base::Error err = store_->Create(req.ctx, actor, *job, contents[0], contents[1])) {
      return WriteError(w, err);
    }
    WriteJobData(w, 201, *job);
  }

  // The file name as the part declares it, directories and all.
  static std::string SentFileName(const base::http::Part* part) {
    if (part == nullptr) return {};
    base::Result<base::http::MediaType> cd =
        base::http::ParseMediaType(part->header().Get("Content-Disposition"));
    // An unreadable header costs the file its name but does not fail the upload.
    if (!cd) return {};
    return std::string(cd->Param("filename").value_or(""));
  }

 public:
  void Decide(ResponseWriter& w, Request& req, const Uuid& actor, const Uuid& id) const {
    base::Result<base::http::MediaType> type =
        base::http::ParseMediaType(req.header.Get("Content-Type"));
    // The header is parsed first, so a charset parameter after application/json does no harm.
    if (!type || type->type != "application/json") return WriteInvalid(w);
    base::Result<std::string> body = req.ReadBody(kMaxDecisionBodyBytes);
    if (!body) return WriteInvalid(w);
    base::Result<DecisionInput> input = DecodeDecisionInput(*body);
    if (!input) return WriteError(w, input.error());
    // The revision check is left to the store, which has the current job; ErrConflict comes back
    // as 409.
    base::Result<Job> job = store_->Update(req.ctx, actor, id, *input);
    if (!job) return WriteError(w, job.error());
    WriteJobData(w, 200, *job);
  }

 private:
  std::shared_ptr<Repository> store_;
  std::string temp_root_;
};

using DiagnosticServe = void (Handler::*)(ResponseWriter&, Request&, const Uuid&,
                                          const Uuid&) const;

// The collection: HEAD, which the mux hands to the GET pattern, and anything else no route of
// either table serves answer a bare 405.
constexpr auto kCollectionTable = base::http::MakeRouteTable<DiagnosticServe>(
    {
        {"POST /api/v1/pcces-diagnostics", &Handler::CreateJob, kMaxUploadBodyBytes},
        {"GET /api/v1/pcces-diagnostics", &Handler::ListJobs},
    },
    base::http::UnroutedAnswer<&WriteBareMethodNotAllowed>());

// One job: the GET patterns answer HEAD as GET does.
constexpr auto kJobTable = base::http::MakeRouteTable<DiagnosticServe>(
    {
        {"GET /api/v1/pcces-diagnostics/{jobId}", &Handler::ShowJob},
        {"PUT /api/v1/pcces-diagnostics/{jobId}/decisions", &Handler::Decide},
        {"GET /api/v1/pcces-diagnostics/{jobId}/report", &Handler::JobReport},
        {"GET /api/v1/pcces-diagnostics/{jobId}/corrections", &Handler::JobCorrections},
    },
    {.head_as_get = true});

// Joins the patterns of both tables at compile time, so a route added to either is published
// without a second list to maintain.
constexpr auto kAllPatterns = [] {
  std::array<std::string_view, kCollectionTable.Patterns().size() + kJobTable.Patterns().size()>
      out{};
  auto end = std::ranges::copy(kCollectionTable.Patterns(), out.begin()).out;
  std::ranges::copy(kJobTable.Patterns(), end);
  return out;
}();

void Handler::Serve(ResponseWriter& w, Request& req) const {
  // Comes before the id is looked at, so a caller who is not signed in gets 401 even for a
  // malformed id.
  const std::optional<Uuid> actor = platform::auth::ActingUserID(req);
  if (!actor) return base::http::WriteJsonError(w, 401, "UNAUTHENTICATED");
  Uuid id;
  if (const std::string_view job_id = req.PathValue("jobId"); !job_id.empty()) {
    base::Result<Uuid> parsed = base::uuid::ParseAnyForm(job_id);
    // A malformed id is answered like an unknown job. This happens before the route is matched, so
    // it holds for unsupported methods too.
    if (!parsed) return base::http::WriteJsonError(w, 404, "NOT_FOUND");
    id = *parsed;
  }
  // The order matters: Match takes no writer and simply yields null, while Find writes the 405
  // itself when nothing fits and therefore has to come last.
  const DiagnosticServe* serve = kJobTable.Match(req);
  if (serve == nullptr) serve = kCollectionTable.Find(w, req);
  if (serve != nullptr) (this->**serve)(w, req, *actor, id);
}

}  // namespace

// Both spans view constexpr arrays with static storage, so they stay valid for the life of the
// program.
const std::span<const std::string_view> kRoutes = kAllPatterns;
// Only the collection's POST route declares a limit; Decide caps its own body when reading it.
const std::span<const base::http::RouteBodyLimit> kBodyLimits = kCollectionTable.BodyLimits();

base::http::Handler NewHandler(std::shared_ptr<Repository> store, std::string temp_root) {
  // The returned callable shares ownership of the handler, so copies of it use one instance, which
  // lives until the last copy is gone.
  auto h = std::make_shared<const Handler>(std::move(store), std::move(temp_root));
  return [h](ResponseWriter& w, Request& req) { h->Serve(w, req); };
}

}  // namespace platform::pcces::diagnostics
