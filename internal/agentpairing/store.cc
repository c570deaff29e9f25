/*
 * Issues, stores, lists, revokes and resolves pairing tokens over table agent_pairing. A token is
 * made first and its hash handed to the insert; later a presented token is hashed the same way and
 * looked up by that hash, so both paths must go through one hash function. Rows come back as text
 * and microsecond timestamps, and a family of overloaded readers turns them into typed fields.
 * Whether a pairing is active is decided inside the SQL statements, against the injected clock and
 * not the database's own time. The store keeps no pairing state in memory.
 */
#include "internal/agentpairing/store.h"

#include <array>
#include <chrono>
#include <utility>

#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/encoding/base64.h"

namespace agentpairing {
namespace {

namespace pg = base::pg;

constexpr std::string_view kDefaultScope = "AGENT_OPERABLE";
// 10000-01-01T00:00:00Z less one microsecond.
constexpr std::int64_t kLastWritableMicros = 253402300800LL * 1000000 - 1;
constexpr std::int64_t kDayMicros = std::chrono::microseconds(std::chrono::days(1)).count();

pg::Param TimeParam(base::Time t) { return pg::Param::Timestamptz(t.UnixMicros()); }

// The overloads are chosen by the type of the output field. This one assigns out only after a
// successful read, so a failure leaves the old value.
base::Error Scan(const pg::Row& row, std::string_view column, std::string& out) {
  base::Result<std::string> text = row.Get<std::string>(column);
  if (!text) return text.error();
  out = std::move(*text);
  return {};
}

base::Error Scan(const pg::Row& row, std::string_view column, base::uuid::Uuid& out) {
  base::Result<std::string> text = row.Get<std::string>(column);
  if (!text) return text.error();
  base::Result<base::uuid::Uuid> id = base::uuid::Parse(*text);
  // The column name is wrapped around the parse error, so that the message tells which id was
  // malformed.
  if (!id) return base::Wrap(id.error(), std::string(column));
  out = *id;
  return {};
}

base::Error Scan(const pg::Row& row, std::string_view column,
                 std::optional<base::uuid::Uuid>& out) {
  // A null column is a valid value here and leaves out empty. Otherwise emplace makes a default
  // value for the plain overload to fill, so after an error out may hold that default and must be
  // discarded.
  out.reset();
  if (row.IsNull(column)) return {};
  return Scan(row, column, out.emplace());
}

base::Error Scan(const pg::Row& row, std::string_view column, base::Time& out) {
  base::Result<pg::UnixMicros> micros = row.Get<pg::UnixMicros>(column);
  if (!micros) return micros.error();
  out = base::Time::FromUnixMicros(micros->value);
  return {};
}

base::Error Scan(const pg::Row& row, std::string_view column, std::optional<base::Time>& out) {
  out.reset();
  if (row.IsNull(column)) return {};
  return Scan(row, column, out.emplace());
}

base::Result<Pairing> ScanPairing(const pg::Row& row) {
  Pairing p;
  // The braced list runs every scan, left to right, before the loop looks at the first result. The
  // first error in column order is the one reported, and p is dropped with it.
  for (const base::Error& err :
       {Scan(row, "id", p.id), Scan(row, "principal_kind", p.principal_kind),
        Scan(row, "principal_id", p.principal_id), Scan(row, "scope", p.scope),
        Scan(row, "label", p.label), Scan(row, "created_at", p.created_at),
        Scan(row, "created_by", p.created_by), Scan(row, "expires_at", p.expires_at),
        Scan(row, "revoked_at", p.revoked_at), Scan(row, "last_used_at", p.last_used_at)}) {
    if (err) return base::Fail(base::Wrap(err, "scan agent pairing"));
  }
  return p;
}

// now plus days calendar days; in UTC every calendar day is 86400 seconds long.
base::Result<std::optional<base::Time>> ExpiryAfter(base::Time now, std::int64_t days) {
  // Success with an empty optional means the pairing never expires, which callers must keep apart
  // from a failed result.
  if (days <= 0) return std::optional<base::Time>();
  // Compared as a quotient so that no day count, however large, can overflow.
  if (now.UnixMicros() > kLastWritableMicros ||
      days > (kLastWritableMicros - now.UnixMicros()) / kDayMicros) {
    // At 9999-12-30T00:00:00Z two days less one microsecond remain, so the quotient is 1: one day
    // is accepted and two are refused.
    return base::Fail(kExpiryOutOfRange);
  }
  return std::optional<base::Time>(
      base::Time::FromUnixMicros(now.UnixMicros() + days * kDayMicros));
}

}  // namespace

Token GenerateToken() {
  std::array<std::uint8_t, 32> random{};
  base::crypto::FillRandom(random);
  Token token;
  token.plain = std::string(kTokenPrefix) + base::encoding::Base64RawUrlEncode(random);
  // Hashing the finished text, not the raw bytes, is what lets ResolveActive find the row from the
  // text an agent presents.
  token.hash = HashToken(token.plain);
  return token;
}

std::string HashToken(std::string_view token) { return base::crypto::Sha256Hex(token); }

Store::Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<PairingUserReader> users)
    : pool_(std::move(pool)), clock_(std::move(clock)), users_(std::move(users)) {}

