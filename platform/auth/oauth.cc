/*
 * Runs sign-in through the login broker and ends it with a member session. StartSignIn draws a
 * state and a verifier, keeps both in a signed short-lived cookie and redirects the browser to the
 * broker with the state and a hash of the verifier. Callback opens that cookie, compares the
 * state, trades the code and verifier for an identity in Exchange, has the claimer turn it into a
 * local user, and issues the session. The server keeps no transaction, so the cookie alone links
 * the two requests. NewOAuthHandler checks the configuration once, and the later methods rely on
 * it.
 */
#include "platform/auth/oauth.h"

#include <chrono>
#include <span>
#include <utility>

#include "base/crypto/hmac.h"
#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"
#include "base/encoding/percent.h"
#include "base/http/client.h"
#include "base/http/cookie.h"
#include "base/http/json_response.h"
#include "base/http/mux.h"
#include "base/http/route_table.h"
#include "base/http/url.h"
#include "base/json/decode.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/mail/address.h"
#include "base/strings/strings.h"
#include "base/unicode/unicode.h"
#include "platform/auth/signed_value.h"
#include "platform/product/product.h"

namespace platform::auth {
namespace {

constexpr std::size_t kMinSessionSecretBytes = 32;
constexpr std::size_t kRandomBytes = 32;
constexpr std::string_view kSubjectPrefix = "tarnvik:";
constexpr std::size_t kMaxSubjectBytes = 208;
constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::int64_t kDeletedTransactionExpiry = 1;

const base::ContextKey<base::http::ClientOptions> kBrokerClientKey;

std::string TransactionCookieName() { return "__Host-" + product::Current().Slug + "_oauth_tx"; }

base::http::Cookie TransactionCookie(std::string value, std::int64_t expires, int max_age) {
  base::http::Cookie c;
  c.name = TransactionCookieName();
  c.value = std::move(value);
  c.path = "/";
  c.expires = expires;
  c.max_age = max_age;
  c.secure = true;
  c.http_only = true;
  // Lax lets the cookie come along when a broker on another site sends the browser back with a
  // top-level GET; Strict would withhold it, and Callback would find no transaction.
  c.same_site = base::http::SameSite::kLax;
  return c;
}

std::string RandomToken() {
  return base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(kRandomBytes));
}

// What links the redirect to the callback. The state travels through the broker and back, while
// the verifier stays in the cookie until Exchange sends it, so that the broker can match it with
// the challenge it got earlier.
struct Transaction {
  std::string state;
  std::string verifier;
  std::int64_t expires_at = 0;
};

std::string EncodeTransaction(const Transaction& t) {
  base::json::Writer out;
  out.BeginObject()
      .Key("state")
      .String(t.state)
      .Key("verifier")
      .String(t.verifier)
      .Key("expiresAt")
      .Int(t.expires_at)
      .EndObject();
  return out.str();
}

// Opens the signature first and parses only what it covers. The expiry is left to Callback; a
// payload without expiresAt keeps 0 and so counts as expired there.
std::optional<Transaction> OpenTransaction(base::encoding::ByteView key, std::string_view value) {
  std::optional<std::string> json = OpenSignedValue(key, value);
  if (!json) return std::nullopt;
  auto doc = base::json::Parse(*json);
  if (!doc || !doc->is_object()) return std::nullopt;
  Transaction t;
  for (const base::json::Member& m : doc->members()) {
    const std::string folded = base::json::FoldName(m.key);
    base::Error err;
    if (folded == base::json::FoldName("state")) {
      err = base::json::DecodeInto(m.value, "/state", t.state);
    } else if (folded == base::json::FoldName("verifier")) {
      err = base::json::DecodeInto(m.value, "/verifier", t.verifier);
    } else if (folded == base::json::FoldName("expiresAt")) {
      err = base::json::DecodeInto(m.value, "/expiresAt", t.expires_at);
    }
    if (err) return std::nullopt;
  }
  // Session cookies are signed with the same key. Their payload has no state or verifier, so
  // requiring both keeps a session value from being taken for a transaction.
  if (t.state.empty() || t.verifier.empty()) return std::nullopt;
  return t;
}

bool ConstantTimeTextEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::crypto::ConstantTimeEqual(a, b);
}

