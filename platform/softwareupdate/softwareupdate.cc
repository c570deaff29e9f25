/*
 * Serves the software update status over HTTP and runs update checks, on request or on a schedule.
 * A check asks the feed for a verified manifest, compares it with the installed version, saves the
 * outcome to the state store and then caches it; status requests only combine that cache with the
 * installed metadata and the schedule. check_mu_ lets one check run at a time, while cache_mu_ and
 * schedule_mu_ guard the shared results for short moments, so status requests do not wait for the
 * network. Restore loads the saved state into memory, and RunScheduler then repeats CheckAutomatic
 * until its wait reports an end.
 */
#include "platform/softwareupdate/softwareupdate.h"

#include <algorithm>
#include <utility>

#include "base/encoding/base64.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/http/json_response.h"
#include "base/http/route_table.h"
#include "base/json/decode.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/timeutil/rfc3339.h"
#include "platform/companions/locations.h"
#include "platform/product/product.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace platform::softwareupdate {
namespace {

constexpr size_t kMaxCheckBodyBytes = 1024;
constexpr size_t kMaxMetadataBytes = 1 << 20;
constexpr std::chrono::seconds kRetryAfterFailure(60);
// Keeps the scheduler from spinning when the next time is already past and the computed pause
// would be zero or negative.
constexpr std::chrono::seconds kMinimumPause(1);

// The file the installation package puts beside the program folder; nothing here writes it.
struct InstalledMetadata {
  std::string format, productInternalName, productDisplayName, applicationVersion, commit,
      platformVersion, target, postgresqlVersion, cloudflaredVersion, apiAddress;
  std::int64_t databaseLoopbackPort = 0;
};

// Takes the parent of the program's folder: a program at /opt/app/bin/server reads
// /opt/app/metadata.json. The file is read anew on each call, so a replaced file shows without a
// restart.
base::Result<InstalledMetadata> ReadInstalledMetadata(
    const std::function<base::Result<std::string>()>& program_path) {
  base::Result<std::string> program = program_path();
  if (!program) return base::Fail(program.error());
  const std::string file = base::fsutil::JoinPath(
      {base::fsutil::DirPath(base::fsutil::DirPath(*program)), "metadata.json"});
  base::Result<std::string> text = base::fsutil::ReadFileCapped(file, kMaxMetadataBytes);
  if (!text) return base::Fail(text.error());

  // Every member may be absent (or null) and then reads as empty.
  InstalledMetadata m;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"format", &m.format},
      {"productInternalName", &m.productInternalName},
      {"productDisplayName", &m.productDisplayName},
      {"applicationVersion", &m.applicationVersion},
      {"commit", &m.commit},
      {"platformVersion", &m.platformVersion},
      {"target", &m.target},
      {"postgresqlVersion", &m.postgresqlVersion},
      {"cloudflaredVersion", &m.cloudflaredVersion},
      {"apiAddress", &m.apiAddress},
  };
  base::Error err =
      base::json::DecodeStrict(*text, kMaxMetadataBytes, [&](const base::json::Value& v) {
        base::json::ObjectDecoder d(v, "");
        for (const auto& [name, field] : texts) {
          d.OptionalWith(name, [field](const base::json::Value& f, const std::string& path) {
            return base::json::DecodeInto(f, path, *field);
          });
        }
        d.OptionalWith("databaseLoopbackPort",
                       [&m](const base::json::Value& f, const std::string& path) {
                         return base::json::DecodeInto(f, path, m.databaseLoopbackPort);
                       });
        return d.Finish();
      });
  // Any decoding failure becomes this one error, while failures to find or read the file above are
  // passed on as they are.
  if (err) return base::Fail(kInvalidInstalledMetadata);

  const platform::product::Identity id = platform::product::Current();
  // Only these members are required. The others, such as apiAddress or databaseLoopbackPort, are
  // decoded, so a wrong type still fails, but they may be empty.
  if (m.format != "velmaris-" + id.Slug + "-payload-metadata/v1" ||
      m.productInternalName != id.InternalName || m.applicationVersion.empty() ||
      m.commit.empty() || !KnownTarget(m.target)) {
    return base::Fail(kInvalidInstalledMetadata);
  }
  return m;
}

