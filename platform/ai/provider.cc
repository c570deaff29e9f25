/*
 * Builds the SQL that reads and changes the one provider configuration row, and turns that row
 * into a struct and JSON. Each public write assembles its UPDATE text through Statement and hands
 * it to Write, which checks the identity, stamps the time, binds nine parameters and scans the
 * returned row. The column list and the scanner form a pair that depends on order, and so do the
 * $n placeholders and the argument list in Write. Callers chain writes by passing the UpdatedAt of
 * the last row they received as the next expected value.
 */
#include "platform/ai/provider.h"

#include <utility>

#include "base/pg/error.h"
#include "base/pg/row_scanner.h"
#include "base/timeutil/rfc3339.h"

namespace platform::ai {
namespace {

using base::json::Value;
using base::pg::Param;

// The order must match the Get calls in ScanProviderConfiguration, which reads by position. The c.
// prefix ties every use to a statement that aliases the table as c, and in the updates it keeps
// these columns apart from those of actor.
constexpr std::string_view kColumns =
    "c.enabled, c.adapter, c.endpoint, c.model, c.authentication_mode, c.disable_thinking, "
    "c.has_api_key, c.structured_text_verified_at, c.structured_image_verified_at, c.updated_at, "
    "c.updated_by::text";

// The row and the actor conditions every write shares: the row the caller read, and an actor
// who may change provider settings now (the system administrator before the company is active,
// afterwards an administrator of the bound organisation).
constexpr std::string_view kWriteConditions =
    " FROM local_users AS actor WHERE c.singleton "
    "AND c.updated_at IS NOT DISTINCT FROM $2::timestamptz "
    "AND actor.id = $1 AND actor.is_active AND ("
    "(actor.is_system_administrator AND COALESCE((SELECT b.stage FROM company_binding b), "
    "'LOCAL') IN ('LOCAL', 'COMPANY_PENDING')) OR "
    "(NOT actor.is_system_administrator AND actor.local_role = 'ADMIN' AND EXISTS ("
    "SELECT 1 FROM company_binding b WHERE b.stage = 'ACTIVE' "
    "AND b.organization_id = actor.tarnvik_organization_id)))";

// Appended after the shared conditions, hence the leading AND. It makes a write apply only if the
// stored identity equals the one the caller passes, for statements that leave the identity
// unchanged.
constexpr std::string_view kSameIdentity =
    " AND c.adapter = $4 AND c.endpoint = $5 AND c.model = $6 AND c.authentication_mode = $7 "
    "AND c.disable_thinking = $8";

Value OptionalTime(const std::optional<base::Time>& t) {
  return t ? Value::String(base::timeutil::FormatRfc3339Nano(*t)) : Value::Null();
}

// Reads the columns in the order of kColumns. The struct is handed out only after Finish reports
// no error, so a caller never sees a partly scanned row.
base::Result<ProviderConfiguration> ScanProviderConfiguration(const base::pg::Row& row) {
  base::pg::RowScanner s(row);
  ProviderConfiguration c;
  c.Enabled = s.Get<bool>();
  c.Adapter = s.Get<std::string>();
  c.Endpoint = s.Get<std::string>();
  c.Model = s.Get<std::string>();
  c.AuthenticationMode = s.Get<std::string>();
  c.DisableThinking = s.Get<bool>();
  c.HasAPIKey = s.Get<bool>();
  c.StructuredTextVerifiedAt = s.OptionalTime();
  c.StructuredImageVerifiedAt = s.OptionalTime();
  c.UpdatedAt = s.OptionalTime();
  c.UpdatedBy = s.OptionalId();
  if (base::Error err = s.Finish("provider configuration")) return base::Fail(err);
  return c;
}

// Joins SET, the shared FROM and WHERE, the write's own conditions and RETURNING. The own part
// must be empty or begin with " AND", because it continues an open WHERE clause. RETURNING yields
// the new values, so the row after the change needs no second read.
std::string Statement(std::string_view set, std::string_view own) {
  return "UPDATE ai_provider_configuration AS c SET " + std::string(set) +
         std::string(kWriteConditions) + std::string(own) + " RETURNING " + std::string(kColumns);
}

}  // namespace

base::json::Value ProviderConfigurationJSON(const ProviderConfiguration& c) {
  return Value::Object()
      .Set("enabled", Value::Bool(c.Enabled))
      .Set("adapter", Value::String(c.Adapter))
      .Set("endpoint", Value::String(c.Endpoint))
      .Set("model", Value::String(c.Model))
      .Set("authenticationMode", Value::String(c.AuthenticationMode))
      .Set("disableThinking", Value::Bool(c.DisableThinking))
      .Set("hasApiKey", Value::Bool(c.HasAPIKey))
      .Set("structuredTextVerifiedAt", OptionalTime(c.StructuredTextVerifiedAt))
      .Set("structuredImageVerifiedAt", OptionalTime(c.StructuredImageVerifiedAt))
      .Set("updatedAt", OptionalTime(c.UpdatedAt))
      .Set("updatedBy", c.UpdatedBy ? Value::String(c.UpdatedBy->ToString()) : Value::Null());
}

// Fills the struct by position. Four neighbouring strings mean that a reordered field would still
// compile, so keep this in step with the declaration.
ProviderConfigurationUpdate IdentityOf(const ProviderConfiguration& c) {
  return {c.Adapter, c.Endpoint, c.Model, c.AuthenticationMode, c.DisableThinking};
}

// Checks only the adapter and the authentication mode; empty endpoint and model strings pass. An
// unknown adapter is reported before an unsupported mode.
base::Error ValidateProviderIdentity(const ProviderConfigurationUpdate& u) {
  if (u.Adapter != kAdapterOpenAICompatible && u.Adapter != kAdapterOmniRoute &&
      u.Adapter != kAdapterAGYCLI) {
    return ErrUnsupportedProviderAdapter;
  }
  // Only the OpenAI-compatible adapter may carry a key. The other two must use kAuthNone, so the
  // check below matters only for the OpenAI-compatible one.
  if (u.Adapter != kAdapterOpenAICompatible && u.AuthenticationMode != kAuthNone) {
    return ErrUnsupportedAuthenticationMode;
  }
  if (u.AuthenticationMode != kAuthNone && u.AuthenticationMode != kAuthBearerAPIKey) {
    return ErrUnsupportedAuthenticationMode;
  }
  return {};
}

// The fallback is chosen once here, so Write can call clock_ without testing for an empty one.
ProviderConfigurationStore::ProviderConfigurationStore(base::pg::Pool pool, base::Clock clock)
    : pool_(std::move(pool)), clock_(clock ? std::move(clock) : base::timeutil::SystemClock()) {}

base::Result<ProviderConfiguration> ProviderConfigurationStore::Read(const base::Context& ctx) {
  auto row = pool_.QueryRow(ctx, "SELECT " + std::string(kColumns) +
                                     " FROM ai_provider_configuration AS c WHERE c.singleton");
  if (!row) return base::Fail(row.error());
  return ScanProviderConfiguration(*row);
}

// Runs one prepared text for all three writes. The identity is validated first, so a bad one costs
// no database call.
base::Result<ProviderConfiguration> ProviderConfigurationStore::Write(
    const base::Context& ctx, std::string_view sql, const base::uuid::Uuid& actor,
    const ProviderConfigurationUpdate& identity, bool hasAPIKey,
    std::optional<base::Time> expected) {
  if (base::Error err = ValidateProviderIdentity(identity)) return base::Fail(err);
  // Taken once per write, so every column set from $3 in a statement gets the same instant.
  const base::Time now = clock_();
  // The order fixes the placeholders: $1 actor, $2 expected, $3 now, $4 to $8 identity, $9 key
  // flag. An absent expected value is sent as null, which IS NOT DISTINCT FROM matches against a
  // null updated_at; a plain = would never match it.
  auto row = pool_.QueryRow(ctx, sql, Param::Uuid(actor.ToString()),
                            expected ? Param::Timestamptz(expected->UnixMicros()) : Param(),
                            Param::Timestamptz(now.UnixMicros()), identity.Adapter,
                            identity.Endpoint, identity.Model, identity.AuthenticationMode,
                            identity.DisableThinking, hasAPIKey);
  if (!row) {
    // No returned row means that some WHERE condition failed: a stale updated_at, an actor without
    // the right, or a condition of the write itself. The caller gets the same error for all of
    // them, while other database errors pass through unchanged.
    if (base::Is(row.error(), base::pg::kNoRows)) {
      return base::Fail(ErrProviderConfigurationChanged);
    }
    return base::Fail(row.error());
  }
  return ScanProviderConfiguration(*row);
}

// Stores the given key flag along with switching off, and leaves identity and verification times
// alone. The static string is built on the first call and outlives the string_view passed to
// Write.
base::Result<ProviderConfiguration> ProviderConfigurationStore::DisableCurrent(
    const base::Context& ctx, const base::uuid::Uuid& actor,
    const ProviderConfigurationUpdate& identity, bool hasAPIKey,
    std::optional<base::Time> expected) {
  static const std::string sql = Statement(
      "enabled = false, has_api_key = $9, updated_at = $3, updated_by = $1", kSameIdentity);
  return Write(ctx, sql, actor, identity, hasAPIKey, expected);
}

// Replaces the identity, so the old one is not a condition here. The row always ends up disabled,
// and going live takes a separate EnableVerified with the new UpdatedAt. The CASE has no ELSE: if
// only the model changes from "m" to "n", it yields null and the image time is cleared.
base::Result<ProviderConfiguration> ProviderConfigurationStore::SaveStructuredTextVerified(
    const base::Context& ctx, const base::uuid::Uuid& actor,
    const ProviderConfigurationUpdate& identity, bool hasAPIKey,
    std::optional<base::Time> expected) {
  // The image verification belongs to the identity it was made for; SET reads the old row.
  static const std::string sql = Statement(
      "enabled = false, adapter = $4, endpoint = $5, model = $6, authentication_mode = $7, "
      "disable_thinking = $8, has_api_key = $9, structured_text_verified_at = $3, "
      "structured_image_verified_at = CASE WHEN c.adapter = $4 AND c.endpoint = $5 AND "
      "c.model = $6 AND c.authentication_mode = $7 AND c.disable_thinking = $8 THEN "
      "c.structured_image_verified_at END, updated_at = $3, updated_by = $1",
      "");
  return Write(ctx, sql, actor, identity, hasAPIKey, expected);
}

// Demands that the stored identity is the given one, that its text test has a time, and that
// bearer mode has a stored key. An unmet demand ends as ErrProviderConfigurationChanged, like a
// stale row.
base::Result<ProviderConfiguration> ProviderConfigurationStore::EnableVerified(
    const base::Context& ctx, const base::uuid::Uuid& actor,
    const ProviderConfigurationUpdate& identity, std::optional<base::Time> expected) {
  // $9 is unused here; it keeps one parameter list for the three writes.
  static const std::string sql =
      Statement("enabled = true, updated_at = $3, updated_by = $1",
                std::string(kSameIdentity) +
                    " AND c.structured_text_verified_at IS NOT NULL AND (c.authentication_mode <> "
                    "'BEARER_API_KEY' OR c.has_api_key) AND $9::boolean IS NOT NULL");
  // The true only fills $9, where any non-null value satisfies the condition. Whether a key exists
  // is judged from the stored has_api_key.
  return Write(ctx, sql, actor, identity, true, expected);
}

}  // namespace platform::ai
