// Construction, the gateway calls, enrolment with its callback, the status and the directory with
// its key pinning.
#include "base/http/client.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "base/crypto/aead.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/encoding/percent.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log/logger.h"
#include "base/pg/pg.h"
#include "base/timeutil/rfc3339.h"
#include "platform/b2b/gateway/b2bgateway.h"
#include "platform/b2b/gateway/internal.h"
#include "platform/companyconnection/velmaris.h"

namespace platform::b2b::gateway {

// Only the two private halves are wiped. The public keys, stage, nonce and installation id in the
// same struct are left to their own destructors.
keys::~keys() {
  base::crypto::Wipe(encryption_private);
  base::crypto::Wipe(signing_seed);
}

using base::encoding::Base64RawUrlDecode;
using base::encoding::Base64RawUrlEncode;

// The message is formatted before code is moved into the detail. The attached APIError is what
// inboxPollWait and stopReason later recover with base::As to choose between waiting, retrying and
// stopping.
base::Error NewAPIError(int status, std::string code) {
  std::string message = fmt::format("b2b gateway {} {}", status, code);
  return base::WithDetail(std::move(message), APIError{status, std::move(code)});
}

// The queue holds at most one token. Three offers before a Take leave a single wake-up: the first
// returns true and the other two return false without notifying anyone.
bool WakeQueue::Offer() {
  {
    std::lock_guard lock(mu_);
    if (token_) return false;
    token_ = true;
  }
  cv_.notify_all();
  return true;
}

// Returns true only when a token was consumed. The registration is declared before the lock, so it
// is made before mu_ is held and destroyed after mu_ is released. That order matters because the
// callback locks mu_ itself.
bool WakeQueue::Take(const base::Context& ctx, std::chrono::milliseconds d) {
  // The context's end wakes the wait through the same condition variable.
  base::Context::Registration done = ctx.AfterDone([this] {
    // Taking the mutex before notifying closes a gap. Without it the context could end after the
    // waiter had tested the predicate but before it blocked, and the wake-up would be lost until d
    // ran out.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, d, [&] { return token_ || ctx.Done(); });
  // When the context has ended, a waiting token is left in place, so Pending still reports it and
  // a later Take can consume it.
  if (!token_ || ctx.Done()) return false;
  token_ = false;
  return true;
}

bool WakeQueue::Pending() const {
  std::lock_guard lock(mu_);
  return token_;
}

// Success, a missing enrolment and a disabled installation share the ordinary interval, since
// asking sooner would not change the answer. Every other error, including a failed connection,
// waits retryInterval.
std::chrono::seconds inboxPollWait(const base::Error& err) {
  if (!err || base::Is(err, ErrNotEnabled)) return pollInterval;
  if (const APIError* api = base::As<APIError>(err); api && api->Code == "INSTALLATION_DISABLED") {
    return pollInterval;
  }
  return retryInterval;
}

// An empty result means AutoEnable should try again; anything else ends its loop and is stored. A
// 403 with code X gives X, a 403 without a code gives ENROLLMENT_REFUSED, and 429 or 503 gives an
// empty string. INSTALLATION_NOT_ELIGIBLE stays retryable whatever its status.
std::string stopReason(const base::Error& err) {
  if (const APIError* api = base::As<APIError>(err)) {
    if (api->Status < 500 && api->Status != 429 && api->Code != "INSTALLATION_NOT_ELIGIBLE") {
      return api->Code.empty() ? "ENROLLMENT_REFUSED" : api->Code;
    }
    return "";
  }
  // These three are decided locally in Enable or enableWithPairedTaxID, before a request is sent.
  // Errors not listed, such as a failed database call, fall through to the empty string and are
  // retried.
  if (base::Is(err, errNoPairedTaxID)) return "TAX_ID_MISSING";
  if (base::Is(err, ErrInvalidTaxID)) return "TAX_ID_INVALID";
  if (base::Is(err, ErrCompanyNotActive)) return "COMPANY_NOT_ACTIVE";
  return "";
}

Client::Client(Config config) : config_(std::move(config)) {}

// Validates the configuration, then fills the optional collaborators that were left empty, so the
// methods can use the HTTP client, clock, sealing key and sleep without testing them. The base URL
// is resolved first and stored on the client after construction.
base::Result<std::shared_ptr<Client>> New(Config config) {
  base::Result<std::string> base_url =
      companyconnection::VelmarisBaseURL(config.ActivationEndpoint);
  if (!base_url) return base::Fail(base_url.error());
  if (config.Product != "RFQ" && config.Product != "VARNESTRA") {
    return base::Fail("b2b gateway product must be RFQ or VARNESTRA");
  }
  if (!config.ConnectorSecrets) {
    return base::Fail("b2b gateway connector secret store is required");
  }
  if (!config.HTTPClient) {
    base::http::ClientOptions options;
    options.timeout = std::chrono::seconds(60);
    // Requests carry credentials in their headers, so a redirect is not followed to another
    // address. A 3xx answer instead reaches do_, which turns every status from 300 up into an
    // APIError.
    options.follow_redirects = false;
    options.max_response_bytes = maxResponseBytes;
    config.HTTPClient = std::make_shared<base::http::Client>(std::move(options));
  }
  if (!config.Now) config.Now = base::timeutil::SystemClock();
  if (!config.SealingKey) config.SealingKey = std::make_shared<b2b::secrets::MemorySealingKey>();
  if (!config.Sleep) {
    // Sleep must return true when the full wait has passed and false when the context ended first;
    // AutoEnable leaves its loop on false. A replacement supplied through the config has to keep
    // that meaning.
    config.Sleep = [](const base::Context& ctx, std::chrono::seconds d) { return !ctx.WaitFor(d); };
  }
  auto client = std::make_shared<Client>(std::move(config));
  client->base_url_ = std::move(*base_url);
  return client;
}

// ---- gateway calls ----

base::Result<base::http::ClientRequest> Client::newRequest(const base::Context& ctx,
                                                           std::string_view method,
                                                           std::string_view path, std::string body,
                                                           std::string_view gateway_credential) {
  // The installation credential is read from the secret store for each request rather than kept in
  // the client, and the local copy is wiped once the header is set.
  auto installation = companyconnection::InstallationCredential(ctx, *config_.ConnectorSecrets);
  if (!installation) return base::Fail(installation.error());
  base::http::ClientRequest req;
  req.method = std::string(method);
  req.url = base_url_ + std::string(path);
  req.header.Set("X-Installation-Credential", *installation);
  base::crypto::Wipe(*installation);
  // Enrolment passes an empty gateway credential because none has been issued yet. It then
  // identifies itself by the installation credential alone.
  if (!gateway_credential.empty()) {
    req.header.Set("Authorization", "Bearer " + std::string(gateway_credential));
  }
  req.body = std::move(body);
  return req;
}

// Sends the request and unwraps the answer. A success must be a JSON object with a "data" member,
// and only that member is copied to output.
base::Error Client::do_(const base::Context& ctx, const base::http::ClientRequest& req,
                        base::json::Value* output) {
  auto resp = config_.HTTPClient->Do(ctx, req);
  if (!resp) return resp.error();
  std::string_view body = resp->body;
  // A success body cut here in the middle of its object no longer parses and ends as
  // errUnexpectedPayload. An error body that is cut merely loses its code.
  if (body.size() > maxJSONBytes) body = body.substr(0, maxJSONBytes);
  if (resp->status >= 300) {
    // Reading the error code is best effort. A body that is not JSON or lacks error.code leaves it
    // empty, and the status alone still produces an APIError.
    std::string code;
    if (auto parsed = base::json::Parse(body); parsed && parsed->is_object()) {
      if (const auto* e = parsed->Find("error"); e && e->is_object()) {
        if (const auto* c = e->Find("code"); c && c->is_string()) code = c->string_value();
      }
    }
    return NewAPIError(resp->status, std::move(code));
  }
  // A null output means the caller needs only the status, so the body is not parsed and may be
  // empty, as with the enrolment call.
  if (!output) return {};
  auto parsed = base::json::Parse(body, {.max_bytes = maxJSONBytes});
  if (!parsed || !parsed->is_object()) return errUnexpectedPayload;
  const base::json::Value* data = parsed->Find("data");
  if (!data) return errUnexpectedPayload;
  *output = *data;
  return {};
}

// A null input and an empty string differ: null sends an empty body with no Content-Type, while
// any non-null input is labelled as JSON.
base::Error Client::call(const base::Context& ctx, std::string_view method, std::string_view path,
                         std::string_view gateway_credential, const std::string* input,
                         base::json::Value* output) {
  auto req = newRequest(ctx, method, path, input ? *input : "", gateway_credential);
  if (!req) return req.error();
  if (input) req->header.Set("Content-Type", "application/json");
  return do_(ctx, *req, output);
}

// Unseals the gateway credential for this one call and wipes it whether the call succeeds or
// fails. Without a stored credential it returns ErrNotEnabled before anything is sent.
base::Error Client::authorized(const base::Context& ctx, std::string_view method,
                               std::string_view path, const std::string* input,
                               base::json::Value* output) {
  auto gateway = credential(ctx);
  if (!gateway) return gateway.error();
  base::Error err = call(ctx, method, path, *gateway, input, output);
  base::crypto::Wipe(*gateway);
  return err;
}

// ---- the state row ----

base::Result<std::string> Client::sealingKey(const base::Context& ctx) {
  return config_.SealingKey->Key(ctx);
}

// Rebuilds the full key set from the state row. Only the private halves are stored; both public
// keys are derived again from them, so they cannot drift apart.
base::Result<keys> Client::loadKeys(const base::Context& ctx) {
  auto row = config_.Pool.QueryRow(
      ctx,
      "SELECT encryption_private_key, signing_seed, stage, enrollment_nonce, installation_id "
      "FROM b2b_gateway_state WHERE singleton");
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotEnabled);
    return base::Fail(row.error());
  }
  auto enc = row->Get<base::pg::Bytes>(0);
  auto seed = row->Get<base::pg::Bytes>(1);
  auto stage = row->Get<std::string>(2);
  auto nonce = row->Get<std::string>(3);
  auto installation = row->Get<std::string>(4);
  if (!enc || !seed || !stage || !nonce || !installation) return base::Fail(errStateInvalid);
  auto key = sealingKey(ctx);
  if (!key) return base::Fail(key.error());
  keys k;
  // Set when at least one of the two stored values is not in sealed form, even if the other one
  // is.
  k.legacy_clear = !b2b::secrets::IsSealed(*enc) || !b2b::secrets::IsSealed(*seed);
  // Each column constant must match the one Enable passed to Seal for the same value; the two
  // columns are not interchangeable.
  auto enc_plain = b2b::secrets::Unseal(*key, b2b::secrets::kEncryptionPrivateKeyColumn, *enc);
  auto seed_plain = b2b::secrets::Unseal(*key, b2b::secrets::kSigningSeedColumn, *seed);
  base::crypto::Wipe(*key);
  if (!enc_plain) return base::Fail(enc_plain.error());
  if (!seed_plain) return base::Fail(seed_plain.error());
  auto enc_public = base::crypto::X25519PublicFromPrivate(*enc_plain);
  auto signing = base::crypto::Ed25519FromSeed(*seed_plain);
  if (!enc_public || !signing || enc_plain->size() != 32) {
    // At this point the plaintexts still belong to local results, which the keys destructor does
    // not cover, so they are wiped by hand. After the moves below, k owns them and its destructor
    // does it.
    base::crypto::Wipe(*enc_plain);
    base::crypto::Wipe(*seed_plain);
    return base::Fail(errStateInvalid);
  }
  k.encryption_private = std::move(*enc_plain);
  k.encryption_public = std::string(enc_public->begin(), enc_public->end());
  k.signing_seed = std::move(*seed_plain);
  k.signing_public = std::string(signing->public_key.begin(), signing->public_key.end());
  k.stage = std::move(*stage);
  k.nonce = std::move(*nonce);
  k.installation_id = std::move(*installation);
  return k;
}

base::Result<std::string> Client::credential(const base::Context& ctx) {
  auto row = config_.Pool.QueryRow(ctx, "SELECT credential FROM b2b_gateway_state WHERE singleton");
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(ErrNotEnabled);
    return base::Fail(row.error());
  }
  // The column is read as optional because Enable inserts it as NULL. A missing row, NULL and an
  // empty string all mean ErrNotEnabled, which inboxPollWait treats as a normal idle state.
  auto stored = row->Get<std::optional<std::string>>(0);
  if (!stored) return base::Fail(stored.error());
  if (!*stored || (*stored)->empty()) return base::Fail(ErrNotEnabled);
  auto key = sealingKey(ctx);
  if (!key) return base::Fail(key.error());
  auto plain = b2b::secrets::UnsealText(*key, b2b::secrets::kCredentialColumn, **stored);
  base::crypto::Wipe(*key);
  return plain;
}