// The text members of an object, matched as a decoder that ignores unknown members matches them
// (exactly, else without regard to case); a member of another type refuses the whole value.
bool ReadTextMembers(const base::json::Value& obj,
                     std::initializer_list<std::pair<std::string_view, std::string*>> wanted) {
  if (!obj.is_object()) return false;
  for (const base::json::Member& m : obj.members()) {
    for (const auto& [name, out] : wanted) {
      if (base::json::FoldName(m.key) != base::json::FoldName(name)) continue;
      // A null member counts as absent and leaves the target as it was.
      if (m.value.is_null()) break;
      if (!m.value.is_string()) return false;
      *out = m.value.string_value();
      break;
    }
  }
  return true;
}

// "…-…-…-…-…" with the hyphens where the canonical form has them, naming a non-nil UUID.
std::optional<base::uuid::Uuid> CanonicalOrganizationID(std::string_view text) {
  // 36 characters are 32 hex digits and 4 hyphens. The shape is tested before Parse so that a form
  // without hyphens or in braces is refused whether or not Parse would take it.
  if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' ||
      text[23] != '-') {
    return std::nullopt;
  }
  auto id = base::uuid::Parse(text);
  if (!id || id->IsNil()) return std::nullopt;
  return *id;
}

// Accepts 9 to 208 bytes, as the prefix takes 8 and something must follow it. Surrounding white
// space is refused rather than trimmed, so the subject passed on is exactly the one the broker
// sent.
bool ValidSubject(std::string_view subject) {
  return subject.starts_with(kSubjectPrefix) && subject.size() > kSubjectPrefix.size() &&
         subject.size() <= kMaxSubjectBytes && base::unicode::TrimSpace(subject) == subject;
}

base::Result<TarnvikIdentity> DecodeIdentity(std::string_view body,
                                             std::string_view organization_name) {
  auto doc = base::json::Parse(body);
  if (!doc || !doc->is_object()) return base::Fail(errBrokerIdentityInvalid);
  const base::json::Value* data = nullptr;
  for (const base::json::Member& m : doc->members()) {
    if (base::json::FoldName(m.key) == base::json::FoldName("data")) data = &m.value;
  }
  if (data == nullptr || data->is_null()) return base::Fail(errBrokerIdentityInvalid);
  std::string subject, account, display_name, organization_id;
  if (!ReadTextMembers(*data, {{"subject", &subject},
                               {"account", &account},
                               {"displayName", &display_name},
                               {"organizationId", &organization_id}})) {
    return base::Fail(errBrokerIdentityInvalid);
  }
  if (!ValidSubject(subject)) return base::Fail(errBrokerIdentityInvalid);
  std::optional<base::uuid::Uuid> organization = CanonicalOrganizationID(organization_id);
  // A missing or malformed organization gets its own error, which Callback answers with 403,
  // whereas other defects of the body lead to 502.
  if (!organization) return base::Fail(ErrTarnvikCompanyRequired);
  // Phone is left empty because none is read from the broker's answer, and the upsert in
  // ClaimIdentity then keeps the stored number. The organization name comes from the
  // configuration, not from the broker.
  return TarnvikIdentity{
      .Subject = std::move(subject),
      .DisplayName = std::string(base::unicode::TrimSpace(display_name)),
      .Phone = "",
      .Email = EmailFromAccount(base::unicode::TrimSpace(account)),
      .OrganizationID = *organization,
      .OrganizationName = std::string(organization_name),
  };
}

// Reads error.code from the broker's answer. INSTALLATION_DISABLED has an error of its own; other
// codes, an absent code and a body that is not JSON fall to the general error, which matches no
// entry in Callback's table and ends as 502 OAUTH_EXCHANGE_FAILED.
base::Error BrokerRefusal(std::string_view body) {
  std::string code;
  if (auto doc = base::json::Parse(body); doc && doc->is_object()) {
    for (const base::json::Member& m : doc->members()) {
      if (base::json::FoldName(m.key) != base::json::FoldName("error")) continue;
      (void)ReadTextMembers(m.value, {{"code", &code}});
    }
  }
  if (code == "INSTALLATION_DISABLED") return errInstallationDisabled;
  return base::Error("broker exchange failed");
}

