/*
 * Turns the activation endpoint setting into the origins the client may talk to, and the connector
 * service's answers into checked records or a small set of errors. A setting is accepted by exact
 * comparison with the default endpoint or the approved test origin's, before a client exists.
 * Starting a pairing yields an ID and a device secret; polling sends these back until the answer
 * is an activation, whose installation ID and credential the activation check then takes. Answers
 * are read through wire::Text and refused whole when a part has the wrong form, so callers do not
 * get half-filled records.
 */
#include "platform/companyconnection/pairing_client.h"

#include <optional>
#include <utility>

#include "base/encoding/percent.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/strings/strings.h"
#include "base/timeutil/rfc3339.h"
#include "base/uuid/uuid.h"
#include "platform/companyconnection/velmaris.h"
#include "platform/product/product.h"

namespace platform::companyconnection {
namespace {

std::string ConnectorActivationEndpoint(std::string_view origin) {
  return std::string(origin) + std::string(kActivationPath);
}

// Drops one hyphen and no more: "ABCD-EFGH" becomes "ABCDEFGH", while "AB-CD-EFGH" keeps its
// second hyphen and then fails IsUserCode.
std::string WithoutFirstHyphen(std::string_view s) {
  std::string out(s);
  if (size_t at = out.find('-'); at != std::string::npos) out.erase(at, 1);
  return out;
}

// The path without hyphens, upper-cased: a link that spells the code would leak it into logs and
// browser history.
bool PathHoldsCode(std::string_view path, std::string_view code) {
  // The code must come without hyphens and in upper case, or it would not be found: "/c/abcd-efgh"
  // folds to "/C/ABCDEFGH", which contains "ABCDEFGH". An empty code would match every path;
  // StartPairing has checked the code before it calls this.
  std::string folded;
  for (char c : path) {
    if (c == '-') continue;
    folded.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return folded.find(code) != std::string::npos;
}

// 36 characters with hyphens, digits in either case, not nil.
std::optional<base::uuid::Uuid> parseDFormatUUID(std::string_view text) {
  // The length is tested apart from Parse, so that 32 digits without hyphens are refused whatever
  // forms Parse takes.
  if (text.size() != 36) return std::nullopt;
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
  if (!id || id->IsNil()) return std::nullopt;
  return *id;
}

std::string ConnectorOriginFor(std::string_view endpoint, std::string_view test_setting) {
  // Endpoints are compared as plain text, without normalising: one trailing slash more and the
  // setting is refused.
  if (endpoint.empty() || endpoint == ConnectorActivationEndpoint(kDefaultConnectorOrigin)) {
    return std::string(kDefaultConnectorOrigin);
  }
  const std::string test = approvedTestOrigin(test_setting);
  // An empty test origin must not take part: its endpoint would be the bare activation path, which
  // a setting could equal.
  if (!test.empty() && endpoint == ConnectorActivationEndpoint(test)) return test;
  return "";
}

}  // namespace

std::string approvedTestOrigin(std::string_view setting) {
  base::Result<base::http::URL> u = base::http::ParseURL(setting);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->has_user || !u->opaque.empty()) {
    return "";
  }
  // Putting scheme and host together again must give the setting back. A path, a query or even a
  // final slash is missing from the rebuilt text, so it fails here.
  if (u->scheme + "://" + u->host != setting) return "";
  // An explicit 443 is allowed and stays in the result, so the endpoint setting must then spell it
  // too.
  if (!u->Port().empty() && u->Port() != "443") return "";
  // A host that ends in a colon has an empty port and so passes the line above.
  if (u->host.ends_with(":")) return "";
  for (char c : u->host) {
    if (c >= 'A' && c <= 'Z') return "";
  }
  // Hostname leaves the port out, so the maker's own hosts are refused with ":443" as well.
  if (u->Hostname() == kWebsiteHost || u->Hostname() == kConnectorHost) return "";
  return std::string(setting);
}

base::Error PairingGone(std::string_view code) {
  if (code == "PAIRING_CONSUMED") return ErrPairingConsumed;
  if (code == "PAIRING_REJECTED") return ErrPairingRejected;
  return ErrPairingExpired;
}

base::Result<std::string> VelmarisConnectorOrigin(std::string_view activation_endpoint) {
  std::string origin = ConnectorOriginFor(activation_endpoint, kApprovedTestOrigin);
  // ConnectorOriginFor reports a refused setting as an empty string; here it becomes an error.
  if (origin.empty()) return base::Fail(kInvalidActivationEndpoint);
  return origin;
}

base::Result<std::string> VelmarisBaseURL(std::string_view activation_endpoint) {
  // Only the default setting splits the two services over two hosts. With the approved test
  // origin, the connector service and the others share that one origin.
  if (activation_endpoint.empty() ||
      activation_endpoint == ConnectorActivationEndpoint(kDefaultConnectorOrigin)) {
    return std::string(kWebsiteOrigin);
  }
  return VelmarisConnectorOrigin(activation_endpoint);
}

namespace wire {
base::Result<std::string> Text(const base::json::Value& object, std::string_view name) {
  const base::json::Value* v = object.Find(name);
  // An exact member wins wherever it stands, even when it is null. Among members that differ only
  // in case, the first in document order is taken.
  if (!v) {
    const std::string folded = base::json::FoldName(name);
    for (const base::json::Member& m : object.members()) {
      if (base::json::FoldName(m.key.view()) == folded) {
        v = &m.value;
        break;
      }
    }
  }
  // Absence is no failure at this level, so a caller that needs the value must refuse the empty
  // string itself.
  if (!v || v->is_null()) return std::string();
  if (!v->is_string()) return base::Fail(ErrActivationUnavailable);
  return std::string(v->string_value());
}
}  // namespace wire

base::Result<std::unique_ptr<HTTPPairingClient>> NewHTTPPairingClient(
    std::string_view activation_endpoint) {
  return NewHTTPPairingClientWithTransport(activation_endpoint, {});
}

base::Result<std::unique_ptr<HTTPPairingClient>> NewHTTPPairingClientWithTransport(
    std::string_view activation_endpoint, base::http::ClientOptions transport) {
  base::Result<std::string> origin = VelmarisConnectorOrigin(activation_endpoint);
  if (!origin) return base::Fail(origin.error());
  base::Result<std::string> base_url = VelmarisBaseURL(activation_endpoint);
  if (!base_url) return base::Fail(base_url.error());
  // A malformed answer is its status alone, which every call then refuses as unavailable.
  ConnectorSender sender(std::move(*origin), std::move(transport),
                         {.unreachable = ErrActivationUnavailable, .error_hides_data = true});
  // The constructor is private and open only to this friend function, which std::make_unique could
  // not use.
  return std::unique_ptr<HTTPPairingClient>(
      new HTTPPairingClient(std::move(sender), std::move(*base_url)));
}

base::Result<PairingStart> HTTPPairingClient::StartPairing(const base::Context& ctx) {
  base::json::Value request = base::json::Value::Object();
  request.Set("product", base::json::Value::String(platform::product::Current().Code));
  const std::string body = base::json::Write(request);
  // The empty credential leaves the request without authorization; the device secret exists only
  // once this call is answered.
  base::Result<ConnectorAnswer> answer =
      sender_.Send(ctx, "POST", "/api/connector/pairings", "", &body);
  // Only 201 counts as a started pairing; a 200 with the same data is refused.
  if (!answer || answer->status != 201 || !answer->data || !answer->data->is_object()) {
    return base::Fail(ErrActivationUnavailable);
  }
  const base::json::Value& d = *answer->data;
  base::Result<std::string> id = wire::Text(d, "pairingId");
  base::Result<std::string> secret = wire::Text(d, "deviceSecret");
  base::Result<std::string> code = wire::Text(d, "userCode");
  base::Result<std::string> link = wire::Text(d, "verificationUrl");
  base::Result<std::string> expires = wire::Text(d, "expiresAt");
  if (!id || !secret || !code || !link || !expires) return base::Fail(ErrActivationUnavailable);
  const std::string user_code = WithoutFirstHyphen(*code);
  base::Result<base::Time> expires_at = base::timeutil::ParseRfc3339(*expires);
  // IsUserCode has to pass before the code is used further: PathHoldsCode needs the hyphen-free
  // upper-case form, and substr(4) below throws on text shorter than four characters.
  if (!expires_at || !IsPairingID(*id) || !HasTokenForm(*secret, DeviceSecretPrefix()) ||
      !IsUserCode(user_code)) {
    return base::Fail(ErrActivationUnavailable);
  }
  base::Result<base::http::URL> u = base::http::ParseURL(*link);
  if (!u || u->scheme != "https" || u->has_user || !u->raw_query.empty() || u->force_query ||
      u->has_fragment || !u->opaque.empty() || PathHoldsCode(u->path, user_code)) {
    return base::Fail(ErrActivationUnavailable);
  }
  // The link may lead to the connector service or to the website, compared with scheme and port
  // included. Under a test origin the two are the same.
  const std::string link_origin = u->scheme + "://" + u->host;
  if (link_origin != sender_.origin() && link_origin != website_base_) {
    return base::Fail(ErrActivationUnavailable);
  }
  // The hyphen goes back in at a fixed place, so "ABCDEFGH", "ABCD-EFGH" and "A-BCDEFGH" all come
  // out as "ABCD-EFGH".
  return PairingStart{.ID = *id,
                      .DeviceSecret = *secret,
                      .UserCode = user_code.substr(0, 4) + "-" + user_code.substr(4),
                      .VerificationURL = *link,
                      .ExpiresAt = *expires_at};
}

// A pairing that is not finished is reported as an error too, so the caller has to tell
// errPairingPending and errPairingProvisioning from the errors that end the pairing.
base::Result<Activation> HTTPPairingClient::PollPairing(const base::Context& ctx,
                                                        const PairingStart& pairing) {
  base::Result<ConnectorAnswer> answer = sender_.Send(
      ctx, "GET", "/api/connector/pairings/" + base::encoding::PercentEncode(pairing.ID),
      pairing.DeviceSecret, nullptr);
  if (!answer) return base::Fail(ErrActivationUnavailable);
  // Of the refusing statuses only 410 has its code read, to say how the pairing ended.
  if (answer->status == 410) return base::Fail(PairingGone(answer->code));
  if (answer->status == 401 || answer->status == 403 || answer->status == 404) {
    return base::Fail(ErrPairingInvalid);
  }
  if (answer->status != 200 || !answer->data || !answer->data->is_object()) {
    return base::Fail(ErrActivationUnavailable);
  }
  const base::json::Value& d = *answer->data;
  // The state is settled before other members are read, because a pending answer need not carry
  // them.
  base::Result<std::string> state = wire::Text(d, "state");
  if (!state) return base::Fail(ErrActivationUnavailable);
  if (*state == "PENDING") return base::Fail(errPairingPending);
  if (*state == "PROVISIONING") return base::Fail(errPairingProvisioning);
  if (*state != "CONNECTED") return base::Fail(ErrActivationUnavailable);

  Activation a;
  // The pointers lead into a, which must stay in place until the loop has filled it.
  const std::pair<std::string_view, std::string*> kTexts[] = {
      {"installationId", &a.InstallationID},
      {"product", &a.Product},
      {"hostname", &a.Hostname},
      {"tunnelToken", &a.TunnelToken},
      {"organizationId", &a.OrganizationID},
      {"organizationName", &a.OrganizationName},
      {"taxId", &a.TaxID},
      {"installationCredential", &a.InstallationCredential},
  };
  for (const auto& [name, out] : kTexts) {
    // A missing member leaves its field empty here; the checks below decide which fields may stay
    // so.
    base::Result<std::string> v = wire::Text(d, name);
    if (!v) return base::Fail(ErrActivationUnavailable);
    *out = std::move(*v);
  }
  const base::json::Value* admin = d.Find("administrator");
  if (!admin || !admin->is_object()) return base::Fail(ErrActivationUnavailable);
  base::Result<std::string> subject = wire::Text(*admin, "subject");
  base::Result<std::string> account = wire::Text(*admin, "account");
  base::Result<std::string> display = wire::Text(*admin, "displayName");
  if (!subject || !account || !display) return base::Fail(ErrActivationUnavailable);
  a.Admin = {*subject, *account, *display};

  std::optional<base::uuid::Uuid> installation = parseDFormatUUID(a.InstallationID);
  std::optional<base::uuid::Uuid> organization = parseDFormatUUID(a.OrganizationID);
  // The tax ID is optional but not free text: "" and "12345678" pass, "1234567" and "1234567A" do
  // not.
  const bool tax_ok =
      a.TaxID.empty() ||
      (a.TaxID.size() == 8 && a.TaxID.find_first_not_of("0123456789") == std::string::npos);
  // Token and organization name must arrive without surrounding space: a token "t " is refused,
  // not trimmed. The administrator's account and display name are trimmed further down instead.
  if (!installation || !organization || a.Product != platform::product::Current().Code ||
      !validCompanyHostname(a.Hostname) || a.TunnelToken.empty() ||
      TrimSpace(a.TunnelToken) != a.TunnelToken || a.OrganizationName.empty() ||
      TrimSpace(a.OrganizationName) != a.OrganizationName || !tax_ok ||
      !HasTokenForm(a.InstallationCredential, InstallationCredentialPrefix()) ||
      !validAdministrator(a.Admin)) {
    return base::Fail(ErrActivationUnavailable);
  }
  // Stores the IDs in one spelling, whatever case the service used: a last group "AAAAAAAAAAAA"
  // becomes "aaaaaaaaaaaa".
  a.InstallationID = installation->ToString();
  a.OrganizationID = organization->ToString();
  a.Admin.Account = std::string(TrimSpace(a.Admin.Account));
  a.Admin.DisplayName = std::string(TrimSpace(a.Admin.DisplayName));
  return a;
}

base::Result<std::string> HTTPPairingClient::CheckActivation(const base::Context& ctx,
                                                             std::string_view installation_id,
                                                             std::string_view credential) {
  base::Result<ConnectorAnswer> answer =
      sender_.Send(ctx, "POST",
                   std::string(kConnectorInstallationsPath) +
                       base::encoding::PercentEncode(installation_id) + "/activation-check",
                   credential, nullptr);
  if (!answer) return base::Fail(ErrActivationUnavailable);
  // Read before the status, since this code can come with a 403, which the next test would report
  // as a rejected credential.
  if (answer->code == "INSTALLATION_DISABLED") return base::Fail(ErrInstallationDisabled);
  if (answer->status == 401 || answer->status == 403 || answer->status == 404) {
    return base::Fail(ErrInstallationCredentialRejected);
  }
  if (answer->status == 200 && answer->data && answer->data->is_object()) {
    base::Result<std::string> state = wire::Text(*answer->data, "state");
    // An unknown state such as "SUSPENDED", or one that is not a string, falls through to
    // unavailable.
    if (state && (*state == "ACTIVE" || *state == "AWAITING_CONNECTION")) return *state;
  }
  return base::Fail(ErrActivationUnavailable);
}

}  // namespace platform::companyconnection
