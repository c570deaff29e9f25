/*
 * Turns the feed's bytes into a manifest that can be believed, then compares its versions with the
 * installed one. VerifyManifest drives the first part: ParseManifest decodes and validates, Verify
 * rebuilds the canonical bytes and checks the signature over them, and the target is compared
 * last. The resulting VerifiedManifest carries the flag that DecideRelease demands before it looks
 * at any version. The signature covers re-encoded fields, not the received text, so CanonicalBytes
 * must match the signer's encoding byte for byte.
 */
#include "platform/softwareupdate/manifest.h"

#include <algorithm>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/encoding/base64.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "platform/product/product.h"
#include "platform/softwareupdate/semver.h"

namespace platform::softwareupdate {
namespace {

constexpr size_t kSignatureBytes = 64;
constexpr size_t kPublicKeyBytes = 32;

// "<sentinel>: <detail>", still the sentinel.
base::Error Rule(const base::Error& sentinel, std::string_view detail) {
  return base::WithMessage(sentinel, sentinel.Message() + ": " + std::string(detail));
}

// Upper-case digits are refused, so a digest has one accepted spelling.
bool LowerHex(std::string_view s, size_t length) {
  return s.size() == length && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Unlike the feed URL, a package URL may carry a query.
bool AcceptablePackageURL(std::string_view text) {
  base::Result<base::http::URL> u = base::http::ParseURL(text);
  return u && u->scheme == "https" && !u->host.empty() && !u->Hostname().empty() &&
         u->opaque.empty() && !u->has_user && !u->has_fragment;
}

// The standard padded base64 of exactly 64 bytes, in its one canonical spelling (the decoder
// refuses any other text for the same bytes).
base::Result<std::vector<std::uint8_t>> DecodeSignature(std::string_view text) {
  base::Result<std::vector<std::uint8_t>> sig = base::encoding::Base64Decode(text);
  if (!sig || sig->size() != kSignatureBytes) return base::Fail(ErrInvalidSignature);
  return sig;
}

// Go's string escaping with HTML characters escaped, except that backspace and form feed are
// written as \b and \f, as the signer writes them.
void AppendCanonicalString(std::string& out, std::string_view s) {
  out += '"';
  // Cuts the text at each backspace or form feed, quotes the pieces between them and writes the
  // short escapes itself. For an "a", a backspace and a "b", the passes append a, \b and b.
  // Without a special character, substr takes the whole rest and the loop ends after one pass.
  while (true) {
    const size_t special = s.find_first_of("\b\f");
    std::string quoted;
    base::json::AppendQuoted(quoted, s.substr(0, special));
    // AppendQuoted adds its own quotation marks around every piece; dropping the first and last
    // character leaves one pair around the whole string.
    out.append(quoted, 1, quoted.size() - 2);
    if (special == std::string_view::npos) break;
    out += s[special] == '\b' ? "\\b" : "\\f";
    s = s.substr(special + 1);
  }
  out += '"';
}

// A member that may be absent or null, leaving out empty.
template <typename T>
void OptionalMember(base::json::ObjectDecoder& d, std::string_view name, T& out) {
  d.OptionalWith(name, [&out](const base::json::Value& v, const std::string& path) {
    return base::json::DecodeInto(v, path, out);
  });
}

// Absent or null members stay empty and fail validation, as they would for the signer.
base::Error DecodeManifest(const base::json::Value& v, const std::string& path,
                           ReleaseManifest& m) {
  base::json::ObjectDecoder d(v, path);
  OptionalMember(d, "format", m.Format);
  OptionalMember(d, "version", m.Version);
  OptionalMember(d, "commit", m.Commit);
  OptionalMember(d, "target", m.Target);
  OptionalMember(d, "packageUrl", m.PackageURL);
  OptionalMember(d, "packageSha256", m.PackageSHA256);
  OptionalMember(d, "packageBytes", m.PackageBytes);
  OptionalMember(d, "publishedAt", m.PublishedAt);
  OptionalMember(d, "minimumInstalledVersion", m.MinimumInstalledVersion);
  // The results of the single members are not looked at above, so a decoding fault reaches the
  // caller only through Finish.
  return d.Finish();
}

base::Error DecodeEnvelope(const base::json::Value& v, ReleaseEnvelope& e) {
  base::json::ObjectDecoder d(v, "");
  // Without a "manifest" member e.Manifest keeps its defaults, and Validate then refuses it at the
  // empty format.
  d.OptionalWith("manifest", [&e](const base::json::Value& m, const std::string& path) {
    return DecodeManifest(m, path, e.Manifest);
  });
  OptionalMember(d, "signature", e.Signature);
  return d.Finish();
}
}  // namespace

// The match is exact and case-sensitive.
bool KnownTarget(std::string_view target) {
  return std::find(std::begin(kReleaseTargets), std::end(kReleaseTargets), target) !=
         std::end(kReleaseTargets);
}

// Rules run in a fixed order and the first broken one is returned, so moving a check changes which
// error a manifest with several faults reports.
base::Error ReleaseManifest::Validate() const {
  // The expected format depends on the current product: with the slug "abc" it is
  // "velmaris-abc-release/v1", so a manifest for another slug is refused even if its signature is
  // good.
  if (Format != "velmaris-" + platform::product::Current().Slug + "-release/v1") {
    return Rule(ErrInvalidManifest, "format");
  }
  base::Result<SemanticVersion> version = ParseSemanticVersion(Version);
  if (!version) return Rule(ErrInvalidManifestVer, version.error().Message());
  if (!LowerHex(Commit, 40)) return Rule(ErrInvalidManifest, "commit");
  if (!KnownTarget(Target)) return Rule(ErrInvalidManifest, "target");
  if (!AcceptablePackageURL(PackageURL)) return Rule(ErrInvalidManifest, "package URL");
  if (!LowerHex(PackageSHA256, 64)) return Rule(ErrInvalidManifest, "package SHA-256");
  // Also catches an absent size, which decodes to the default 0.
  if (PackageBytes <= 0) return Rule(ErrInvalidManifest, "package size");
  if (!base::timeutil::ParseRfc3339(PublishedAt)) return Rule(ErrInvalidManifest, "publishedAt");
  base::Result<SemanticVersion> minimum = ParseSemanticVersion(MinimumInstalledVersion);
  if (!minimum) {
    return Rule(ErrInvalidManifest, "minimumInstalledVersion: " + minimum.error().Message());
  }
  // Equal versions pass: a minimum of 1.4.0 suits release 1.4.0, while 1.5.0 would shut out
  // installations that the release itself is newer than.
  if (CompareSemanticVersions(*minimum, *version) > 0) {
    return Rule(ErrInvalidManifest, "minimumInstalledVersion exceeds release version");
  }
  return {};
}

base::Result<std::string> ReleaseManifest::CanonicalBytes() const {
  // The string members are split into two lists because packageBytes, the one number, belongs
  // between them. Reordering, adding or renaming an entry changes the signed bytes and makes
  // existing signatures fail.
  const std::pair<std::string_view, const std::string*> before[] = {
      {"format", &Format}, {"version", &Version},       {"commit", &Commit},
      {"target", &Target}, {"packageUrl", &PackageURL}, {"packageSha256", &PackageSHA256},
  };
  const std::pair<std::string_view, const std::string*> after[] = {
      {"publishedAt", &PublishedAt}, {"minimumInstalledVersion", &MinimumInstalledVersion}};
  std::string out = "{";
  auto member = [&out](std::string_view key, const std::string& value) {
    // Only the opening brace is present before the first member, so that one gets no comma.
    if (out.size() > 1) out += ',';
    AppendCanonicalString(out, key);
    out += ':';
    AppendCanonicalString(out, value);
  };
  for (const auto& [key, value] : before) member(key, *value);
  // The comma can be fixed here because the string members before it have already been written;
  // the number goes in unquoted.
  out += ",\"packageBytes\":" + std::to_string(PackageBytes);
  for (const auto& [key, value] : after) member(key, *value);
  out += '}';
  return out;
}

base::Error ReleaseEnvelope::Verify(base::encoding::ByteView public_key) const {
  // Validation comes before the key and signature checks, so a broken manifest is reported as such
  // even when its signature is bad too.
  if (base::Error err = Manifest.Validate()) return err;
  if (public_key.size() != kPublicKeyBytes) return Rule(ErrInvalidSignature, "public key length");
  base::Result<std::vector<std::uint8_t>> signature = DecodeSignature(Signature);
  if (!signature) return signature.error();
  base::Result<std::string> canonical = Manifest.CanonicalBytes();
  if (!canonical) {
    return Rule(ErrInvalidManifest, "canonical manifest: " + canonical.error().Message());
  }
  // Verifies over the bytes rebuilt from the decoded fields, so exactly the values that callers
  // will read are the ones covered.
  if (!base::crypto::Ed25519Verify(public_key, *canonical, *signature)) {
    return ErrInvalidSignature;
  }
  return {};
}

base::Result<ReleaseEnvelope> ParseManifest(std::string_view bytes) {
  base::json::ReadOptions options;
  // The limit is set to the input's own length, so bounding the size is left to the caller, as the
  // release checker does with its body cap.
  options.max_bytes = bytes.size();
  base::Result<base::json::Value> doc = base::json::Parse(bytes, options);
  if (!doc) {
    // The reader refuses anything after the first value as a syntax error at its first byte;
    // when the text before it is one whole value, that value is decoded first (its own faults
    // win, as for a streaming decoder) and the rest is the trailing data.
    const auto* where = base::As<base::json::ParseError>(doc.error());
    // At offset 0 no text precedes the fault, so there is no first value to try.
    if (where != nullptr && where->kind == base::json::ParseErrorKind::kSyntax &&
        where->offset > 0) {
      // For "{} x" the fault lies at the x; the text before it parses and decodes, so the error is
      // "trailing JSON". For a truncated object the text before the fault is not a whole value,
      // and the reader's own error is reported below.
      base::Result<base::json::Value> first = base::json::Parse(bytes.substr(0, where->offset));
      if (first) {
        // Decoded only to find out whether the first value has a fault of its own; the result is
        // thrown away.
        ReleaseEnvelope ignored;
        if (base::Error err = DecodeEnvelope(*first, ignored)) {
          return base::Fail(Rule(ErrInvalidManifest, "decode envelope: " + err.Message()));
        }
        return base::Fail(Rule(ErrInvalidManifest, "trailing JSON"));
      }
    }
    return base::Fail(Rule(ErrInvalidManifest, "decode envelope: " + doc.error().Message()));
  }
  ReleaseEnvelope envelope;
  if (base::Error err = DecodeEnvelope(*doc, envelope)) {
    return base::Fail(Rule(ErrInvalidManifest, "decode envelope: " + err.Message()));
  }
  if (base::Error err = envelope.Manifest.Validate()) return base::Fail(err);
  // Checks only the signature's form, as no key is available here; whether it matches is left to
  // Verify.
  if (auto signature = DecodeSignature(envelope.Signature); !signature) {
    return base::Fail(signature.error());
  }
  return envelope;
}

base::Result<VerifiedManifest> VerifyManifest(std::string_view bytes,
                                              base::encoding::ByteView public_key,
                                              std::string_view installed_target) {
  base::Result<ReleaseEnvelope> envelope = ParseManifest(bytes);
  if (!envelope) return base::Fail(envelope.error());
  if (base::Error err = envelope->Verify(public_key)) return base::Fail(err);
  // Compared after the signature check, so ErrTargetMismatch means a correctly signed release for
  // another target.
  if (envelope->Manifest.Target != installed_target) return base::Fail(ErrTargetMismatch);
  // The private fields are set only once every check has passed, and friendship gives this
  // function access to them; an early return never yields a half-filled manifest.
  VerifiedManifest verified;
  verified.manifest_ = std::move(envelope->Manifest);
  verified.verified_ = true;
  return verified;
}

base::Result<std::string_view> DecideRelease(std::string_view installed_version,
                                             const VerifiedManifest& manifest) {
  // A default-constructed manifest stops here, so an unsigned version never takes part in a
  // decision.
  if (!manifest.verified()) return base::Fail(ErrInvalidSignature);
  const ReleaseManifest m = manifest.Manifest();
  if (base::Error err = m.Validate()) return base::Fail(err);
  base::Result<SemanticVersion> installed = ParseSemanticVersion(installed_version);
  if (!installed) return base::Fail(Rule(ErrInvalidInstalledVer, installed.error().Message()));
  base::Result<SemanticVersion> minimum = ParseSemanticVersion(m.MinimumInstalledVersion);
  if (!minimum) return base::Fail(Rule(ErrInvalidManifest, minimum.error().Message()));
  // The minimum is inclusive: an installed 1.2.0 passes a minimum of 1.2.0. This comes before the
  // release comparison, so a version that is too old gets ErrMinimumVersion instead of kAvailable.
  if (CompareSemanticVersions(*installed, *minimum) < 0) return base::Fail(ErrMinimumVersion);
  base::Result<SemanticVersion> release = ParseSemanticVersion(m.Version);
  if (!release) return base::Fail(Rule(ErrInvalidManifestVer, release.error().Message()));
  // With release 1.4.0, an installed 1.3.0 gives a positive order and kAvailable, 1.4.0 gives
  // kUpToDate, and 1.5.0 ends in ErrVersionDowngrade. The views returned point at constants, so
  // they outlive the manifest.
  const int order = CompareSemanticVersions(*release, *installed);
  if (order == 0) return kUpToDate;
  if (order > 0) return kAvailable;
  return base::Fail(ErrVersionDowngrade);
}

}  // namespace platform::softwareupdate