// The transport may come from the caller (trusted CAs, addresses); the limits never do.
std::shared_ptr<const base::http::Client> BrokerClient(base::http::ClientOptions options = {}) {
  options.timeout = std::chrono::seconds(kBrokerTimeoutSeconds);
  options.max_response_bytes = kBrokerMaxResponseBytes;
  // Following a redirect could carry the bearer credential and the code to another address. A 3xx
  // answer instead reaches Exchange, which treats it as a refusal.
  options.follow_redirects = false;
  return std::make_shared<const base::http::Client>(std::move(options));
}

// The first refusal err matches, else the busy server's answer, else the step's own failure.
void Refuse(base::http::ResponseWriter& w, const base::Error& err,
            std::span<const base::http::ErrorMapping> refusals, int status, std::string_view code) {
  for (const base::http::ErrorMapping& r : refusals) {
    if (base::Is(err, r.sentinel)) return base::http::WriteJsonError(w, r.status, r.code);
  }
  if (base::Is(err, base::kUnavailable)) return base::http::WriteUnmappedError(w, err);
  base::http::WriteJsonError(w, status, code);
}

}  // namespace

base::Context WithBrokerTransport(const base::Context& parent,
                                  base::http::ClientOptions transport) {
  return base::WithValue(parent, kBrokerClientKey, std::move(transport));
}

bool ValidBrokerBase(std::string_view base) {
  constexpr std::string_view kScheme = "https://";
  if (base.size() <= kScheme.size() ||
      !base::strings::EqualFoldAscii(base.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  const std::string_view authority = base.substr(kScheme.size());
  for (char c : authority) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fall
    // under the control-character test.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') {
      return false;
    }
  }
  std::string_view host = authority;
  // A bracketed IPv6 host holds colons of its own. In "[::1]:8443" the bracket closes at index 4,
  // the rest is ":8443" and the host is "::1".
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return false;
    host = host.substr(1, close - 1);
  } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    for (char c : host.substr(colon + 1)) {
      if (c < '0' || c > '9') return false;
    }
    // "login:8443" leaves "login", while ":8443" leaves an empty host, which the final return
    // refuses.
    host = host.substr(0, colon);
  }
  return !host.empty();
}

// Comparing the parsed address with the input refuses text that parses but is more than a bare
// address, such as one with a display name. An empty result means no email, not an error:
// ClaimIdentity then keeps the stored one and looks for no invite.
std::string EmailFromAccount(std::string_view account) {
  if (account.size() > kMaxEmailBytes) return "";
  base::Result<base::mail::Address> address = base::mail::ParseAddress(account);
  if (!address || address->address != account) return "";
  return std::string(account);
}

// Members are initialized in the order the class declares them, not the order written here. key_
// has to copy secret before sessions_ moves it away, and clock_ has to be ready before sessions_
// copies it, so the class must declare sessions_ after both.
OAuthHandler::OAuthHandler(OAuthConfig config, base::Clock clock, std::vector<std::uint8_t> secret,
                           std::shared_ptr<IdentityClaimer> claimer)
    : config_(std::move(config)),
      clock_(clock ? std::move(clock) : base::timeutil::SystemClock()),
      key_(secret),
      sessions_(std::move(secret), clock_),
      claimer_(std::move(claimer)),
      client_(BrokerClient()) {}

base::Result<std::shared_ptr<const OAuthHandler>> NewOAuthHandler(
    OAuthConfig config, base::Clock clock, std::vector<std::uint8_t> session_secret,
    std::shared_ptr<IdentityClaimer> claimer) {
  if (!ValidBrokerBase(config.BrokerBase)) {
    return base::Fail(base::Error("login broker must be an HTTPS origin"));
  }
  if (auto id = base::uuid::Parse(config.InstallationID); !id || id->IsNil()) {
    return base::Fail(base::Error("installation ID is required"));
  }
  if (base::unicode::TrimSpace(config.OrganizationName).empty()) {
    return base::Fail(base::Error("organization name is required"));
  }
  // This tests that a reader is set and does not call it; Exchange reads the credential anew for
  // each sign-in.
  if (!config.InstallationCredential) {
    return base::Fail(base::Error("installation credential reader is required"));
  }
  if (session_secret.size() < kMinSessionSecretBytes) {
    return base::Fail(base::Error("session secret must be at least 32 bytes"));
  }
  if (!claimer) return base::Fail(base::Error("identity claimer is required"));
  return std::shared_ptr<const OAuthHandler>(new OAuthHandler(
      std::move(config), std::move(clock), std::move(session_secret), std::move(claimer)));
}