// The key is written even without a value, so readers get an explicit null instead of a missing
// member.
void OptionalText(base::json::Writer& w, std::string_view key,
                  const std::optional<std::string>& v) {
  w.Key(key);
  v ? w.String(*v) : w.Null();
}

void OptionalTime(base::json::Writer& w, std::string_view key, const std::optional<base::Time>& t) {
  w.Key(key);
  t ? w.String(base::timeutil::FormatRfc3339(*t)) : w.Null();
}

std::string StatusBody(const Status& s) {
  base::json::Writer w;
  w.BeginObject().Key("data").BeginObject();
  w.Key("installedVersion").String(s.installedVersion);
  w.Key("installedCommit").String(s.installedCommit);
  w.Key("target").String(s.target);
  w.Key("releaseState").String(s.releaseState);
  OptionalText(w, "latestVersion", s.latestVersion);
  OptionalText(w, "downloadUrl", s.downloadUrl);
  OptionalText(w, "packageSha256", s.packageSha256);
  w.Key("packageBytes");
  s.packageBytes ? w.Int(*s.packageBytes) : w.Null();
  OptionalText(w, "publishedAt", s.publishedAt);
  w.Key("signatureVerified").Bool(s.signatureVerified);
  OptionalTime(w, "installationAnchor", s.installationAnchor);
  OptionalTime(w, "lastAutomaticCheckAt", s.lastAutomaticCheckAt);
  OptionalTime(w, "nextAutomaticCheckAt", s.nextAutomaticCheckAt);
  w.EndObject().EndObject();
  return std::move(w).Finish().value_or("");
}

// The cause goes to the log only; the client sees a general INTERNAL_ERROR.
void WriteStatus(base::http::ResponseWriter& w, const base::Result<Status>& status) {
  if (!status) {
    base::log::Info("software update status failed: {}", status.error().Message());
    base::http::WriteJsonError(w, 500, "INTERNAL_ERROR");
    return;
  }
  base::http::WriteJsonBody(w, 200, StatusBody(*status));
}

// Only JSON white space: anything that starts a JSON value (or any other text) is a body.
bool BlankBody(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

namespace {

// Leaves program_path and wait empty, and the constructor below then fills in the real executable
// path and a wait on the context.
HandlerOptions ProductionOptions(std::string runtime_mode, std::shared_ptr<StateStore> state,
                                 base::Clock clock) {
  HandlerOptions o;
  o.runtime_mode = std::move(runtime_mode);
  o.state = std::move(state);
  o.clock = std::move(clock);
  return o;
}

}  // namespace

Handler::Handler(std::string runtime_mode, std::shared_ptr<StateStore> state, base::Clock clock)
    : Handler(ProductionOptions(std::move(runtime_mode), std::move(state), std::move(clock))) {}

Handler::Handler(HandlerOptions options)
    : runtime_mode_(std::move(options.runtime_mode)),
      program_path_(options.program_path ? std::move(options.program_path)
                                         : platform::companions::ExecutablePath),
      clock_(base::timeutil::SystemClock()),
      wait_(options.wait ? std::move(options.wait)
                         : [](const base::Context& ctx, std::chrono::microseconds pause) {
                             return ctx.WaitFor(pause);
                           }) {
  // Each early return below leaves the handler in this state, with no checker. It still answers
  // requests, but Active() stays false.
  cached_.state = kNotConfigured;
  if (!platform::runtimeconfig::IsInstalledMode(runtime_mode_)) return;
  base::Result<std::vector<std::uint8_t>> key =
      base::encoding::Base64Decode(options.public_key_base64);
  // The key must decode to exactly 32 bytes before a checker is built from it.
  if (!key || key->size() != 32) return;
  base::Result<std::shared_ptr<ReleaseChecker>> checker =
      NewReleaseChecker(options.feed_url, *key, std::move(options.http));
  if (!checker) return;
  checker_ = std::move(*checker);
  // The store may be null. Active() is then false, so nothing automatic runs, but a requested
  // check still works and skips saving.
  state_ = std::move(options.state);
  if (options.clock) clock_ = std::move(options.clock);
  cached_.state = kNotChecked;
}

// Guards the automatic paths, which use state_ and checker_ without further null checks.
bool Handler::Active() const {
  return platform::runtimeconfig::IsInstalledMode(runtime_mode_) && checker_ && state_;
}

namespace {

void WriteNotFound(base::http::ResponseWriter& w) {
  base::http::WriteJsonError(w, 404, "NOT_FOUND");
}

}  // namespace

// The routes of Handler, beside the functions that serve them; HEAD, which the mux hands to the
// GET pattern, answers 404 like anything else unrouted.
struct HandlerRoutes {
  using Serve = void (Handler::*)(base::http::ResponseWriter&, base::http::Request&) const;
  static constexpr auto kTable = base::http::MakeRouteTable<Serve>(
      {
          {"GET /api/v1/software-update", &Handler::ServeStatus},
          {"POST /api/v1/software-update/check", &Handler::ServeCheck},
      },
      base::http::UnroutedAnswer<&WriteNotFound>());
};

const std::span<const std::string_view> kRoutes = HandlerRoutes::kTable.Patterns();

void Handler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  // Refuses any query string before routing, even a bare "?".
  if (req.target.find('?') != std::string::npos) return WriteNotFound(w);
  // Find receives the response writer so that it can answer unrouted requests itself; a null
  // result needs no further reply here.
  if (const HandlerRoutes::Serve* serve = HandlerRoutes::kTable.Find(w, req)) {
    (this->**serve)(w, req);
  }
}

