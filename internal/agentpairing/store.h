// Pairings of outside programs (agents) with this installation: the bearer tokens they present
// and table agent_pairing, which keeps each pairing's SHA-256 token hash, never the token. Rows
// are never deleted; revoking stamps revoked_at, and a revoked or expired row never resolves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace agentpairing {

// Marks a bearer value as a pairing token, so that the pipeline can tell it from other bearer
// values without a database look-up.
inline constexpr std::string_view kTokenPrefix = "vagt_";
// The prefix and 32 random bytes as unpadded base64url (43 characters).
inline constexpr std::size_t kTokenLength = 48;

inline const base::Error ErrPairingNotFound = base::Sentinel("agentpairing: pairing not found");
// The expiry would fall after 9999-12-31T23:59:59.999999Z, the last instant RFC 3339 (and so the
// creation answer) can write.
inline const base::Error kExpiryOutOfRange = base::Sentinel("agentpairing: expiry out of range");

struct Token {
  std::string plain;  // shown to the administrator once, in the creation answer
  std::string hash;   // HashToken(plain), the only form that is stored
};

// A new token from the operating system's random source (which aborts rather than fail).
Token GenerateToken();
// SHA-256 of the whole token text, prefix included, as 64 lower-case hex digits.
std::string HashToken(std::string_view token);

struct CreateInput {
  std::string principal_kind;  // "LOCAL_ADMIN" or "OAUTH_USER"
  std::optional<base::uuid::Uuid> principal_id;
  std::string scope;  // empty means "AGENT_OPERABLE"
  std::string label;
  base::uuid::Uuid created_by;
  // The pairing expires this many calendar days after its creation; zero or less: never.
  std::int64_t expires_in_days = 0;
};

struct Pairing {
  base::uuid::Uuid id;
  std::string principal_kind;
  std::optional<base::uuid::Uuid> principal_id;
  std::string scope;
  std::string label;
  base::Time created_at;
  base::uuid::Uuid created_by;
  std::optional<base::Time> expires_at;
  std::optional<base::Time> revoked_at;
  std::optional<base::Time> last_used_at;
};

// Whom a token acts for.
struct Principal {
  std::string kind;
  std::optional<base::uuid::Uuid> id;
  std::string scope;
};

// Turns a presented token into the principal of its active pairing. Implementations are safe for
// concurrent use.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // ErrPairingNotFound when no active pairing has the token; a database error as it is.
  virtual base::Result<Principal> ResolveActive(const base::Context& ctx,
                                                std::string_view token) = 0;
};

// The reader that tells who may administer pairings: only isSystemAdministrator and
// companyAccessStage of the current user are read. The quote-access store is one.
using PairingUserReader = quoteaccess::CurrentUserReader;

// Pairings in the database. Safe for concurrent use: every call is one statement on the pool.
class Store : public Resolver {
 public:
  // users is what the handler built on this store authorises with; the store itself never
  // reads it.
  Store(base::pg::Pool pool, base::Clock clock, std::shared_ptr<PairingUserReader> users);

  // Stores a pairing created now (the clock's time) with a new random id; kExpiryOutOfRange
  // before anything is written when the expiry cannot be written.
  base::Result<Pairing> Create(const base::Context& ctx, std::string_view token_hash,
                               const CreateInput& input);
  // Every pairing, revoked and expired ones included, newest first.
  base::Result<std::vector<Pairing>> List(const base::Context& ctx);
  // Revokes the unrevoked pairing id; ErrPairingNotFound when there is none (also when it is
  // revoked already: revocation is final).
  base::Error Revoke(const base::Context& ctx, const base::uuid::Uuid& id);
  // Stamps last_used_at on the active pairing of token in the same statement that finds it, so
  // that a revocation committed before the statement is always honoured.
  base::Result<Principal> ResolveActive(const base::Context& ctx, std::string_view token) override;

  PairingUserReader* users() const { return users_.get(); }

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<PairingUserReader> users_;
};

}  // namespace agentpairing
