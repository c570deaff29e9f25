// The installed server's software update: the status and manual check routes of the loopback
// listener, the in-memory cache of the last release decision, the weekly automatic check and
// the restore of the persisted decision at start. It reports where the newest package is; it
// never downloads or installs anything. Outside installed mode everything but the routes is
// inert and the routes answer "NOT_CONFIGURED".
//
// The handler is safe for concurrent use: status reads take read locks, and one check lock keeps
// manual and automatic checks (network request included) from overlapping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "base/http/response.h"
#include "base/timeutil/clock.h"
#include "platform/softwareupdate/checker.h"
#include "platform/softwareupdate/manifest.h"
#include "platform/softwareupdate/state_store.h"

namespace platform::softwareupdate {

// The routes of Handler, from the route table beside it.
extern const std::span<const std::string_view> kRoutes;
// The check's path, which the write freeze of a transfer refuses on its own terms.
inline constexpr std::string_view kCheckPath = "/api/v1/software-update/check";

// The shipped feed (this build's target folder) and the release-signing public key.
inline constexpr std::string_view ReleaseFeedURL =
    "https://downloads.velmaris.com/varnestra/releases/linux-x64/latest.json";
inline constexpr std::string_view ReleasePublicKeyBase64 =
    "uQDxLXju4777mX3yEI/Ssl01RtvXgG+QXjGUJQDMg9w=";

inline const base::Error kInvalidInstalledMetadata = base::Sentinel("invalid installed metadata");

// What both routes answer inside "data".
struct Status {
  std::string installedVersion;
  std::string installedCommit;
  std::string target;
  std::string releaseState;
  std::optional<std::string> latestVersion;
  std::optional<std::string> downloadUrl;
  std::optional<std::string> packageSha256;
  std::optional<std::int64_t> packageBytes;
  std::optional<std::string> publishedAt;
  bool signatureVerified = false;
  std::optional<base::Time> installationAnchor;
  std::optional<base::Time> lastAutomaticCheckAt;
  std::optional<base::Time> nextAutomaticCheckAt;
};

struct HandlerOptions {
  std::string runtime_mode;  // VARNESTRA_RUNTIME_MODE as read at start
  std::string feed_url = std::string(ReleaseFeedURL);
  std::string public_key_base64 = std::string(ReleasePublicKeyBase64);
  // The feed client's CA, host mapping and time-out; unset: the system store and 10 seconds.
  std::optional<base::http::ClientOptions> http;
  // The running server's path; metadata.json lies in the parent of its folder. Unset:
  // /proc/self/exe.
  std::function<base::Result<std::string>()> program_path;
  std::shared_ptr<StateStore> state;
  base::Clock clock;  // unset: the system clock
  // The scheduler's pause between checks: true when ctx ended first. Unset: ctx.WaitFor.
  std::function<bool(const base::Context& ctx, std::chrono::microseconds pause)> wait;
};

class Handler {
 public:
  // The production handler over the built-in feed settings.
  Handler(std::string runtime_mode, std::shared_ptr<StateStore> state, base::Clock clock);
  // In installed mode with a valid feed URL and key the handler checks the feed and keeps its
  // decisions in options.state; otherwise it is not configured.
  explicit Handler(HandlerOptions options);

  void ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const;

  // Brings back the persisted decision once at start, re-verifying its envelope; a decision that
  // no longer holds is replaced by CHECK_FAILED. Errors: the row cannot be read, the status
  // cannot be computed, or a rejected decision cannot be overwritten.
  base::Error Restore(const base::Context& ctx);

  // Runs the check of the current weekly slot when it is due and not yet claimed; returns the
  // end of the slot (the epoch when inert). Feed failures are decisions, not errors: only the
  // database and the status (installed metadata) fail it.
  base::Result<base::Time> CheckAutomatic(const base::Context& ctx);

  // CheckAutomatic until ctx ends: after an error (passed to on_failure) it waits 60 seconds,
  // otherwise until the end of the slot, at least a second. Returns at once when inert.
  void RunScheduler(const base::Context& ctx,
                    const std::function<void(const base::Error&)>& on_failure);

 private:
  struct CachedRelease {
    std::string state;
    std::optional<VerifiedManifest> manifest;
  };

  bool Active() const;
  base::Result<Status> ComputeStatus() const;
  void ApplyRelease(Status& status, const CachedRelease& release) const;
  void Cache(std::string_view state, std::optional<VerifiedManifest> manifest) const;
  CachedRelease Cached() const;
  // Checks the feed for status' installed program; saves and caches the outcome.
  CachedRelease PerformCheck(const base::Context& ctx, const Status& status) const;
  void SetSchedule(PersistentState state);
  // The routes: the status, and a check now.
  void ServeStatus(base::http::ResponseWriter& w, base::http::Request& req) const;
  void ServeCheck(base::http::ResponseWriter& w, base::http::Request& req) const;
  friend struct HandlerRoutes;

  // Constant after construction.
  std::string runtime_mode_;
  std::function<base::Result<std::string>()> program_path_;
  std::shared_ptr<const ReleaseChecker> checker_;  // null: not configured
  std::shared_ptr<StateStore> state_;              // null: not configured
  base::Clock clock_;
  std::function<bool(const base::Context&, std::chrono::microseconds)> wait_;

  // Guards no member: held through a whole check, so that one check runs at a time.
  mutable std::mutex check_mu_;

  mutable std::shared_mutex cache_mu_;
  // Guarded by cache_mu_.
  mutable CachedRelease cached_;
  mutable std::optional<base::Time> last_published_;  // the newest publishedAt accepted

  mutable std::shared_mutex schedule_mu_;
  // Guarded by schedule_mu_.
  std::optional<PersistentState> schedule_;
};

}  // namespace platform::softwareupdate
