// The offline check that a restored B2B enrolment belongs to the restored installation, is
// active, holds usable private keys, and signed the newest envelope in its outbox. It runs
// inside the transfer target check's read-only snapshot and contacts no gateway.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/tx.h"

namespace platform::b2b::gateway {

// The stored form of a b2b_gateway_state column to its plain value: the one seal/unseal package
// under the "b2b-gateway" machine secret opens the private keys and the credential.
using Unsealer =
    std::function<base::Result<std::string>(std::string_view column, std::string_view stored)>;

base::Error ProbeRestoredKeys(const base::Context& ctx, base::pg::Tx& tx,
                              std::string_view installation_id, const Unsealer& unseal);

// Seals the probe document to the installation's own keys and opens it again.
base::Error ProbeKeyMaterial(std::string_view encryption_key, std::string_view signing_seed,
                             std::string_view installation_id);

// A stored envelope whose sender key id names the restored key must carry its signature.
base::Error ProbeStoredSignature(std::string_view header, std::string_view signature,
                                 std::string_view ciphertext, std::string_view signing_public_key);

}  // namespace platform::b2b::gateway
