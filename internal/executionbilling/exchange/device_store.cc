// The company exchange device's registration with the authority and the caller checks that every
// product-exchange operation starts with.
#include "internal/executionbilling/exchange/device_store.h"

#include <utility>

#include "base/crypto/hmac.h"
#include "base/encoding/base64.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/pg/row.h"
#include "internal/executionbilling/exchange/internal.h"

namespace executionbilling::exchange {

using ledger::ErrConflict;
using ledger::ErrForbidden;
using ledger::ErrInvalid;
using platform::companyconnection::CompanyBinding;
namespace authority = platform::localtransfer::authority;

// Registers the installation's device keys with the authority and checks who may use them. A
// change loads the caller's binding, takes an advisory lock for the installation, starts a
// pairing, commits its row and then proves it through companyDevice, which also answers plain
// reads. Since a call to the authority takes time, companyDevice and ChangeCompanyDevice load the
// binding again afterwards and refuse if it has moved. Organisation ids are compared in the one
// form OrganizationText gives, or as they stand when they do not parse. The settings are shared
// behind mu_, and callers work on a copy.
std::string OrganizationText(const CompanyBinding& b) {
  base::Result<base::uuid::Uuid> id = base::uuid::ParseAnyForm(b.organization_id);
  return id ? id->ToString() : b.organization_id;
}

// Looks the key up by the fingerprint of the local signing key, then compares the record with the
// local keys and the binding. A failed lookup and a mismatch both come back as ErrForbidden, so
// the caller cannot tell an unreachable authority from a revoked key.
base::Result<authority::Key> CheckRegisteredKey(const base::Context& ctx,
                                                const authority::Client& client,
                                                const CompanyBinding& b,
                                                const exchangeDeviceKeys& keys, base::Time now,
                                                bool installation_actor) {
  base::Result<authority::Key> key = client.Lookup(ctx, SigningFingerprint(keys));
  if (!key) return base::Fail(ErrForbidden);
  base::Result<std::vector<std::uint8_t>> signing =
      base::encoding::Base64Decode(key->SigningPublicKey);
  base::Result<std::vector<std::uint8_t>> encryption =
      base::encoding::Base64Decode(key->EncryptionPublicKey);
  const std::array<std::uint8_t, 32> noise_public = keys.NoisePublicKey();
  // NoisePublicKey returns no error when the curve refuses the private key, so the derivation is
  // tried again here to learn whether noise_public may be compared at all.
  const bool noise_ok = base::crypto::X25519PublicFromPrivate(keys.noise).has_value();
  // A device that registers itself must be recorded under its own installation as the actor; the
  // other callers accept whichever subject registered the key, as long as there is one.
  const bool actor_ok = installation_actor
                            ? key->ActorSubject == "installation:" + b.installation_id
                            : !key->ActorSubject.empty();
  // The two decode results must be tested first, because later terms dereference them. The expiry
  // is exclusive: a key whose ExpiresAt equals now is already refused.
  if (!signing || !encryption || !noise_ok ||
      !base::crypto::ConstantTimeEqual(*encryption, noise_public) || key->Revoked ||
      !(now < key->ExpiresAt) || key->identity.Product != "varnestra" || !actor_ok ||
      key->identity.CompanyID != OrganizationText(b) ||
      key->identity.InstallationID != b.installation_id ||
      !base::crypto::ConstantTimeEqual(*signing, keys.SigningPublicKey())) {
    return base::Fail(ErrForbidden);
  }
  return key;
}

// Must run inside the transaction that goes on to write. The row locks last until that transaction
// ends, so neither the administrator's role nor the binding can be changed between this check and
// the commit. The user is locked before the binding; keep that order wherever both are taken, or
// two transactions can deadlock.
base::Error LockAdminAndBinding(const base::Context& ctx, base::pg::Tx& tx,
                                const base::uuid::Uuid& actor, const CompanyBinding& b,
                                bool for_update, bool require_active) {
  base::Result<base::pg::Rows> admin =
      tx.Query(ctx,
               "SELECT local_role='ADMIN' AND NOT is_system_administrator FROM local_users "
               "WHERE id=$1 AND is_active FOR SHARE",
               base::pg::Param::Uuid(actor.ToString()));
  if (!admin) return admin.error();
  // No row means an unknown or inactive user, and a NULL result counts as false, so both are
  // refused like an ordinary member.
  if (admin->empty() || !(*admin)[0].Get<bool>(0).value_or(false)) return ErrForbidden;
  // FOR SHARE lets other readers hold the binding row at the same time; FOR UPDATE is for a caller
  // that needs it alone.
  base::Result<base::pg::Rows> binding = tx.Query(
      ctx, for_update
               ? "SELECT stage,installation_id::text,organization_id::text FROM company_binding "
                 "WHERE singleton FOR UPDATE"
               : "SELECT stage,installation_id::text,organization_id::text FROM company_binding "
                 "WHERE singleton FOR SHARE");
  if (!binding) return binding.error();
  if (binding->empty()) return ErrForbidden;
  const base::pg::Row& row = (*binding)[0];
  // The stage matters only with require_active, but the installation and organisation must match
  // in either case. A NULL column reads as the empty string and is compared as such.
  if ((require_active && row.Get<std::string>(0).value_or("") != "ACTIVE") ||
      row.Get<std::string>(1).value_or("") != b.installation_id ||
      row.Get<std::string>(2).value_or("") != OrganizationText(b)) {
    return ErrForbidden;
  }
  return {};
}

DeviceStore::DeviceStore(base::pg::Pool pool, base::Clock clock,
                         std::shared_ptr<quoteaccess::Store> access)
    : pool_(std::move(pool)), clock_(std::move(clock)), access_(std::move(access)) {}

void DeviceStore::SetDeviceSettings(DeviceSettings settings) {
  std::lock_guard lock(mu_);
  device_ = std::move(settings);
}

// Returns a copy so that no caller holds mu_ during a network call. The copied shared_ptr also
// keeps the authority client alive if SetDeviceSettings replaces it meanwhile.
DeviceSettings DeviceStore::deviceSettings() {
  std::lock_guard lock(mu_);
  return device_;
}

bool DeviceStore::deviceConfigured() {
  std::lock_guard lock(mu_);
  return device_.authority != nullptr && !device_.device_dir.empty();
}

// The permission is checked before the binding is loaded, so a caller without it learns nothing
// about the binding's state. The stage is not checked here; that is left to the callers.
base::Result<CompanyBinding> DeviceStore::deviceBinding(const base::Context& ctx,
                                                        const base::uuid::Uuid& actor) {
  base::Result<quoteaccess::CurrentUser> user = access_->CurrentUserOf(ctx, actor);
  if (!user) return base::Fail(user.error());
  if (!user->permissions.can_manage_company_settings) return base::Fail(ErrForbidden);
  platform::companyconnection::PostgresBindingStore bindings(pool_, clock_);
  return bindings.Load(ctx);
}

base::Error DeviceStore::checkDeviceBinding(const base::Context& ctx, const base::uuid::Uuid& actor,
                                            const CompanyBinding& expected) {
  base::Result<CompanyBinding> fresh = deviceBinding(ctx, actor);
  // fresh is tested first because the rest reads through it. A load error is folded into the same
  // refusal, unlike in deviceBinding, which passes it on.
  if (!fresh || fresh->stage != "ACTIVE" || fresh->installation_id != expected.installation_id ||
      OrganizationText(*fresh) != OrganizationText(expected)) {
    return ErrForbidden;
  }
  return {};
}

base::Result<CompanyDeviceState> DeviceStore::CompanyDevice(const base::Context& ctx,
                                                            const base::uuid::Uuid& actor) {
  base::Result<CompanyBinding> b = deviceBinding(ctx, actor);
  if (!b) return base::Fail(b.error());
  return companyDevice(ctx, false, actor, *b);
}

// Builds the view step by step and returns early where nothing more is known, so status stays
// UNREGISTERED until the authority's answer raises it. With complete false it changes neither the
// files nor the database; with complete true it may also send the proof of a pending pairing.
base::Result<CompanyDeviceState> DeviceStore::companyDevice(const base::Context& ctx, bool complete,
                                                            const base::uuid::Uuid& actor,
                                                            const CompanyBinding& b) {
  CompanyDeviceState st;
  st.installation_id = b.installation_id;
  if (b.stage != "ACTIVE") {
    st.reason = "UNBOUND";
    return st;
  }
  const DeviceSettings d = deviceSettings();
  if (d.authority == nullptr || d.device_dir.empty()) {
    st.reason = "UNAVAILABLE";
    return st;
  }
  st.available = true;
  const std::string root = deviceRoot(d.device_dir, b.installation_id);
  // The file is looked for before loading because loadExchangeDeviceKeys would create a missing
  // one, and a plain read must not make keys.
  base::Result<base::fsutil::FileKind> kind =
      base::fsutil::LstatKind(base::fsutil::JoinPath({root, kDeviceKeysFile}));
  if (!kind) {
    if (!base::Is(kind.error(), base::fsutil::kNotExist)) return base::Fail(kind.error());
    // A registration whose keys have gone cannot be repaired here: refuse rather than
    // silently make new keys the authority does not know.
    base::Result<base::pg::Row> any = pool_.QueryRow(
        ctx,
        "SELECT EXISTS(SELECT 1 FROM execution_exchange_device_pairings WHERE installation_id=$1)",
        b.installation_id);
    if (!any) return base::Fail(any.error());
    // An unreadable answer counts as an existing row, so doubt leads to refusal and not to new
    // keys.
    if (any->Get<bool>(0).value_or(true)) return base::Fail(ErrForbidden);
    return st;
  }
  base::Result<exchangeDeviceKeys> keys = loadExchangeDeviceKeys(root);
  if (!keys) return base::Fail(keys.error());
  st.signing_fingerprint = SigningFingerprint(*keys);
  // The organisation is part of the condition, so a row left from another organisation is not
  // found and the device reads as UNREGISTERED. The next start then overwrites that row, as it is
  // keyed by installation alone.
  base::Result<base::pg::Rows> rows =
      pool_.Query(ctx,
                  "SELECT pairing_id::text,user_code,expires_at FROM "
                  "execution_exchange_device_pairings WHERE installation_id=$1 AND "
                  "organization_id=$2",
                  b.installation_id, base::pg::Param::Uuid(OrganizationText(b)));
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return st;
  const std::string pairing_id = (*rows)[0].Get<std::string>(0).value_or("");
  st.user_code = (*rows)[0].Get<std::string>(1).value_or("");
  const base::Time expires = base::Time::FromUnixMicros(
      (*rows)[0].Get<base::pg::UnixMicros>(2).value_or(base::pg::UnixMicros{}).value);
  st.expires_at = expires;

  base::Result<authority::InstallationPairingStatus> pairing =
      d.authority->InstallationPairing(ctx, pairing_id);
  if (!pairing) return base::Fail(pairing.error());
  if (pairing->PairingID != pairing_id || pairing->InstallationID != b.installation_id) {
    return base::Fail(ErrForbidden);
  }
  // The request to the authority may have taken a while, so the caller and binding are checked
  // again before its answer is used or a proof is sent.
  if (checkDeviceBinding(ctx, actor, b)) return base::Fail(ErrForbidden);
  if (pairing->Status == "ACTIVE") {
    st.status = "ACTIVE";
    st.user_code.clear();
  } else if (pairing->Status == "EXPIRED") {
    // The status stays UNREGISTERED while expires_at remains set, which tells an expired pairing
    // from one that was never started and lets ChangeCompanyDevice start another.
    st.user_code.clear();
  } else if (pairing->Status == "AWAITING_PROOF" && !(Now() < expires)) {
    st.user_code.clear();
    return st;
  } else if (pairing->Status == "AWAITING_PROOF") {
    st.status = "PENDING_PROOF";
    if (complete) {
      if (!pairing->Challenge) return base::Fail(ErrInvalid);
      base::Result<authority::InstallationActivation> done =
          d.authority->CompleteInstallationPairing(ctx, pairing_id, OrganizationText(b),
                                                   b.installation_id, *pairing->Challenge,
                                                   keys->signing, keys->noise);
      if (!done) return base::Fail(done.error());
      // The activation must name this installation and the fingerprint of the keys just used; an
      // answer about another key is not accepted as this device's registration.
      if (done->State != "ACTIVE" || done->InstallationID != b.installation_id ||
          done->KeyID != st.signing_fingerprint) {
        return base::Fail(ErrForbidden);
      }
      st.status = "ACTIVE";
      st.user_code.clear();
    }
  } else {
    return base::Fail(ErrForbidden);
  }
  // ACTIVE is reported only once the authority's key record matches too, whether the pairing was
  // active before or was completed a moment ago. A key revoked later therefore turns even a plain
  // read into ErrForbidden.
  if (st.status == "ACTIVE" &&
      !CheckRegisteredKey(ctx, *d.authority, b, *keys, Now(), true).has_value()) {
    return base::Fail(ErrForbidden);
  }
  if (checkDeviceBinding(ctx, actor, b)) return base::Fail(ErrForbidden);
  return st;
}

// With start it registers a device that has no live pairing; without it, it only completes one
// that is pending. Both hold the installation's advisory lock while they look at the state, so two
// processes cannot both find it UNREGISTERED and start two pairings.
base::Result<CompanyDeviceState> DeviceStore::ChangeCompanyDevice(const base::Context& ctx,
                                                                  bool start,
                                                                  const base::uuid::Uuid& actor) {
  base::Result<CompanyBinding> b = deviceBinding(ctx, actor);
  if (!b) return base::Fail(b.error());
  if (b->stage != "ACTIVE" || !deviceConfigured()) return companyDevice(ctx, false, actor, *b);
  // The lock lives in this transaction, rolled back on every way out but a started pairing's.
  base::Result<std::unique_ptr<SideTransaction>> tx = SideTransaction::Begin(ctx, pool_);
  if (!tx) return base::Fail(tx.error());
  // The try form does not wait: a second caller gets ErrConflict at once instead of queuing behind
  // the first one's network calls.
  base::Result<bool> locked = TryXactLock(
      ctx, **tx, "SELECT pg_try_advisory_xact_lock(85510,hashtext($1))", b->installation_id);
  if (!locked) return base::Fail(locked.error());
  if (!*locked) return base::Fail(ErrConflict);
  if (!start) return companyDevice(ctx, true, actor, *b);

  base::Result<CompanyDeviceState> view = companyDevice(ctx, false, actor, *b);
  if (!view) return view;
  // A pending or active pairing is never replaced. Starting again completes the pending proof or
  // verifies the active key, which makes a repeated start harmless.
  if (view->status != "UNREGISTERED") return companyDevice(ctx, true, actor, *b);
  const DeviceSettings d = deviceSettings();
  // Here the key file may be created, under the advisory lock. If a later step fails the file
  // stays, and the next attempt loads the same keys.
  base::Result<exchangeDeviceKeys> keys =
      loadExchangeDeviceKeys(deviceRoot(d.device_dir, b->installation_id));
  if (!keys) return base::Fail(keys.error());
  const std::array<std::uint8_t, 32> noise_public = keys->NoisePublicKey();
  base::Result<authority::InstallationPairingStart> started =
      d.authority->CreateInstallationPairing(ctx, keys->SigningPublicKey(), noise_public);
  // The private keys are wiped before the database work; the completion below loads them from the
  // file again.
  keys->close();
  if (!started) return base::Fail(started.error());
  // Only a pairing that the device can prove by itself is stored: a proper id, waiting for proof,
  // without a user code and not yet expired.
  if (!base::uuid::Parse(started->PairingID) || started->Status != "AWAITING_PROOF" ||
      !started->UserCode.empty() || !(Now() < started->ExpiresAt)) {
    return base::Fail(ErrInvalid);
  }
  // Taken after the authority has answered, so the rows are not locked during that call, and held
  // until the commit so that the pairing is stored under a binding that is still current.
  if (base::Error err = (*tx)->Run(
          [&](base::pg::Tx& t) { return LockAdminAndBinding(ctx, t, actor, *b, false, true); })) {
    return base::Fail(err);
  }
  // The locked query sees only the role and the binding. This also asks again whether the user may
  // manage company settings.
  if (checkDeviceBinding(ctx, actor, *b)) return base::Fail(ErrForbidden);
  // An installation has one row, so a new pairing overwrites an expired one or one of another
  // organisation.
  base::Error saved = (*tx)->Run([&](base::pg::Tx& t) -> base::Error {
    base::Result<std::int64_t> n = t.Exec(
        ctx,
        "INSERT INTO execution_exchange_device_pairings (installation_id, organization_id, "
        "pairing_id, user_code, expires_at) VALUES ($1,$2,$3,$4,$5) ON CONFLICT (installation_id) "
        "DO UPDATE SET organization_id=EXCLUDED.organization_id, pairing_id=EXCLUDED.pairing_id, "
        "user_code=EXCLUDED.user_code, expires_at=EXCLUDED.expires_at",
        b->installation_id, base::pg::Param::Uuid(OrganizationText(*b)),
        base::pg::Param::Uuid(started->PairingID), started->UserCode,
        base::pg::Param::Timestamptz(started->ExpiresAt.UnixMicros()));
    return n ? base::Error() : n.error();
  });
  if (saved) return base::Fail(saved);
  // The commit must come before the completion, because companyDevice reads the row through the
  // pool and would not see it inside an open transaction.
  if (base::Error err = (*tx)->Commit(ctx)) return base::Fail(err);
  return companyDevice(ctx, true, actor, *b);
}

// Every caller gets the authority's current record, not a stored copy. It refuses when the key
// file is absent instead of letting the load create keys that were never registered, and it
// accepts a key whoever registered it.
base::Result<authority::Key> DeviceStore::registeredExchangeKey(const base::Context& ctx,
                                                                const CompanyBinding& b) {
  const DeviceSettings d = deviceSettings();
  if (b.stage != "ACTIVE" || d.authority == nullptr || d.device_dir.empty()) {
    return base::Fail(ErrForbidden);
  }
  const std::string root = deviceRoot(d.device_dir, b.installation_id);
  if (!base::fsutil::LstatKind(base::fsutil::JoinPath({root, kDeviceKeysFile}))) {
    return base::Fail(ErrForbidden);
  }
  base::Result<exchangeDeviceKeys> keys = loadExchangeDeviceKeys(root);
  if (!keys) return base::Fail(keys.error());
  return CheckRegisteredKey(ctx, *d.authority, b, *keys, Now(), false);
}

}  // namespace executionbilling::exchange