// A missing session secret is no error: the caller gets an empty result and can run without
// sign-in. A configuration that NewOAuthHandler refuses is still reported as an error.
base::Result<OAuthHandlerResult> NewOAuthHandlerIfSessionSecretAvailable(
    const base::Context& ctx, OAuthConfig config, OAuthSessionSecretReader& secrets,
    base::Clock clock, std::shared_ptr<IdentityClaimer> claimer) {
  base::Result<std::vector<std::uint8_t>> secret = secrets.ReadOAuthSessionSecret(ctx);
  if (!secret) return OAuthHandlerResult{};
  auto handler =
      NewOAuthHandler(std::move(config), std::move(clock), std::move(*secret), std::move(claimer));
  if (!handler) return base::Fail(handler.error());
  return OAuthHandlerResult{.handler = std::move(*handler), .available = true};
}

namespace {

void WriteMethodNotAllowed(base::http::ResponseWriter& w) {
  base::http::WriteError(w, "method not allowed", 405);
}

}  // namespace

// The routes of ServeHTTP, beside the functions that serve them. The public router hands them
// over without a mux, so the table matches the request itself; HEAD is another method.
struct OAuthRoutes {
  using Serve = void (OAuthHandler::*)(base::http::ResponseWriter&, base::http::Request&) const;
  static constexpr auto kTable = base::http::MakeRouteTable<Serve>(
      {
          {"GET /api/auth/login/tarnvik", &OAuthHandler::StartSignIn},
          {"GET /api/auth/callback/velmaris", &OAuthHandler::Callback},
      },
      base::http::UnroutedAnswer<&WriteMethodNotAllowed>());
};

void OAuthHandler::ServeHTTP(base::http::ResponseWriter& w, base::http::Request& req) const {
  // serve points to a member-function pointer, hence the two stars. It is null when no route
  // matched, and the request has then been answered through WriteMethodNotAllowed.
  if (const OAuthRoutes::Serve* serve = OAuthRoutes::kTable.Find(w, req)) (this->**serve)(w, req);
}

base::http::Handler OAuthHandler::Middleware(std::shared_ptr<LocalUserLoader> loader,
                                             base::http::Handler next) const {
  return sessions_.Middleware(std::move(loader), std::move(next));
}

base::http::Handler OAuthHandler::LogoutHandler() const { return sessions_.LogoutHandler(); }

void OAuthHandler::StartSignIn(base::http::ResponseWriter& w, base::http::Request&) const {
  const Transaction t{.state = RandomToken(),
                      .verifier = RandomToken(),
                      .expires_at = clock_().UnixSeconds() + kOAuthTransactionSeconds};
  base::http::SetCookie(w, TransactionCookie(SignValue(key_, EncodeTransaction(t)), t.expires_at,
                                             kOAuthTransactionSeconds));
  // The hash covers the verifier's 43-character text, not the 32 bytes it was made from. The
  // redirect address carries just this hash; the verifier itself goes to the broker later, in
  // Exchange.
  const std::string challenge =
      base::encoding::Base64RawUrlEncode(base::crypto::Sha256(t.verifier));
  // The keys in sorted order, as a form encoder writes them.
  const std::string location =
      config_.BrokerBase +
      "/api/broker/login?codeChallenge=" + base::encoding::PercentEncode(challenge) +
      "&installation=" + base::encoding::PercentEncode(config_.InstallationID) +
      "&state=" + base::encoding::PercentEncode(t.state);
  w.header().Set("Location", location);
  w.WriteHeader(302);
}

