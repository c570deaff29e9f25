// Idempotent mutations: a creating request that carries an Idempotency-Key is claimed in the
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
//
// Endpoint is plain data, safe for concurrent use.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/tx.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace idempotency {

// The same key was used before with a different request.
inline const base::Error kKeyReused = base::Sentinel("idempotency key reused");
// The same key and request were claimed but never completed; committed claims are always
// completed, so this means a record written by something else than this helper.
inline const base::Error kIncomplete = base::Sentinel("incomplete idempotent request");

// The answer of an idempotent request, stored with its record and replayed from it.
struct Response {
  int status = 0;                // 100..599
  base::json::Value document;    // a JSON object
  base::uuid::Uuid resource_id;  // the resource the request created
};

// What Run did: ran the mutation (replayed false) or found an earlier answer (replayed true;
// nothing was written, and the caller rolls its transaction back).
struct Outcome {
  Response response;
  bool replayed = false;
};

// Lower-case hexadecimal SHA-256 of the request bytes: the request hash of a record.
std::string RequestHash(std::string_view request_bytes);

// One endpoint's records: the method and endpoint that, with the acting user and the key, name
// a record, and the resource type its completed records carry.
struct Endpoint {
  std::string method;         // "POST", say
  std::string endpoint;       // the route's path, without method
  std::string resource_type;  // the kind of resource it creates
};

// The mutation of a claimed request, run inside the same transaction.
using Mutation = std::function<base::Result<Response>(base::pg::Tx& tx)>;

// Claims (actor, endpoint, key) in tx with the hash of request_bytes. A new claim runs mutate and
// completes the record with its response at now; a completed record with the same hash is
// replayed; another hash is kKeyReused, a pending one kIncomplete. Errors of mutate come back
// unchanged; the caller then rolls tx back, which removes the claim too.
base::Result<Outcome> Run(const base::Context& ctx, base::pg::Tx& tx, const Endpoint& endpoint,
                          const base::uuid::Uuid& actor, std::string_view key,
                          std::string_view request_bytes, base::Time now, const Mutation& mutate);

}  // namespace idempotency
