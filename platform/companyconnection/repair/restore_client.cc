/*
 * Asks the connector service for a credential restore in two steps: StartPairingWithProof opens a
 * pairing, and PollPairing asks about it until the service hands over an activation. Both send
 * through the same ConnectorSender and compare what comes back with the identity given at
 * construction. Checks run before anything is returned, so a caller gets either a complete result
 * or an error, never a partly filled one. The pairing's ID and device secret link the steps; the
 * caller carries them, as the client stores neither.
 */
#include "platform/companyconnection/repair/restore_client.h"

#include <cstring>
#include <optional>
#include <utility>

#include "base/encoding/base64.h"
#include "base/http/url.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/timeutil/rfc3339.h"
#include "base/uuid/uuid.h"
#include "platform/companyconnection/velmaris.h"
#include "platform/product/product.h"

namespace platform::companyconnection::repair {
namespace {

namespace cc = platform::companyconnection;

// Both answers must carry this word, so an answer about another kind of pairing is refused even if
// its other fields fit.
constexpr std::string_view kIntent = "RESTORE_CREDENTIAL";

// Accepts any spelling the UUID parser knows but returns one canonical text, and refuses the nil
// UUID. PollPairing puts the result into a request path, so only this normalised form gets there.
std::optional<std::string> PairingUUID(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(text);
  if (!id || id->IsNil()) return std::nullopt;
  return id->ToString();
}

// Looks at the first and last character only; an empty string gives false, so callers must test
// for emptiness themselves.
bool HasSpaceAtEnds(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  return !s.empty() && (space(s.front()) || space(s.back()));
}

}  // namespace

base::Result<std::unique_ptr<RestoreClient>> NewRestoreClient(std::string_view activation_endpoint,
                                                              Identity expected) {
  return NewRestoreClientWithTransport(activation_endpoint, std::move(expected), {});
}

base::Result<std::unique_ptr<RestoreClient>> NewRestoreClientWithTransport(
    std::string_view activation_endpoint, Identity expected, base::http::ClientOptions transport) {
  // Two values come from the same endpoint: the origin that requests go to, and the website that
  // the verification link must later match. If either can't be derived, no client is made.
  base::Result<std::string> origin = cc::VelmarisConnectorOrigin(activation_endpoint);
  base::Result<std::string> website = cc::VelmarisBaseURL(activation_endpoint);
  if (!origin || !website) return base::Fail(ErrProtocol);
  // Nothing but a well-formed answer may lead to credentials being written.
  cc::ConnectorSender sender(std::move(*origin), std::move(transport),
                             {.unreachable = errRemote,
                              .bad_body = ErrProtocol,
                              .unsupported = ErrUnsupported,
                              .malformed = ErrProtocol,
                              .accept_json = true});
  // The constructor is private and open to this function as a friend; std::make_unique could not
  // call it.
  return std::unique_ptr<RestoreClient>(
      new RestoreClient(std::move(sender), std::move(*website), std::move(expected)));
}

base::Result<PairingStart> RestoreClient::StartPairing(const base::Context&) {
  return base::Fail(ErrProofRequired);
}

base::Result<PairingStart> RestoreClient::StartPairingWithProof(const base::Context& ctx,
                                                                std::string_view proof_key) {
  {
    // Decoding alone would not do: 32 bytes take 43 characters, which hold 258 bits, so two bits
    // are spare and different texts could stand for the same key. Encoding the bytes again and
    // comparing leaves exactly one accepted spelling.
    base::Result<std::vector<std::uint8_t>> key = base::encoding::Base64RawUrlDecode(proof_key);
    bool canonical =
        key && key->size() == 32 && base::encoding::Base64RawUrlEncode(*key) == proof_key;
    if (key) std::memset(key->data(), 0, key->size());
    if (!canonical) return base::Fail(ErrProofRequired);
  }
  // Read once, so the code sent in the request is the same one the answer is compared with.
  const std::string product = platform::product::Current().Code;
  base::json::Value request = base::json::Value::Object();
  request.Set("product", base::json::Value::String(product));
  request.Set("installationId", base::json::Value::String(expected_.InstallationID));
  request.Set("organizationId", base::json::Value::String(expected_.OrganizationID));
  request.Set("hostname", base::json::Value::String(expected_.Hostname));
  request.Set("proofKey", base::json::Value::String(proof_key));
  const std::string body = base::json::Write(request);
  base::Result<cc::ConnectorAnswer> answer =
      sender_.Send(ctx, "POST", "/api/connector/credential-restores", "", &body);
  if (!answer) return base::Fail(answer.error());
  // Only 201 counts as a pairing being opened; even another success status is reported as a remote
  // failure.
  if (answer->status != 201) return base::Fail(errRemote);
  if (!answer->data || !answer->data->is_object()) return base::Fail(ErrProtocol);
  const base::json::Value& d = *answer->data;
  // A missing field and one that is not a string both give nullopt, so the checks below need only
  // one test for either.
  auto text = [&](std::string_view name) -> std::optional<std::string> {
    const base::json::Value* v = d.Find(name);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->string_value());
  };
  const auto intent = text("intent"), got_product = text("product"),
             installation = text("installationId"), organization = text("organizationId"),
             hostname = text("hostname"), pairing_id = text("pairingId"),
             device_secret = text("deviceSecret"), user_code = text("userCode"),
             link = text("verificationUrl"), expires = text("expiresAt");
  if (!intent || *intent != kIntent) return base::Fail(ErrProtocol);
  // The presence tests must come first, because the comparison dereferences all three. Equality is
  // byte for byte: the same UUID in other letter case is refused.
  if (!installation || !organization || !hostname ||
      Identity{*installation, *organization, *hostname} != expected_) {
    return base::Fail(ErrProtocol);
  }
  if (!got_product || *got_product != product) return base::Fail(ErrProtocol);
  std::optional<std::string> id = pairing_id ? PairingUUID(*pairing_id) : std::nullopt;
  if (!id) return base::Fail(ErrProtocol);
  if (!device_secret || !cc::HasTokenForm(*device_secret, cc::DeviceSecretPrefix())) {
    return base::Fail(ErrProtocol);
  }
  // The code may arrive with or without a hyphen: "ABCD-EFGH" is checked as "ABCDEFGH". Only the
  // first hyphen is dropped, so a second one still reaches IsUserCode. That check must stay ahead
  // of the return, where substr(4) would throw on a code shorter than four characters.
  std::string code = user_code ? *user_code : "";
  if (size_t at = code.find('-'); at != std::string::npos) code.erase(at, 1);
  if (!cc::IsUserCode(code)) return base::Fail(ErrProtocol);
  base::Result<base::Time> expires_at =
      expires ? base::timeutil::ParseRfc3339(*expires) : base::Fail(ErrProtocol);
  // A time equal to the default value is refused like one that can't be parsed.
  if (!expires_at || *expires_at == base::Time{}) return base::Fail(ErrProtocol);
  if (!link) return base::Fail(ErrProtocol);
  base::Result<base::http::URL> u = base::http::ParseURL(*link);
  // The link goes back to the caller as received, so it must point at the website derived from the
  // endpoint, at /connect, over https and without user info or a fragment.
  if (!u || u->scheme != "https" || u->has_user || u->has_fragment || !u->opaque.empty() ||
      u->scheme + "://" + u->host != website_ || u->path != "/connect") {
    return base::Fail(ErrProtocol);
  }
  // The query must be exactly intent=restore and installationId with the expected ID, in either
  // order. Size alone is not enough: intent=restore given twice would also make two entries, but
  // the counts would be 2 and 0.
  auto query = base::http::ParseQuery(u->raw_query);
  if (!query || query->size() != 2) return base::Fail(ErrProtocol);
  int intents = 0, installations = 0;
  for (const auto& [key, value] : *query) {
    if (key == "intent" && value == "restore") {
      ++intents;
    } else if (key == "installationId" && value == expected_.InstallationID) {
      ++installations;
    } else {
      return base::Fail(ErrProtocol);
    }
  }
  if (intents != 1 || installations != 1) return base::Fail(ErrProtocol);
  return PairingStart{.ID = *id,
                      .DeviceSecret = *device_secret,
                      .UserCode = code.substr(0, 4) + "-" + code.substr(4),
                      .VerificationURL = *link,
                      .ExpiresAt = *expires_at};
}