base::Result<Pairing> Store::Create(const base::Context& ctx, std::string_view token_hash,
                                    const CreateInput& input) {
  // One reading of the clock serves both created_at and expires_at, so their distance is an exact
  // number of days.
  const base::Time now = clock_();
  base::Result<std::optional<base::Time>> expires_at = ExpiryAfter(now, input.expires_in_days);
  if (!expires_at) return base::Fail(expires_at.error());
  // RETURNING hands back the row as the database holds it, so the answer shows stored values such
  // as the default scope. A parameter without a value writes null, which the lookup reads as no
  // expiry.
  base::Result<pg::Row> row = pool_.QueryRow(
      ctx,
      "INSERT INTO agent_pairing (id, token_hash, principal_kind, principal_id, "
      "scope, label, created_at, created_by, expires_at) VALUES ($1, $2, $3, $4, "
      "$5, $6, $7, $8, $9) RETURNING id, principal_kind, principal_id, scope, "
      "label, created_at, created_by, expires_at, revoked_at, last_used_at",
      base::uuid::NewV4(), token_hash, input.principal_kind, input.principal_id,
      input.scope.empty() ? kDefaultScope : std::string_view(input.scope), input.label,
      TimeParam(now), input.created_by, *expires_at ? TimeParam(**expires_at) : pg::Param());
  if (!row) return base::Fail(base::Wrap(row.error(), "create agent pairing"));
  return ScanPairing(*row);
}

base::Result<std::vector<Pairing>> Store::List(const base::Context& ctx) {
  // The id breaks ties between equal creation times, so the order stays the same from call to
  // call.
  base::Result<pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT id, principal_kind, principal_id, scope, label, created_at, created_by, "
      "expires_at, revoked_at, last_used_at FROM agent_pairing ORDER BY created_at DESC, id DESC");
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list agent pairings"));
  std::vector<Pairing> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    base::Result<Pairing> p = ScanPairing(row);
    // One unreadable row fails the whole list; a partial list is never returned.
    if (!p) return base::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

base::Error Store::Revoke(const base::Context& ctx, const base::uuid::Uuid& id) {
  // The null check in the condition keeps the first revocation time: a second call matches no row
  // and cannot overwrite it.
  base::Result<std::int64_t> n = pool_.Exec(
      ctx, "UPDATE agent_pairing SET revoked_at = $2 WHERE id = $1 AND revoked_at IS NULL", id,
      TimeParam(clock_()));
  if (!n) return base::Wrap(n.error(), "revoke agent pairing");
  if (*n == 0) return ErrPairingNotFound;
  return {};
}

base::Result<Principal> Store::ResolveActive(const base::Context& ctx, std::string_view token) {
  const base::Time now = clock_();
  // The comparison with expires_at is strict, so a pairing is already inactive at the exact
  // instant of its expiry. The same $2 is the time stamped as last use.
  base::Result<pg::Row> row = pool_.QueryRow(
      ctx,
      "UPDATE agent_pairing SET last_used_at = $2 WHERE token_hash = $1 AND revoked_at IS NULL "
      "AND (expires_at IS NULL OR expires_at > $2) RETURNING principal_kind, principal_id, scope",
      HashToken(token), TimeParam(now));
  if (!row) {
    // Only an empty result becomes not found. Other failures stay distinguishable, so an outage is
    // not taken for a bad token.
    if (base::Is(row.error(), pg::kNoRows)) return base::Fail(ErrPairingNotFound);
    return base::Fail(base::Wrap(row.error(), "resolve agent pairing"));
  }
  Principal p;
  for (const base::Error& err : {Scan(*row, "principal_kind", p.kind),
                                 Scan(*row, "principal_id", p.id), Scan(*row, "scope", p.scope)}) {
    if (err) return base::Fail(base::Wrap(err, "scan agent pairing principal"));
  }
  return p;
}

}  // namespace agentpairing
