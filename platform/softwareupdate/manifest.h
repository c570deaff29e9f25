// The release envelope that the release feed serves: a manifest describing one release package
// and an Ed25519 signature over the manifest's canonical bytes, with the checks that decide
// whether it may be believed and whether the installed program is behind it. Pure computation on
// bytes and text: no I/O, safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace platform::softwareupdate {

inline const base::Error ErrInvalidManifest = base::Sentinel("invalid release manifest");
inline const base::Error ErrInvalidManifestVer = base::Sentinel("invalid manifest version");
inline const base::Error ErrInvalidInstalledVer = base::Sentinel("invalid installed version");
inline const base::Error ErrInvalidSignature = base::Sentinel("invalid release signature");
inline const base::Error ErrTargetMismatch =
    base::Sentinel("release target does not match installed target");
inline const base::Error ErrMinimumVersion =
    base::Sentinel("installed version is below the release minimum");
inline const base::Error ErrVersionDowngrade =
    base::Sentinel("release version is older than installed version");

// The release targets a manifest (and the installed metadata) may name. This build runs as
// "linux-x64"; the other two are the targets the product ships elsewhere.
inline constexpr std::string_view kReleaseTargets[] = {"windows-x64", "macos-arm64", "linux-x64"};
bool KnownTarget(std::string_view target);

// Release decisions, as the status shows them and the state row keeps them.
inline constexpr std::string_view kNotConfigured = "NOT_CONFIGURED";
inline constexpr std::string_view kNotChecked = "NOT_CHECKED";
inline constexpr std::string_view kCheckFailed = "CHECK_FAILED";
inline constexpr std::string_view kUpToDate = "UP_TO_DATE";
inline constexpr std::string_view kAvailable = "AVAILABLE";

struct ReleaseManifest {
  std::string Format;
  std::string Version;
  std::string Commit;
  std::string Target;
  std::string PackageURL;
  std::string PackageSHA256;
  std::int64_t PackageBytes = 0;
  std::string PublishedAt;
  std::string MinimumInstalledVersion;

  // The first broken rule, wrapping ErrInvalidManifest (ErrInvalidManifestVer for the version).
  base::Error Validate() const;
  // The bytes the signature covers: compact JSON, members in declaration order, Go's string
  // escaping, so that neither the member order nor the spacing of the feed document matters.
  base::Result<std::string> CanonicalBytes() const;
};

struct ReleaseEnvelope {
  ReleaseManifest Manifest;
  std::string Signature;  // standard padded base64 of 64 bytes

  // Validates the manifest and checks the signature over its canonical bytes with public_key
  // (32 bytes); ErrInvalidSignature for any fault of the key or the signature.
  base::Error Verify(base::encoding::ByteView public_key) const;
};

// The feed document as one JSON object with exactly the members above (at both levels), a
// valid manifest and a well-formed signature. Errors wrap ErrInvalidManifest ("…: decode
// envelope: …", "…: trailing JSON", a validation rule), ErrInvalidManifestVer or
// ErrInvalidSignature.
base::Result<ReleaseEnvelope> ParseManifest(std::string_view bytes);

// A manifest whose signature and target were checked. Only VerifyManifest makes a verified one;
// a default-constructed one is not.
class VerifiedManifest {
 public:
  VerifiedManifest() = default;
  ReleaseManifest Manifest() const { return manifest_; }
  bool verified() const noexcept { return verified_; }

 private:
  friend base::Result<VerifiedManifest> VerifyManifest(std::string_view, base::encoding::ByteView,
                                                       std::string_view);
  ReleaseManifest manifest_;
  bool verified_ = false;
};

// ParseManifest, Verify, then the manifest's target must equal installed_target exactly
// (ErrTargetMismatch).
base::Result<VerifiedManifest> VerifyManifest(std::string_view bytes,
                                              base::encoding::ByteView public_key,
                                              std::string_view installed_target);

// kUpToDate or kAvailable for installed_version against the release; ErrInvalidSignature for
// an unverified manifest, ErrInvalidInstalledVer, ErrMinimumVersion, ErrVersionDowngrade.
base::Result<std::string_view> DecideRelease(std::string_view installed_version,
                                             const VerifiedManifest& manifest);

}  // namespace platform::softwareupdate