// The one-row subselect with two left joins yields exactly one row even when both tables are
// empty. An empty Stage therefore means that nothing was ever enrolled, not that the query failed.
base::Result<Status> Client::GetStatus(const base::Context& ctx) {
  auto row = config_.Pool.QueryRow(
      ctx,
      "SELECT coalesce(s.stage, ''), coalesce(s.tax_id, ''), coalesce(s.installation_id, ''), "
      "coalesce(a.stop_reason, '') FROM (SELECT 1) one "
      "LEFT JOIN b2b_gateway_state s ON s.singleton "
      "LEFT JOIN b2b_gateway_auto_enable a ON a.singleton");
  if (!row) return base::Fail(row.error());
  Status s;
  auto stage = row->Get<std::string>(0);
  auto tax = row->Get<std::string>(1);
  auto installation = row->Get<std::string>(2);
  auto reason = row->Get<std::string>(3);
  if (!stage || !tax || !installation || !reason) return base::Fail(errStateInvalid);
  s.Stage = std::move(*stage);
  s.TaxID = std::move(*tax);
  s.InstallationID = std::move(*installation);
  s.StopReason = std::move(*reason);
  return s;
}

companyconnection::B2BConnectionStatus Client::ConnectionStatus(const base::Context& ctx) {
  auto s = GetStatus(ctx);
  // A failed read is reported as an empty status, which a caller cannot tell from an installation
  // that never enrolled.
  if (!s) return {};
  return {.stage = s->Stage, .stop_reason = s->StopReason};
}

