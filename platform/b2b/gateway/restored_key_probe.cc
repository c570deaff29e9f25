/*
 * Decides whether a restored gateway enrolment is usable by exercising its stored keys, not just
 * reading them. ProbeRestoredKeys reads the singleton state row, refuses a foreign or inactive
 * one, unseals the values through the caller's function and hands the two keys to
 * ProbeKeyMaterial, which seals and opens a fixed document with them. The newest outbox envelope
 * then goes to ProbeStoredSignature with the public key derived from the seed. The first failure
 * ends the run, and an empty error means that the checks passed.
 */
#include "platform/b2b/gateway/restored_key_probe.h"

#include <string.h>

#include "base/crypto/ed25519.h"
#include "base/crypto/x25519.h"
#include "base/pg/row.h"
#include "platform/b2b/envelope/b2benvelope.h"

namespace platform::b2b::gateway {
namespace {

constexpr std::string_view kProbeDocument = "restored-b2b-key-probe";
constexpr std::string_view kProbeOrganization = "offline-probe";
const base::Error kEnrollmentMissing = base::Sentinel("restored B2B enrollment is missing");

// explicit_bzero is used because a plain memset just before clear() may be removed as a dead
// store. The wipe has to come before clear(), which sets the size to 0 and would leave nothing to
// overwrite.
void WipeProbe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

std::string AsText(const base::pg::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

base::Error ProbeKeyMaterial(std::string_view encryption_key, std::string_view signing_seed,
                             std::string_view installation_id) {
  // signing_key below is the seed followed by the public key, 32 + 32 = 64 bytes, so a 31-byte
  // seed is refused here before it can shift the public half.
  if (signing_seed.size() != 32) return base::Error("invalid restored B2B signing seed");
  auto encryption_public = base::crypto::X25519PublicFromPrivate(encryption_key);
  if (!encryption_public) {
    return base::Wrap(encryption_public.error(), "invalid restored B2B encryption key");
  }
  auto signing = base::crypto::Ed25519FromSeed(signing_seed);
  if (!signing) return base::Error("invalid restored B2B signing seed");
  // One enrolment plays both ends. The two parties share organization and installation and differ
  // only in key id: the recipient's comes from the encryption key, the sender's from the signing
  // key.
  const b2b::envelope::Party recipient{std::string(kProbeOrganization),
                                       std::string(installation_id),
                                       b2b::envelope::KeyID(*encryption_public)};
  const b2b::envelope::Party sender{std::string(kProbeOrganization), std::string(installation_id),
                                    b2b::envelope::KeyID(signing->public_key)};
  std::string signing_key(signing_seed);
  signing_key.append(reinterpret_cast<const char*>(signing->public_key.data()), 32);
  auto envelope = b2b::envelope::Seal(kProbeDocument, {"rfq", "offline-probe", sender, recipient},
                                      *encryption_public, signing_key);
  // Wiped before the result of Seal is looked at, so that the failure return below also leaves
  // these copies cleared.
  WipeProbe(signing_key);
  explicit_bzero(signing->seed.data(), signing->seed.size());
  if (!envelope) return base::Wrap(envelope.error(), "seal restored B2B key probe");
  auto opened = b2b::envelope::Open(*envelope, signing->public_key, recipient, encryption_key);
  // Opening without an error is not enough: the document must also come back unchanged.
  if (!opened || opened->Document != kProbeDocument) {
    return base::Error("restored B2B keys failed offline envelope probe");
  }
  return {};
}

base::Error ProbeStoredSignature(std::string_view header, std::string_view signature,
                                 std::string_view ciphertext, std::string_view signing_public_key) {
  const b2b::envelope::Envelope envelope{std::string(header), std::string(signature),
                                         std::string(ciphertext)};
  auto parsed = b2b::envelope::ParseHeader(envelope);
  if (!parsed) return base::Wrap(parsed.error(), "invalid restored B2B outbox envelope");
  // An envelope that names another sender key passes, since this key can say nothing about its
  // signature.
  if (parsed->Sender.KeyID != b2b::envelope::KeyID(signing_public_key)) return {};
  // The signature is checked over the header bytes exactly as stored, not over the parsed form.
  // The ciphertext only completes the envelope given to ParseHeader.
  if (!base::crypto::Ed25519Verify(signing_public_key, header, signature)) {
    return base::Error("restored B2B outbox signature does not match signing key");
  }
  return {};
}

base::Error ProbeRestoredKeys(const base::Context& ctx, base::pg::Tx& tx,
                              std::string_view installation_id, const Unsealer& unseal) {
  // to_regclass yields NULL for a table that does not exist, where a SELECT from it would fail and
  // abort the transaction. A missing table is thus reported in the same way as an empty one.
  auto table = tx.QueryRow(ctx, "SELECT to_regclass('public.b2b_gateway_state')::text");
  if (!table) return base::Wrap(table.error(), "inspect restored B2B table");
  if (table->IsNull(0)) return kEnrollmentMissing;
  auto rows = tx.Query(ctx,
                       "SELECT installation_id, encryption_private_key, signing_seed, stage, "
                       "credential FROM b2b_gateway_state WHERE singleton");
  if (!rows) return base::Wrap(rows.error(), "read restored B2B keys");
  if (rows->empty()) return kEnrollmentMissing;
  const base::pg::Row& row = (*rows)[0];
  auto installation = row.Get<std::string>(0);
  auto stored_key = row.Get<base::pg::Bytes>(1);
  auto stored_seed = row.Get<base::pg::Bytes>(2);
  auto stage = row.Get<std::string>(3);
  auto stored_credential = row.Get<std::optional<std::string>>(4);
  // A good read contributes an empty error, so the first real error in column order is the one
  // returned. Past this loop all five results can be dereferenced.
  for (const base::Error& err :
       {installation ? base::Error() : installation.error(),
        stored_key ? base::Error() : stored_key.error(),
        stored_seed ? base::Error() : stored_seed.error(), stage ? base::Error() : stage.error(),
        stored_credential ? base::Error() : stored_credential.error()}) {
    if (err) return base::Wrap(err, "read restored B2B keys");
  }
  if (*installation != installation_id) {
    return base::Error("restored B2B keys belong to another installation");
  }
  // A NULL and an empty credential both count as inactive, even when the stage is ACTIVE. The NULL
  // test must stay ahead of empty(), which dereferences the optional.
  if (*stage != "ACTIVE" || !*stored_credential || (*stored_credential)->empty()) {
    return base::Error("restored B2B enrollment is not active");
  }
  // A non-empty stored value does not prove a non-empty credential, because a sealed empty string
  // still has a prefix, nonce and tag. It is therefore unsealed, and only whether it was empty is
  // kept.
  auto credential = unseal("b2b_gateway_state.credential", **stored_credential);
  if (!credential) return base::Wrap(credential.error(), "read restored B2B keys");
  const bool active = !credential->empty();
  WipeProbe(*credential);
  if (!active) return base::Error("restored B2B enrollment is not active");

  auto seed = unseal("b2b_gateway_state.signing_seed", AsText(*stored_seed));
  if (!seed) return base::Wrap(seed.error(), "read restored B2B keys");
  auto key = unseal("b2b_gateway_state.encryption_private_key", AsText(*stored_key));
  if (!key) {
    // The seed is already in plain form here, so this early return has to wipe it itself.
    WipeProbe(*seed);
    return base::Wrap(key.error(), "read restored B2B keys");
  }
  // The error is held back until both keys have been wiped below, whichever way the probe went.
  base::Error err = ProbeKeyMaterial(*key, *seed, installation_id);
  std::string signing_public;
  if (!err) {
    // ProbeKeyMaterial hands back only an error, so the public key is derived again here, while
    // the seed is still intact.
    auto pair = base::crypto::Ed25519FromSeed(*seed);
    if (pair) {
      signing_public.assign(reinterpret_cast<const char*>(pair->public_key.data()), 32);
      explicit_bzero(pair->seed.data(), pair->seed.size());
    }
  }
  WipeProbe(*seed);
  WipeProbe(*key);
  if (err) return err;

  auto outbox = tx.Query(ctx,
                         "SELECT envelope_header, envelope_signature, ciphertext FROM "
                         "b2b_gateway_outbox ORDER BY created_at DESC LIMIT 1");
  if (!outbox) return base::Wrap(outbox.error(), "read restored B2B outbox");
  // With no stored envelope there is no signature to compare, and the key probe alone decides.
  if (outbox->empty()) return {};
  const base::pg::Row& newest = (*outbox)[0];
  auto header = newest.Get<base::pg::Bytes>(0);
  auto signature = newest.Get<base::pg::Bytes>(1);
  auto ciphertext = newest.Get<base::pg::Bytes>(2);
  if (!header || !signature || !ciphertext) {
    return base::Wrap(!header      ? header.error()
                      : !signature ? signature.error()
                                   : ciphertext.error(),
                      "read restored B2B outbox");
  }
  return ProbeStoredSignature(AsText(*header), AsText(*signature), AsText(*ciphertext),
                              signing_public);
}

}  // namespace platform::b2b::gateway
