// Idempotent mutations: a changing request that carries an Idempotency-Key is claimed in the
// idempotency records, runs once, and every repetition with the same key and the same request
// replays the stored answer instead of running again. The same key with another request is
// refused, so a client that reuses a key by mistake learns of it instead of getting an answer
// to a request it did not send.
//
// The record is claimed and completed inside the caller's own transaction, so a request that
// fails leaves no record behind and its key may be used again; and since claim and completion
// commit together, no other transaction ever sees a pending record of a finished request. A
// second request with the same key waits at the records' unique key until the first one's
// transaction ends, then replays it (or claims the key itself when the first one rolled back).
// The transactions run at the default read committed level, so that the waiting insert sees the
// first one's committed record.
//
// Every user names its records the same way (actor, method, endpoint, key) and differs from the
// others only in what Policy and Request hold: the endpoint it stores (a route pattern or a
// concrete path), the input of its request hash, the errors it answers for a reused key and a
// pending duplicate, whether a replay reads the stored answer, and what completes the record.
//
// All functions are safe for concurrent use on different transactions.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace idempotency {

// The same key was used before with a different request.
inline const base::Error kKeyReused = base::Sentinel("idempotency key reused");
// The same key and request were claimed but never completed; committed claims are always
// completed, so this means a record written by something else than this helper.
inline const base::Error kIncomplete = base::Sentinel("incomplete idempotent request");

// A request hash: 64 lower-case hexadecimal digits of the SHA-256 of the hash input's bytes.
std::string RequestHash(std::string_view hash_input);
// The hash of parts joined by one NUL byte, none after the last.
std::string HashParts(std::initializer_list<std::string_view> parts);
// The hash of lines joined by one line feed, none after the last.
std::string HashLines(std::initializer_list<std::string_view> lines);

// One user's answers where the users of the records differ. Plain data; users keep one as a
// constant beside their endpoint.
struct Policy {
  base::Error key_reused = kKeyReused;  // same key, another request hash
  base::Error pending = kIncomplete;    // same key and hash, still pending
  // False for users that answer a replay from the request itself: nothing is read from the
  // record beyond its hash and status.
  bool replays_answer = true;
};

// The record a request claims and the hash of its content.
struct Request {
  base::uuid::Uuid actor{};
  std::string method{};    // "POST", or "DELETE" for a deletion
  std::string endpoint{};  // the route pattern, or the concrete path where the user stores that
  std::string key{};       // the Idempotency-Key as the user hands it over, not blank
  std::string hash{};      // RequestHash of the user's hash input
};

// The first answer of a request, as a replay finds it. The document comes back from jsonb, so
// it is the same JSON value as the one stored, not the same bytes.
struct Answer {
  int status = 0;
  base::json::Value document{};
};

// What the claim found: a fresh record (replayed false) or a completed one with the same hash.
struct Claimed {
  base::uuid::Uuid record_id{};  // the new record's id, or the stored record's on a replay
  bool replayed = false;
  Answer answer{};  // the stored answer on a replay, when the policy reads it
};

// What a fresh request stores on completion.
struct Completion {
  int status = 0;                // 100..599
  base::json::Value document{};  // a JSON object
  std::string resource_type{};   // upper snake case, not blank
  base::uuid::Uuid resource_id{};
  // The time the change was stamped with, when it read the clock again after the claim; the
  // claim's time otherwise.
  std::optional<base::Time> completed_at{};
};

// Claims request's record in tx at now: a new PENDING record, or the existing one read under a
// row lock held to the end of tx. Another hash is policy.key_reused, a pending record
// policy.pending; a stored answer that cannot be read, or a database failure, is another error.
base::Result<Claimed> Claim(const base::Context& ctx, base::pg::Tx& tx, const Policy& policy,
                            const Request& request, base::Time now);

// Completes the claimed record with completion at now; the last write before the commit.
base::Error Complete(const base::Context& ctx, base::pg::Tx& tx, const base::uuid::Uuid& record_id,
                     const Completion& completion, base::Time now);

// The change of a fresh claim, run in the claim's transaction after it.
using Change = std::function<base::Result<Completion>(base::pg::Tx& tx)>;

// What Run and Mutate did: ran the change (replayed false; answer is what it stored) or found
// an earlier answer (replayed true; nothing was written).
struct Outcome {
  base::uuid::Uuid record_id{};
  bool replayed = false;
  Answer answer{};
};

// The mutation frame inside the caller's transaction: Claim at now, on a fresh claim change and
// Complete. The caller commits in both outcomes and rolls back on an error, which removes the
// claim too. Errors of change come back unchanged.
base::Result<Outcome> Run(const base::Context& ctx, base::pg::Tx& tx, const Policy& policy,
                          const Request& request, base::Time now, const Change& change);

// The whole frame: begins a transaction on pool, Runs with now as the claim time and commits;
// rolls back on every error. A replay commits at once, having written nothing.
base::Result<Outcome> Mutate(const base::Context& ctx, base::pg::Pool& pool, const Policy& policy,
                             const Request& request, base::Time now, const Change& change);

}  // namespace idempotency