// ---- enrolment ----

namespace {

// Accepts exactly eight ASCII digits: "01234567" passes, while "1234567" and "1234 567" do not.
bool IsTaxID(std::string_view tax_id) {
  if (tax_id.size() != 8) return false;
  for (char c : tax_id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Checks the tax id, the company binding and the current stage before making any keys. It then
// stores a PENDING row and only afterwards posts the enrolment, so a failed request leaves a
// pending attempt that the next call replaces with fresh keys and a fresh nonce.
base::Error Client::Enable(const base::Context& ctx, std::string_view tax_id) {
  if (!IsTaxID(tax_id)) return ErrInvalidTaxID;
  auto binding = config_.Bindings->Load(ctx);
  if (!binding) return binding.error();
  if (binding->stage != "ACTIVE") return ErrCompanyNotActive;
  auto status = GetStatus(ctx);
  if (!status) return status.error();
  if (status->Stage == "ACTIVE") return ErrAlreadyEnabled;

  base::crypto::X25519KeyPair encryption = base::crypto::X25519Generate();
  base::crypto::Ed25519KeyPair signing = base::crypto::Ed25519Generate();
  // 24 random bytes encode to 32 base64url characters without padding. The same value goes into
  // the row and the request.
  const std::string nonce = Base64RawUrlEncode(base::crypto::RandomBytes(24));
  auto key = sealingKey(ctx);
  if (!key) return key.error();
  auto sealed_enc =
      b2b::secrets::Seal(*key, b2b::secrets::kEncryptionPrivateKeyColumn, encryption.private_key);
  auto sealed_seed = b2b::secrets::Seal(*key, b2b::secrets::kSigningSeedColumn, signing.seed);
  base::crypto::Wipe(*key);
  // The private halves are cleared before the seal results are checked, so both error returns are
  // covered too. From here on only the public halves are used.
  encryption.private_key.fill(0);
  signing.seed.fill(0);
  if (!sealed_enc) return sealed_enc.error();
  if (!sealed_seed) return sealed_seed.error();

  // A row that is already ACTIVE stays as it is: only a pending attempt is replaced.
  auto written = config_.Pool.Exec(
      ctx,
      "INSERT INTO b2b_gateway_state (singleton, installation_id, tax_id, encryption_private_key, "
      "signing_seed, enrollment_nonce, credential, stage, created_at) "
      "VALUES (true, $1, $2, $3, $4, $5, NULL, 'PENDING', $6) "
      "ON CONFLICT (singleton) DO UPDATE SET installation_id = EXCLUDED.installation_id, "
      "tax_id = EXCLUDED.tax_id, encryption_private_key = EXCLUDED.encryption_private_key, "
      "signing_seed = EXCLUDED.signing_seed, enrollment_nonce = EXCLUDED.enrollment_nonce, "
      "created_at = EXCLUDED.created_at WHERE b2b_gateway_state.stage = 'PENDING'",
      binding->installation_id, std::string(tax_id), BytesParam(*sealed_enc),
      BytesParam(*sealed_seed), nonce, base::pg::Param::Timestamptz(now().UnixMicros()));
  if (!written) return written.error();

  base::json::Writer w;
  w.BeginObject();
  w.Key("encryptionPublicKey").String(Base64RawUrlEncode(encryption.public_key));
  w.Key("installationId").String(binding->installation_id);
  w.Key("nonce").String(nonce);
  w.Key("signingPublicKey").String(Base64RawUrlEncode(signing.public_key));
  w.Key("taxId").String(tax_id);
  w.EndObject();
  auto body = std::move(w).Finish();
  if (!body) return body.error();
  // Success only means the gateway accepted the request. The row stays PENDING after this call.
  return call(ctx, "POST", "/api/b2b/v1/enrollments", "", &*body, nullptr);
}

base::Error Client::enableWithPairedTaxID(const base::Context& ctx) {
  auto binding = config_.Bindings->Load(ctx);
  if (!binding) return binding.error();
  if (binding->tax_id && !binding->tax_id->empty()) return Enable(ctx, *binding->tax_id);
  // Without a paired tax id, an installation that is already ACTIVE still reports
  // ErrAlreadyEnabled. AutoEnable then ends quietly instead of recording TAX_ID_MISSING.
  auto status = GetStatus(ctx);
  if (!status) return status.error();
  if (status->Stage == "ACTIVE") return ErrAlreadyEnabled;
  return errNoPairedTaxID;
}

// Blocks until enrolment is accepted, is found already active, meets a final refusal or the
// context ends. Only a final refusal leaves a row in b2b_gateway_auto_enable. The old row is
// deleted first so that GetStatus does not show an earlier stop during a new attempt; failing to
// delete it is logged and does not prevent the attempt.
void Client::AutoEnable(const base::Context& ctx) {
  if (auto r = config_.Pool.Exec(ctx, "DELETE FROM b2b_gateway_auto_enable"); !r) {
    base::log::Info("b2b gateway automatic enable could not clear its last stop: {}",
                    r.error().Message());
  }
  std::chrono::seconds wait = retryInterval;
  base::Error err;
  std::string reason;
  for (;;) {
    err = enableWithPairedTaxID(ctx);
    // The context is tested before the error is classified, so a shutdown during the call is not
    // stored as a stop reason.
    if (!err || base::Is(err, ErrAlreadyEnabled) || ctx.Done()) return;
    reason = stopReason(err);
    if (!reason.empty()) break;
    base::log::Info("b2b gateway automatic enable will retry: {}", err.Message());
    if (!config_.Sleep(ctx, wait)) return;
    // The wait doubles after each retryable failure up to pollInterval. With 10 and 60 seconds,
    // for example, the waits would be 10, 20, 40, 60 and then 60 again.
    wait = std::min(2 * wait, pollInterval);
  }
  base::log::Info("b2b gateway automatic enable stopped: {}", err.Message());
  auto kept =
      config_.Pool.Exec(ctx,
                        "INSERT INTO b2b_gateway_auto_enable (singleton, stop_reason, stopped_at) "
                        "VALUES (true, $1, $2) ON CONFLICT (singleton) DO UPDATE SET "
                        "stop_reason = EXCLUDED.stop_reason, stopped_at = EXCLUDED.stopped_at",
                        reason, base::pg::Param::Timestamptz(now().UnixMicros()));
  if (!kept) {
    base::log::Info("b2b gateway automatic enable could not keep its stop reason {}: {}", reason,
                    kept.error().Message());
  }
}

// ---- directory and pinning ----

namespace {

// A missing or null member succeeds and leaves out unchanged; only a value of another type is an
// error. Callers must therefore check required fields themselves.
base::Error TextMember(const base::json::Value& v, std::string_view name, std::string& out) {
  const base::json::Value* m = v.Find(name);
  if (!m || m->is_null()) return {};
  if (!m->is_string()) return errUnexpectedPayload;
  out = std::string(m->string_value());
  return {};
}

}  // namespace

// Trusts the first keys seen for an installation and compares later entries with them. The flag is
// false for a first sighting or unchanged keys, and true when the entry brings newer, different
// keys, whether or not they were written.
base::Result<std::tuple<peer, bool>> Client::pin(const base::Context& ctx,
                                                 const directoryEntry& entry, bool repin) {
  auto enc = Base64RawUrlDecode(entry.encryptionPublicKey);
  auto sig = Base64RawUrlDecode(entry.signingPublicKey);
  // An absent key arrives as an empty string and fails the 32-byte check, so this also covers
  // members that TextMember let through.
  if (!enc || !sig || enc->size() != 32 || sig->size() != 32) {
    return base::Fail(errUnexpectedPayload);
  }
  auto enabled = base::timeutil::ParseRfc3339(entry.enabledAt);
  if (!enabled || enabled->UnixMicros() == base::Time().UnixMicros()) {
    return base::Fail(errUnexpectedPayload);
  }
  // ParseRfc3339 keeps microseconds, the precision of the database.
  const base::Time enabled_at = *enabled;
  const std::string& id = entry.recipient.InstallationID;
  // The insert never overwrites a pin, and the row is read back even after a fresh insert. If two
  // callers meet a new installation at once, both compare against whichever row won.
  auto inserted = config_.Pool.Exec(
      ctx,
      "INSERT INTO b2b_gateway_peers (installation_id, organization_id, product, "
      "encryption_public_key, signing_public_key, first_seen_at, enabled_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7) ON CONFLICT (installation_id) DO NOTHING",
      id, entry.recipient.OrganizationID, entry.recipient.Product, base::pg::Param::Bytea(*enc),
      base::pg::Param::Bytea(*sig), base::pg::Param::Timestamptz(now().UnixMicros()),
      base::pg::Param::Timestamptz(enabled_at.UnixMicros()));
  if (!inserted) return base::Fail(inserted.error());
  auto row = config_.Pool.QueryRow(
      ctx,
      "SELECT organization_id, encryption_public_key, signing_public_key, enabled_at "
      "FROM b2b_gateway_peers WHERE installation_id = $1",
      id);
  if (!row) return base::Fail(row.error());
  auto org = row->Get<std::string>(0);
  auto pinned_enc = row->Get<base::pg::Bytes>(1);
  auto pinned_sig = row->Get<base::pg::Bytes>(2);
  auto pinned_at = row->Get<base::pg::UnixMicros>(3);
  if (!org || !pinned_enc || !pinned_sig || !pinned_at) return base::Fail(errStateInvalid);

  peer found;
  found.recipient = entry.recipient;
  found.encryptionKey = std::string(enc->begin(), enc->end());
  found.signingKey = std::string(sig->begin(), sig->end());
  // A changed organization is refused before the keys are looked at, so even a newer enrolment
  // cannot move an installation to another organization.
  if (*org != entry.recipient.OrganizationID) return base::Fail(ErrPeerKeyChanged);
  if (*pinned_enc == *enc && *pinned_sig == *sig) return std::tuple{std::move(found), false};
  // Different keys count only with a strictly later enrolment. Against a pin of 10:00:00, an entry
  // enabled at 10:00:00 or 09:59:59 is refused, and one at 10:00:01 goes on. This keeps an old
  // directory answer from bringing back replaced keys.
  if (enabled_at.UnixMicros() <= pinned_at->value) return base::Fail(ErrPeerKeyChanged);
  // Without repin the caller gets the new keys and a true flag, but the stored pin stays as it
  // was.
  if (!repin) return std::tuple{std::move(found), true};
  auto updated = config_.Pool.Exec(
      ctx,
      "UPDATE b2b_gateway_peers SET encryption_public_key = $2, signing_public_key = $3, "
      "enabled_at = $4 WHERE installation_id = $1 AND enabled_at < $4",
      id, base::pg::Param::Bytea(*enc), base::pg::Param::Bytea(*sig),
      base::pg::Param::Timestamptz(enabled_at.UnixMicros()));
  if (!updated) return base::Fail(updated.error());
  // The update repeats the time test in its WHERE clause. If another caller stored an equal or
  // later enrolment since the read above, no row matches and this entry is refused instead of
  // overwriting it.
  if (*updated != 1) return base::Fail(ErrPeerKeyChanged);
  base::log::Info(
      "b2b gateway installation {} re-paired; accepted its new keys enrolled at {} (pinned {})", id,
      base::timeutil::FormatRfc3339Nano(enabled_at),
      base::timeutil::FormatRfc3339Nano(base::Time::FromUnixMicros(pinned_at->value)));
  return std::tuple{std::move(found), true};
}

base::Result<std::tuple<peer, bool>> Client::lookUpPeer(const base::Context& ctx,
                                                        std::string_view installation_id) {
  base::json::Value data;
  base::Error err = authorized(
      ctx, "GET",
      "/api/b2b/v1/directory/installations/" + base::encoding::PercentEncode(installation_id),
      nullptr, &data);
  if (err) return base::Fail(err);
  auto entry = decodeDirectoryEntry(data);
  if (!entry) return base::Fail(entry.error());
  // An answer for another installation than asked would pin keys under the wrong name.
  if (entry->recipient.InstallationID != installation_id) return base::Fail(errUnexpectedPayload);
  // This lookup may replace a pin, because the entry was requested by installation id and has just
  // been matched against it.
  return pin(ctx, *entry, true);
}

base::Result<Recipient> Client::FindByTaxID(const base::Context& ctx, std::string_view tax_id,
                                            std::string_view product) {
  base::json::Value data;
  base::Error err =
      authorized(ctx, "GET",
                 "/api/b2b/v1/directory?product=" + base::encoding::PercentEncode(product) +
                     "&taxId=" + base::encoding::PercentEncode(tax_id),
                 nullptr, &data);
  if (err) return base::Fail(err);
  auto entry = decodeDirectoryEntry(data);
  if (!entry) return base::Fail(entry.error());
  if (entry->recipient.Product != product) return base::Fail(errUnexpectedPayload);
  // A search by tax id pins a new installation and refuses conflicting keys, but does not replace
  // an existing pin. Newer keys are not an error here; the flag is dropped and only the recipient
  // is returned.
  auto pinned = pin(ctx, *entry, false);
  if (!pinned) return base::Fail(pinned.error());
  return entry->recipient;
}

// Copies the known text members and ignores any others. It checks types only: absent members stay
// empty, state is passed on without being judged, and the keys and time are validated in pin.
base::Result<directoryEntry> decodeDirectoryEntry(const base::json::Value& v) {
  if (!v.is_object()) return base::Fail(errUnexpectedPayload);
  directoryEntry e;
  for (auto [name, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"organizationId", &e.recipient.OrganizationID},
           {"organizationName", &e.recipient.OrganizationName},
           {"installationId", &e.recipient.InstallationID},
           {"product", &e.recipient.Product},
           {"state", &e.recipient.State},
           {"encryptionPublicKey", &e.encryptionPublicKey},
           {"signingPublicKey", &e.signingPublicKey},
           {"enabledAt", &e.enabledAt}}) {
    if (base::Error err = TextMember(v, name, *out)) return base::Fail(err);
  }
  return e;
}

}  // namespace platform::b2b::gateway
