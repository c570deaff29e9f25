/*
 * Builds a checker tied to one feed URL and key, then uses it to fetch and verify the envelope.
 * NewReleaseChecker validates its inputs, fixes the client's body cap and redirect policy and
 * fills the checker's fields, which the const methods only read afterwards. Check sends the body
 * through VerifyEnvelope to VerifyManifest and reduces each failure to a stage name, while
 * VerifyEnvelope called directly returns VerifyManifest's own error.
 */
#include "platform/softwareupdate/checker.h"

#include <chrono>
#include <utility>

#include "base/http/url.h"
#include "base/strings/strings.h"

namespace platform::softwareupdate {
namespace {

constexpr std::chrono::milliseconds kFetchTimeout = std::chrono::seconds(10);

// The new text replaces the message but the sentinel's identity stays, so base::Is still matches;
// the underlying cause is not carried along.
base::Error CheckFailed(std::string_view stage) {
  return base::WithMessage(ErrReleaseCheckFailed,
                           ErrReleaseCheckFailed.Message() + ": " + std::string(stage));
}

// A bare trailing "?" leaves raw_query empty, so force_query is what refuses it; the opaque test
// refuses "https:host/path", which lacks the slashes.
bool AcceptableFeedURL(std::string_view text) {
  base::Result<base::http::URL> u = base::http::ParseURL(text);
  return u && u->scheme == "https" && !u->Hostname().empty() && u->opaque.empty() && !u->has_user &&
         !u->has_fragment && u->raw_query.empty() && !u->force_query;
}

}  // namespace

std::string OriginOf(std::string_view url) {
  base::Result<base::http::URL> u = base::http::ParseURL(url);
  if (!u || u->scheme.empty()) return {};
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : (u->scheme == "http" ? "80" : "");
  return u->scheme + "://" + base::strings::ToLowerAscii(u->Hostname()) + ":" + port;
}

base::Result<std::shared_ptr<ReleaseChecker>> NewReleaseChecker(
    std::string_view feed_url, base::encoding::ByteView public_key,
    std::optional<base::http::ClientOptions> http) {
  // Trimming comes first, so a blank URL counts as not configured rather than invalid.
  const std::string url(base::strings::Trim(feed_url, " \t\r\n\v\f"));
  if (url.empty() || public_key.empty()) return base::Fail(ErrReleaseFeedNotConfigured);
  if (!AcceptableFeedURL(url) || public_key.size() != 32) return base::Fail(ErrReleaseFeedInvalid);

  base::http::ClientOptions options = http.value_or(base::http::ClientOptions{});
  if (!http || options.timeout.count() <= 0) options.timeout = kFetchTimeout;
  options.max_response_bytes = kMaxFeedBytes;
  options.follow_redirects = true;
  // The origin is captured by value because the client keeps this callback after the function
  // returns.
  options.check_redirect = [origin = OriginOf(url)](const std::string& next,
                                                    int requests) -> base::Error {
    // Nine redirects need ten requests, so a redirect answered to the tenth request is refused
    // here.
    if (requests >= kMaxFeedRequests) return CheckFailed("redirect limit");
    if (OriginOf(next) != origin) return CheckFailed("redirect origin");
    return {};
  };

  std::shared_ptr<ReleaseChecker> checker(new ReleaseChecker());
  checker->feed_url_ = url;
  checker->public_key_.assign(public_key.begin(), public_key.end());
  checker->client_ = std::make_unique<base::http::Client>(std::move(options));
  return checker;
}

base::Result<ReleaseCheckResult> ReleaseChecker::Check(const base::Context& ctx,
                                                       std::string_view installed_target) const {
  base::http::ClientRequest req;
  req.url = feed_url_;
  base::Result<base::http::ClientResponse> resp = client_->Do(ctx, req);
  if (!resp) {
    // Everything but an oversized body is reported as "fetch", including a refusal from
    // check_redirect.
    return base::Fail(
        CheckFailed(base::Is(resp.error(), base::http::kResponseTooLarge) ? "response" : "fetch"));
  }
  if (resp->status != 200) return base::Fail(CheckFailed("status"));
  base::Result<VerifiedManifest> manifest = VerifyEnvelope(resp->body, installed_target);
  if (!manifest) return base::Fail(CheckFailed("verify"));
  return ReleaseCheckResult{std::move(*manifest), std::move(resp->body)};
}

base::Result<VerifiedManifest> ReleaseChecker::VerifyEnvelope(
    std::string_view bytes, std::string_view installed_target) const {
  return VerifyManifest(bytes, public_key_, installed_target);
}

}  // namespace platform::softwareupdate