// Does not contact the feed; it reports the last cached outcome.
void Handler::ServeStatus(base::http::ResponseWriter& w, base::http::Request&) const {
  WriteStatus(w, ComputeStatus());
}

// Accepts a POST with no content beyond white space; even "{}" gets a 400. The body is checked
// before the lock, so a bad request does not wait for a running check.
void Handler::ServeCheck(base::http::ResponseWriter& w, base::http::Request& req) const {
  base::Result<std::string> body = req.ReadBody(kMaxCheckBodyBytes);
  if (!body || !BlankBody(*body)) {
    base::http::WriteJsonError(w, 400, "INVALID_REQUEST");
    return;
  }
  // Held through the whole check, network call included, and also taken by CheckAutomatic. The
  // status is computed after it, so it reflects whatever an earlier check left behind.
  std::lock_guard check(check_mu_);
  base::Result<Status> status = ComputeStatus();
  if (!status) return WriteStatus(w, status);
  if (platform::runtimeconfig::IsInstalledMode(runtime_mode_) && checker_) {
    ApplyRelease(*status, PerformCheck(req.ctx, *status));
  } else {
    // Without a usable checker the request still succeeds and reports the not-configured state.
    Cache(kNotConfigured, std::nullopt);
    ApplyRelease(*status, {std::string(kNotConfigured), std::nullopt});
  }
  WriteStatus(w, status);
}

// Outside installed mode no metadata file is read and fixed development values are reported.
// Otherwise unreadable metadata fails the whole status, since version and target would be unknown.
base::Result<Status> Handler::ComputeStatus() const {
  Status s;
  if (!platform::runtimeconfig::IsInstalledMode(runtime_mode_)) {
    s.installedVersion = "development";
    s.installedCommit = "working-tree";
    s.target = "development";
    ApplyRelease(s, Cached());
    return s;
  }
  base::Result<InstalledMetadata> metadata = ReadInstalledMetadata(program_path_);
  if (!metadata) return base::Fail(metadata.error());
  s.installedVersion = metadata->applicationVersion;
  s.installedCommit = metadata->commit;
  s.target = metadata->target;
  ApplyRelease(s, Cached());
  std::shared_lock lock(schedule_mu_);
  if (schedule_) {
    s.installationAnchor = schedule_->InstallationAnchor;
    s.lastAutomaticCheckAt = schedule_->LastAutomaticAttemptAt;
    // Worked out from the clock on each request and not stored, so it stays current between
    // checks.
    s.nextAutomaticCheckAt =
        automaticSchedule(schedule_->InstallationAnchor, schedule_->LastAutomaticSlot, clock_())
            .next;
  }
  return s;
}