base::Result<Activation> RestoreClient::PollPairing(const base::Context& ctx,
                                                    const PairingStart& pairing) {
  // Checked before sending, since pairing comes from the caller and both values go into the
  // request.
  std::optional<std::string> id = PairingUUID(pairing.ID);
  if (!id || !cc::HasTokenForm(pairing.DeviceSecret, cc::DeviceSecretPrefix())) {
    return base::Fail(ErrProtocol);
  }
  base::Result<cc::ConnectorAnswer> answer = sender_.Send(
      ctx, "GET", "/api/connector/credential-restores/" + *id, pairing.DeviceSecret, nullptr);
  if (!answer) return base::Fail(answer.error());
  // These statuses are sorted out before the body is looked at. 410 is turned into an error by the
  // service's own code, 401 and 403 mean the pairing is not accepted, and anything else but 200 is
  // a remote failure.
  if (answer->status == 410) return base::Fail(cc::PairingGone(answer->code));
  if (answer->status == 401 || answer->status == 403) return base::Fail(cc::ErrPairingInvalid);
  if (answer->status != 200) return base::Fail(errRemote);
  if (!answer->data || !answer->data->is_object()) return base::Fail(ErrProtocol);
  const base::json::Value& d = *answer->data;
  const base::json::Value* intent = d.Find("intent");
  const base::json::Value* state = d.Find("state");
  if (!intent || !intent->is_string() || intent->string_value() != kIntent || !state ||
      !state->is_string()) {
    return base::Fail(ErrProtocol);
  }
  // Waiting is reported as an error, so a caller must tell ErrPending from the others to know it
  // can poll again. The intent was checked first, so a foreign pairing's PENDING is not mistaken
  // for this one's.
  if (state->string_value() == "PENDING") return base::Fail(ErrPending);
  if (state->string_value() != "CONNECTED") return base::Fail(ErrProtocol);
  Activation a;
  // Pairs each JSON name with the field of a that it fills. All eight must be readable as text, or
  // the whole answer is refused; a half-filled a is simply dropped.
  const std::pair<std::string_view, std::string*> kTexts[] = {
      {"installationId", &a.InstallationID},
      {"product", &a.Product},
      {"organizationId", &a.OrganizationID},
      {"organizationName", &a.OrganizationName},
      {"hostname", &a.Hostname},
      {"tunnelToken", &a.TunnelToken},
      {"taxId", &a.TaxID},
      {"installationCredential", &a.InstallationCredential},
  };
  for (const auto& [name, out] : kTexts) {
    base::Result<std::string> v = cc::wire::Text(d, name);
    if (!v) return base::Fail(ErrProtocol);
    *out = std::move(*v);
  }
  // The administrator is optional and taken whole or not at all: if one of the three texts can't
  // be read, Admin stays as it was and the activation can still succeed.
  if (const base::json::Value* admin = d.Find("administrator"); admin && admin->is_object()) {
    auto subject = cc::wire::Text(*admin, "subject");
    auto account = cc::wire::Text(*admin, "account");
    auto display = cc::wire::Text(*admin, "displayName");
    if (subject && account && display) a.Admin = {*subject, *account, *display};
  }
  if (!ValidRestoreActivation(a, expected_)) return base::Fail(ErrProtocol);
  return a;
}

// Holds the rules for the values, while PollPairing has only made sure that the fields could be
// read. The tax ID and administrator are not looked at, so an empty tax ID does not fail here. A
// tunnel token with a trailing newline does, and so does an activation for another product.
bool ValidRestoreActivation(const Activation& a, const Identity& expected) {
  return Identity{a.InstallationID, a.OrganizationID, a.Hostname} == expected &&
         a.Product == platform::product::Current().Code && !a.OrganizationName.empty() &&
         !a.TunnelToken.empty() && !HasSpaceAtEnds(a.TunnelToken) &&
         cc::HasTokenForm(a.InstallationCredential, cc::InstallationCredentialPrefix());
}

}  // namespace platform::companyconnection::repair
