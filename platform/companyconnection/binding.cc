/*
 * Validates, loads and writes the singleton company binding, and holds the format checks for
 * identifiers, codes, tokens and host names. Bind checks an activation before it opens a
 * transaction, then locks any existing row, compares identities, upserts the binding and makes
 * sure that an administrator exists. Load applies nearly the same rules to what it reads back. The
 * issued prefixes are process-wide settings, kept in function-local statics that the configuring
 * function and the getters share.
 */
#include "platform/companyconnection/binding.h"

#include <utility>

#include "base/pg/tx.h"
#include "base/strings/strings.h"
#include "base/uuid/uuid.h"
#include "platform/auth/oauth.h"
#include "platform/companyconnection/velmaris.h"
#include "platform/product/product.h"
#include "platform/runtimeconfig/issued_prefix.h"

namespace platform::companyconnection {
namespace {

bool IsTrimmedNonEmpty(std::string_view s) { return !s.empty() && TrimSpace(s) == s; }

// An empty number is valid and means that none is given; otherwise exactly eight ASCII digits are
// needed. Only the form is checked, no check digit.
bool ValidTaxID(std::string_view tax_id) {
  if (tax_id.empty()) return true;
  if (tax_id.size() != 8) return false;
  for (char c : tax_id) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Looser than IsCanonicalUuid: any spelling that Parse accepts will do, for instance upper-case
// digits.
bool NonNilUuid(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
  return id && !id->IsNil();
}

// An absent tax id is read as the empty string and passes. COMPANY_PENDING is accepted here,
// although Bind itself writes only ACTIVE.
bool validPersistedCompanyBinding(const CompanyBinding& b) {
  return IsCanonicalUuid(b.installation_id) && NonNilUuid(b.organization_id) &&
         IsTrimmedNonEmpty(b.organization_name) && validCompanyHostname(b.hostname) &&
         (b.stage == "COMPANY_PENDING" || b.stage == "ACTIVE") && ValidTaxID(b.tax_id.value_or(""));
}

// The product code must equal that of the running product, so an activation issued for another
// product is refused. The tunnel token and the installation credential are not examined here, and
// Bind does not store them.
bool validActivationBinding(const Activation& a) {
  return IsCanonicalUuid(a.InstallationID) && a.Product == platform::product::Current().Code &&
         NonNilUuid(a.OrganizationID) && IsTrimmedNonEmpty(a.OrganizationName) &&
         validCompanyHostname(a.Hostname) && ValidTaxID(a.TaxID) && validAdministrator(a.Admin);
}

}  // namespace

// Printing the parsed value and comparing it with the input rejects other spellings of the same
// UUID. Code that compares installation ids as plain text relies on this.
bool IsCanonicalUuid(std::string_view text) {
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(text);
  return id && !id->IsNil() && id->ToString() == text;
}

std::string_view TrimSpace(std::string_view s) {
  return base::strings::Trim(s, base::strings::kAsciiSpace);
}

// Accepts 1 to 100 characters of the listed ASCII set; the empty id is tested apart because
// find_first_not_of would find nothing wrong with it.
bool IsPairingID(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
         std::string_view::npos;
}

namespace {

// Built on first use, which C++ makes thread-safe, and returned by reference so that a later
// Configure changes what the getter reads.
platform::runtimeconfig::IssuedPrefix& DeviceSecretSetting() {
  static platform::runtimeconfig::IssuedPrefix prefix(kDeviceSecretPrefixVariable,
                                                      kBuiltInDeviceSecretPrefix);
  return prefix;
}

platform::runtimeconfig::IssuedPrefix& InstallationCredentialSetting() {
  static platform::runtimeconfig::IssuedPrefix prefix(kInstallationCredentialPrefixVariable,
                                                      kBuiltInInstallationCredentialPrefix);
  return prefix;
}

}  // namespace

// Stops at the first failure, in which case the installation credential prefix has not been
// configured.
base::Error ConfigureIssuedPrefixes(const std::function<std::string(std::string_view)>& env) {
  if (base::Error err = DeviceSecretSetting().Configure(env)) return err;
  return InstallationCredentialSetting().Configure(env);
}

std::string_view DeviceSecretPrefix() { return DeviceSecretSetting().value(); }
std::string_view InstallationCredentialPrefix() { return InstallationCredentialSetting().value(); }

bool IsUserCode(std::string_view code) {
  if (code.size() != 8) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The part after the prefix must be exactly 43 characters, so a 4-character prefix requires 47 in
// total. The length test comes first and also keeps the substr below in range.
bool HasTokenForm(std::string_view value, std::string_view prefix) {
  if (value.size() != prefix.size() + 43 || !value.starts_with(prefix)) return false;
  for (char c : value.substr(prefix.size())) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool validCompanyHostname(std::string_view hostname) {
  if (hostname == kWebsiteHost || hostname == kConnectorHost) return false;
  const size_t dot = hostname.find('.');
  // Everything after the first dot must equal the domain, which leaves room for one label only: in
  // a.b.velmaris.com the remainder is b.velmaris.com and fails. A trailing dot fails in the same
  // way.
  if (dot == std::string_view::npos || hostname.substr(dot + 1) != kCompanyDomain) return false;
  const std::string_view label = hostname.substr(0, dot);
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  for (char c : label) {
    if (!alnum(c) && c != '-') return false;
  }
  // front() and back() need the non-empty check above; a one-character label passes as both first
  // and last.
  return alnum(label.front()) && alnum(label.back());
}

// Lengths are in bytes. The prefix has 8, so the subject needs at least one more (9) and may have
// up to 200 more (208). As the prefix fixes the start, the trim comparison can only catch trailing
// space. The display name may have space around it but must not consist of space alone.
bool validAdministrator(const Administrator& admin) {
  constexpr std::string_view kSubjectPrefix = "tarnvik:";
  return admin.Subject.starts_with(kSubjectPrefix) && admin.Subject.size() >= 9 &&
         admin.Subject.size() <= 208 && TrimSpace(admin.Subject) == admin.Subject &&
         admin.Account.size() <= 200 && admin.DisplayName.size() <= 200 &&
         !TrimSpace(admin.DisplayName).empty();
}

PostgresBindingStore::PostgresBindingStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(std::move(clock)) {}

base::Result<CompanyBinding> PostgresBindingStore::Load(const base::Context& ctx) {
  base::Result<base::pg::Row> row = pool_.QueryRow(
      ctx,
      "SELECT installation_id::text, organization_id::text, organization_name, hostname, stage, "
      "tax_id FROM company_binding WHERE singleton");
  if (!row) {
    if (base::Is(row.error(), base::pg::kNoRows)) return base::Fail(kBindingNotFound);
    return base::Fail(row.error());
  }
  CompanyBinding b;
  // Keeps the first column error while the remaining columns are still read; a single check after
  // the last one then covers them all.
  base::Error err;
  auto text = [&](std::size_t column, std::string* out) {
    base::Result<std::string> v = row->Get<std::string>(column);
    if (v) *out = std::move(*v);
    if (!v && !err) err = v.error();
  };
  text(0, &b.installation_id);
  text(1, &b.organization_id);
  text(2, &b.organization_name);
  text(3, &b.hostname);
  text(4, &b.stage);
  // Read as an optional because the column is NULL for a company without a tax id.
  base::Result<std::optional<std::string>> tax_id = row->Get<std::optional<std::string>>(5);
  if (tax_id) b.tax_id = std::move(*tax_id);
  if (!tax_id && !err) err = tax_id.error();
  if (err) return base::Fail(err);
  // Readers act on the binding (the host the tunnel serves, the organisation they write for), so
  // a row that breaks a rule must not reach them even though only Bind writes it.
  if (!validPersistedCompanyBinding(b)) return base::Fail(errCompanyBindingInvalid);
  return b;
}

base::Error PostgresBindingStore::Bind(const base::Context& ctx, const Activation& a) {
  if (!validActivationBinding(a)) return ErrCompanyBindingMismatch;
  // One clock reading serves every timestamp of this bind, so created_at equals updated_at on new
  // rows.
  const base::Time now = clock_();
  const base::pg::Param at = base::pg::Param::Timestamptz(now.UnixMicros());
  const std::optional<std::string> tax_id =
      a.TaxID.empty() ? std::nullopt : std::optional<std::string>(a.TaxID);
  return base::pg::InTx(ctx, pool_, {}, [&](base::pg::Tx& tx) -> base::Error {
    // FOR UPDATE holds an existing row until the transaction ends, so another bind cannot change
    // it between this comparison and the upsert.
    base::Result<base::pg::Row> current =
        tx.QueryRow(ctx,
                    "SELECT installation_id::text, organization_id::text FROM company_binding "
                    "WHERE singleton FOR UPDATE");
    if (current) {
      base::Result<std::string> installation = current->Get<std::string>(0);
      base::Result<std::string> organization = current->Get<std::string>(1);
      if (!installation) return installation.error();
      if (!organization) return organization.error();
      // Organisation ids are compared as parsed values, since the activation may spell its id
      // differently from the database. The installation id was checked to be canonical, so
      // comparing text is enough.
      base::Result<base::uuid::Uuid> want = base::uuid::Parse(a.OrganizationID);
      base::Result<base::uuid::Uuid> have = base::uuid::Parse(*organization);
      if (!want || !have || *want != *have || *installation != a.InstallationID) {
        return ErrCompanyBindingMismatch;
      }
      // The same installation binds again: its gateway keys may be gone at the maker, so the
      // gateway enrols afresh.
      if (auto r = tx.Exec(ctx, "DELETE FROM b2b_gateway_state"); !r) return r.error();
    } else if (!base::Is(current.error(), base::pg::kNoRows)) {
      return current.error();
    }
    // The update branch leaves out organization_id, which a re-bind has just compared, and
    // created_at, which keeps the time of the first bind. It clears the OAuth columns, so they do
    // not outlive a change of hostname.
    auto upserted = tx.Exec(
        ctx,
        "INSERT INTO company_binding (singleton, installation_id, organization_id, "
        "organization_name, hostname, stage, tax_id, created_at, updated_at) "
        "VALUES (true, $1, $2, $3, $4, 'ACTIVE', $5, $6, $6) "
        "ON CONFLICT (singleton) DO UPDATE SET installation_id = EXCLUDED.installation_id, "
        "organization_name = EXCLUDED.organization_name, hostname = EXCLUDED.hostname, "
        "tax_id = EXCLUDED.tax_id, stage = 'ACTIVE', oauth_provider = NULL, "
        "oauth_client_id = NULL, oauth_callback_url = NULL, updated_at = EXCLUDED.updated_at",
        base::pg::Param::Uuid(a.InstallationID), base::pg::Param::Uuid(a.OrganizationID),
        a.OrganizationName, a.Hostname, tax_id, at);
    if (!upserted) return upserted.error();
    // The system administrator is not counted, so a company whose only active administrator is
    // that account still gets one of its own.
    base::Result<base::pg::Row> admins =
        tx.QueryRow(ctx,
                    "SELECT count(*) FROM local_users WHERE is_active AND local_role = 'ADMIN' "
                    "AND NOT is_system_administrator AND tarnvik_organization_id = $1",
                    base::pg::Param::Uuid(a.OrganizationID));
    if (!admins) return admins.error();
    base::Result<std::int64_t> count = admins->Get<std::int64_t>(0);
    if (!count) return count.error();
    // When the company already has an active administrator, the one named in the activation is
    // ignored.
    if (*count == 0) {
      // An account that is no e-mail address gives an empty string here, and the CASE below then
      // keeps the address already stored.
      const std::string email = platform::auth::EmailFromAccount(a.Admin.Account);
      // The system administrator's row must never become a company member: the WHERE of the
      // conflict branch leaves it alone, and then no row is affected.
      auto admin = tx.Exec(
          ctx,
          "INSERT INTO local_users (id, external_subject, display_name, phone, email, local_role, "
          "is_active, is_system_administrator, tarnvik_organization_id, created_at, updated_at) "
          "VALUES ($1, $2, $3, '', $4, 'ADMIN', true, false, $5, $6, $6) "
          "ON CONFLICT (external_subject) DO UPDATE SET display_name = EXCLUDED.display_name, "
          "email = CASE WHEN EXCLUDED.email = '' THEN local_users.email ELSE EXCLUDED.email END, "
          "local_role = 'ADMIN', is_active = true, "
          "tarnvik_organization_id = EXCLUDED.tarnvik_organization_id, "
          "updated_at = EXCLUDED.updated_at "
          "WHERE NOT local_users.is_system_administrator",
          base::pg::Param::Uuid(base::uuid::NewV4().ToString()), a.Admin.Subject,
          a.Admin.DisplayName, email, base::pg::Param::Uuid(a.OrganizationID), at);
      if (!admin) return admin.error();
      // Zero affected rows means that the subject belongs to the system administrator. Returning
      // the error rolls back the binding upsert and the gateway deletion too.
      if (*admin != 1) return ErrCompanyBindingMismatch;
    }
    return {};
  });
}

}  // namespace platform::companyconnection