// Overwrites all release fields, clearing them first, so a status that is filled twice, as in
// ServeCheck, keeps nothing from the earlier release.
void Handler::ApplyRelease(Status& s, const CachedRelease& release) const {
  s.releaseState = release.state;
  s.latestVersion = s.downloadUrl = s.packageSha256 = s.publishedAt = std::nullopt;
  s.packageBytes = std::nullopt;
  s.signatureVerified = false;
  if (!release.manifest) return;
  // A decision is shown only while it still holds for the program installed now.
  base::Result<std::string_view> decision = DecideRelease(s.installedVersion, *release.manifest);
  // If 1.4.0 was cached as AVAILABLE and the program has since become 1.4.0, the decision is now
  // UP_TO_DATE. The mismatch is reported as a failed check without release details.
  if (!decision || *decision != release.state) {
    s.releaseState = kCheckFailed;
    return;
  }
  const ReleaseManifest m = release.manifest->Manifest();
  s.latestVersion = m.Version;
  s.downloadUrl = m.PackageURL;
  s.packageSha256 = m.PackageSHA256;
  s.packageBytes = m.PackageBytes;
  s.publishedAt = m.PublishedAt;
  s.signatureVerified = true;
}

// Replaces state and manifest under one lock, so a reader cannot see a state with another
// release's manifest. last_published_ only moves forward, and caching a failure leaves it alone,
// so the stale-feed check still knows the newest date seen.
void Handler::Cache(std::string_view state, std::optional<VerifiedManifest> manifest) const {
  std::unique_lock lock(cache_mu_);
  if (manifest) {
    base::Result<base::Time> published =
        base::timeutil::ParseRfc3339(manifest->Manifest().PublishedAt);
    if (published && (!last_published_ || *published > *last_published_)) {
      last_published_ = *published;
    }
  }
  cached_ = {std::string(state), std::move(manifest)};
}

// Returns a copy, so callers can use it after the lock is released.
Handler::CachedRelease Handler::Cached() const {
  std::shared_lock lock(cache_mu_);
  return cached_;
}

// Both callers hold check_mu_. A manifest passes through fetch, decision, stale check and save
// before it is cached; a failure at any step caches the failed state instead.
Handler::CachedRelease Handler::PerformCheck(const base::Context& ctx, const Status& status) const {
  base::Result<ReleaseCheckResult> result = checker_->Check(ctx, status.target);
  base::Result<std::string_view> decision =
      result ? DecideRelease(status.installedVersion, result->manifest)
             : base::Result<std::string_view>(base::Fail(result.error()));
  if (decision) {
    base::Result<base::Time> published =
        base::timeutil::ParseRfc3339(result->manifest.Manifest().PublishedAt);
    // This lock must end with the block, because Cache takes the same mutex exclusively and would
    // otherwise block forever.
    std::shared_lock lock(cache_mu_);
    // An equal date passes, so the same release can be checked repeatedly; only an older one is
    // stale. Once a date is known, a date that cannot be parsed is refused too.
    if (last_published_ && (!published || *published < *last_published_)) {
      decision = base::Fail(ErrStaleFeed);
    }
  }
  if (!decision) {
    Cache(kCheckFailed, std::nullopt);
    // The state row is a convenience; a failed save leaves the cached decision standing.
    if (state_) (void)state_->SaveRelease(ctx, kCheckFailed, "");
    return {std::string(kCheckFailed), std::nullopt};
  }
  if (state_) {
    // Saving comes before caching, so with a store a positive result is shown only once it has
    // been stored.
    if (base::Error err = state_->SaveRelease(ctx, *decision, result->envelope)) {
      Cache(kCheckFailed, std::nullopt);
      return {std::string(kCheckFailed), std::nullopt};
    }
  }
  // Caches a copy first, because the return below moves the manifest out of result.
  Cache(*decision, result->manifest);
  return {std::string(*decision), std::move(result->manifest)};
}

void Handler::SetSchedule(PersistentState state) {
  std::unique_lock lock(schedule_mu_);
  schedule_ = std::move(state);
}