void OAuthHandler::Callback(base::http::ResponseWriter& w, base::http::Request& req) const {
  // A state is redeemed once per browser: the cookie goes whatever the outcome.
  base::http::SetCookie(w, TransactionCookie("", kDeletedTransactionExpiry, -1));

  const std::string code(
      base::unicode::TrimSpace(base::http::QueryValue(req.raw_query, "code").value_or("")));
  const std::string state(
      base::unicode::TrimSpace(base::http::QueryValue(req.raw_query, "state").value_or("")));
  std::optional<std::string> cookie = base::http::RequestCookie(req, TransactionCookieName());
  std::optional<Transaction> t;
  // t stays empty when a parameter or the cookie is missing or the signature fails, so these cases
  // share one 401 with a late or mismatched state. The test of !t must come first, as the others
  // read through t.
  if (cookie && !code.empty() && !state.empty()) t = OpenTransaction(key_, *cookie);
  if (!t || clock_().UnixSeconds() >= t->expires_at || !ConstantTimeTextEqual(t->state, state)) {
    return base::http::WriteJsonError(w, 401, "OAUTH_TRANSACTION_INVALID");
  }

  base::Result<TarnvikIdentity> identity = Exchange(req.ctx, code, t->verifier);
  if (!identity) {
    static constexpr base::http::ErrorMapping kExchangeRefusals[] = {
        {ErrTarnvikCompanyRequired, 403, "TARNVIK_COMPANY_REQUIRED"},
        {errBrokerIdentityInvalid, 502, "OAUTH_IDENTITY_FAILED"},
        {errInstallationDisabled, 403, "INSTALLATION_DISABLED"},
    };
    // Errors outside the table, such as an unreadable credential or a failed connection, end as
    // 502 unless they match kUnavailable, which Refuse answers separately.
    return Refuse(w, identity.error(), kExchangeRefusals, 502, "OAUTH_EXCHANGE_FAILED");
  }

  base::Result<base::uuid::Uuid> user = claimer_->ClaimIdentity(req.ctx, *identity);
  // A claimer that succeeds with the nil id is treated as failed. The error made for it matches no
  // entry, so the answer is 500 IDENTITY_CLAIM_FAILED.
  if (!user || user->IsNil()) {
    static constexpr base::http::ErrorMapping kClaimRefusals[] = {
        {ErrCompanyNotActivated, 409, "COMPANY_NOT_ACTIVATED"},
        {ErrTarnvikCompanyMismatch, 403, "TARNVIK_COMPANY_MISMATCH"},
        {ErrTarnvikCompanyRequired, 403, "TARNVIK_COMPANY_REQUIRED"},
    };
    return Refuse(w, user ? base::Error("claimed the nil user") : user.error(), kClaimRefusals, 500,
                  "IDENTITY_CLAIM_FAILED");
  }
  // Issue refuses just the nil id, which was turned away above. Its cookies join the deletion of
  // the transaction cookie already on w, and have to be set before WriteHeader.
  if (base::Error err = sessions_.Issue(w, *user)) {
    return base::http::WriteJsonError(w, 500, "SESSION_CREATE_FAILED");
  }
  w.header().Set("Location", kSignInCompletePath);
  w.WriteHeader(303);
}

base::Result<TarnvikIdentity> OAuthHandler::Exchange(const base::Context& ctx,
                                                     std::string_view code,
                                                     std::string_view verifier) const {
  base::Result<std::string> credential = config_.InstallationCredential(ctx);
  if (!credential) return base::Fail(credential.error());

  base::http::ClientRequest req;
  req.method = "POST";
  req.url = config_.BrokerBase + "/api/broker/exchange";
  req.header.Set("Content-Type", "application/json");
  req.header.Set("Authorization", "Bearer " + *credential);
  base::json::Writer body;
  body.BeginObject().Key("code").String(code).Key("codeVerifier").String(verifier).EndObject();
  req.body = body.str();

  // Options put in the context by WithBrokerTransport replace the shared client for this call. The
  // temporary shared_ptr from BrokerClient lives to the end of the full expression below, so the
  // client outlasts Do.
  const base::http::ClientOptions* transport = ctx.Value(kBrokerClientKey);
  base::Result<base::http::ClientResponse> resp =
      (transport ? *BrokerClient(*transport) : *client_).Do(ctx, req);
  if (!resp) return base::Fail(resp.error());
  // A status other than 200 counts as a refusal, redirects and other 2xx codes included.
  if (resp->status != 200) return base::Fail(BrokerRefusal(resp->body));
  return DecodeIdentity(resp->body, config_.OrganizationName);
}

}  // namespace platform::auth
