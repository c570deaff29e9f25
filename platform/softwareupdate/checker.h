// The release checker fetches the signed release envelope from the release feed over HTTPS and
// verifies it. The feed may redirect, but only within its own origin and at most nine times, and
// its body is capped at 1 MiB; a whole fetch has 10 seconds. It never downloads a package.
// Safe for concurrent use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/http/client.h"
#include "platform/softwareupdate/manifest.h"

namespace platform::softwareupdate {

inline const base::Error ErrReleaseFeedNotConfigured =
    base::Sentinel("release feed is not configured");
inline const base::Error ErrReleaseFeedInvalid = base::Sentinel("release feed is invalid");
inline const base::Error ErrReleaseCheckFailed = base::Sentinel("release check failed");
inline const base::Error ErrStaleFeed =
    base::Sentinel("release feed publishedAt is older than last accepted");

// The feed document caps: the body, and the requests of one redirect chain.
inline constexpr size_t kMaxFeedBytes = 1 << 20;
inline constexpr int kMaxFeedRequests = 10;

struct ReleaseCheckResult {
  VerifiedManifest manifest;
  std::string envelope;  // the feed document exactly as received
};

class ReleaseChecker {
 public:
  // Fetches the feed and verifies it for installed_target. Every error wraps
  // ErrReleaseCheckFailed and names the stage: "…: fetch" (transport, time-out, refused redirect),
  // "…: status" (not 200), "…: response" (body over the cap), "…: verify".
  base::Result<ReleaseCheckResult> Check(const base::Context& ctx,
                                         std::string_view installed_target) const;

  // VerifyManifest with this checker's key, for an envelope kept from an earlier check.
  base::Result<VerifiedManifest> VerifyEnvelope(std::string_view bytes,
                                                std::string_view installed_target) const;

 private:
  friend base::Result<std::shared_ptr<ReleaseChecker>> NewReleaseChecker(
      std::string_view, base::encoding::ByteView, std::optional<base::http::ClientOptions>);
  ReleaseChecker() = default;

  std::string feed_url_;
  std::vector<std::uint8_t> public_key_;
  std::unique_ptr<base::http::Client> client_;
};

// A checker for feed_url (trimmed; https, a host name, no user information, query or fragment)
// and a 32-byte Ed25519 key. http is the client's CA, host mapping and time-out (10 seconds
// unless it sets a positive one); the redirect policy and body cap are always the checker's.
// ErrReleaseFeedNotConfigured for an empty URL or key, ErrReleaseFeedInvalid for a bad one.
base::Result<std::shared_ptr<ReleaseChecker>> NewReleaseChecker(
    std::string_view feed_url, base::encoding::ByteView public_key,
    std::optional<base::http::ClientOptions> http = std::nullopt);

// "https://host:port" of url: the scheme and host name in lower case and the port written, or
// 443 for https and 80 for http; empty when url does not parse.
std::string OriginOf(std::string_view url);

}  // namespace platform::softwareupdate