// Runs at most one scheduled check and returns when to look again. An error means that the store
// or the metadata failed; a failed feed check is not an error here.
base::Result<base::Time> Handler::CheckAutomatic(const base::Context& ctx) {
  if (!Active()) return base::Time();
  std::lock_guard check(check_mu_);
  // Reads the store each time, since another process may have claimed a slot meanwhile.
  base::Result<PersistentState> persisted = state_->Read(ctx);
  if (!persisted) return base::Fail(persisted.error());
  SetSchedule(*persisted);
  const AutomaticSlot slot =
      automaticSchedule(persisted->InstallationAnchor, persisted->LastAutomaticSlot, clock_());
  if (!slot.due) return slot.next;
  const base::Time attempt = clock_();
  // Claims the slot before contacting the feed, so a crash during the check does not lead to a
  // second attempt for the same slot.
  base::Result<bool> claimed = state_->ClaimAutomaticSlot(ctx, slot.slot, attempt);
  if (!claimed) return base::Fail(claimed.error());
  // Another process, or this one before a restart, took the slot.
  if (!*claimed) return slot.next;
  persisted->LastAutomaticSlot = slot.slot;
  persisted->LastAutomaticAttemptAt = attempt;
  // Counts the attempt as failed until PerformCheck says otherwise, so a status request during the
  // check shows a failure and not the previous release.
  persisted->ReleaseState = kCheckFailed;
  persisted->ReleaseEnvelope.clear();
  SetSchedule(*persisted);
  Cache(kCheckFailed, std::nullopt);
  base::Result<Status> status = ComputeStatus();
  if (!status) return base::Fail(status.error());
  (void)PerformCheck(ctx, *status);
  // Holds whether or not the check succeeded: a failed one waits for the next slot instead of
  // being retried at once.
  return slot.next;
}

// Blocks until the context is done or wait_ returns true, so it needs a thread of its own.
void Handler::RunScheduler(const base::Context& ctx,
                           const std::function<void(const base::Error&)>& on_failure) {
  if (!Active()) return;
  while (!ctx.Done()) {
    base::Result<base::Time> next = CheckAutomatic(ctx);
    std::chrono::microseconds pause = kRetryAfterFailure;
    if (!next) {
      if (on_failure) on_failure(next.error());
    } else {
      // With the next slot an hour away the pause is an hour; with it five seconds past, the pause
      // is one second. After an error the pause stays at 60 seconds.
      pause = std::max<std::chrono::microseconds>(kMinimumPause, *next - clock_());
    }
    if (wait_(ctx, pause)) return;
  }
}

// Brings the saved schedule and result back into memory. A saved result that no longer holds is
// replaced by a failed check and still counts as success; errors are returned only when the store
// or metadata cannot be read or the replacement cannot be saved.
base::Error Handler::Restore(const base::Context& ctx) {
  if (!Active()) return {};
  base::Result<PersistentState> persisted = state_->Read(ctx);
  if (!persisted) return base::Wrap(persisted.error(), "read software update state");
  SetSchedule(*persisted);
  base::Result<Status> status = ComputeStatus();
  if (!status) return status.error();

  const std::string& state = persisted->ReleaseState;
  const std::string& envelope = persisted->ReleaseEnvelope;
  base::Error rejection;
  std::optional<VerifiedManifest> manifest;
  // These two states claim a release, so the saved envelope is verified and decided again instead
  // of being taken at its word.
  if (state == kAvailable || state == kUpToDate) {
    if (envelope.empty() || envelope.size() > kMaxFeedBytes) {
      rejection = base::Error("invalid persisted release envelope size");
    } else if (base::Result<VerifiedManifest> verified =
                   checker_->VerifyEnvelope(envelope, status->target);
               !verified) {
      rejection = verified.error();
    } else if (base::Result<std::string_view> decision =
                   DecideRelease(status->installedVersion, *verified);
               !decision || *decision != state) {
      // Happens, for example, when 1.4.0 was saved as AVAILABLE and has been installed since: the
      // same envelope now gives UP_TO_DATE.
      rejection = base::Error("persisted release decision changed");
    } else {
      manifest = std::move(*verified);
    }
  } else if (state == kNotChecked || state == kCheckFailed) {
    // These states carry no release, and PerformCheck saves a failure with an empty envelope, so
    // any text here contradicts the state.
    if (!envelope.empty()) rejection = base::Error("unexpected persisted release envelope");
  } else {
    rejection = base::Error("invalid persisted release state");
  }

  if (!rejection) {
    // For a restored release this also sets last_published_, so an older manifest is still refused
    // as stale after a restart.
    Cache(state, std::move(manifest));
    return {};
  }
  Cache(kCheckFailed, std::nullopt);
  // Overwrites the rejected row so that the next start does not meet it again. If that fails too,
  // both errors are returned together.
  if (base::Error err = state_->SaveRelease(ctx, kCheckFailed, "")) {
    return base::Wrap(base::Join({rejection, err}), "reject persisted software update result");
  }
  return {};
}

}  // namespace platform::softwareupdate
