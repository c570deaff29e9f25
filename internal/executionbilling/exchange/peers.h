// Paired sibling installations: one peer file per installation that completed a LAN pairing,
// paired-tuvo/{installation id}.json in the device folder, holding the pair record as compact
// JSON. The folder is the list; nothing is cached, and every use validates the record at the
// authority again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/json/value.h"
#include "internal/executionbilling/exchange/device.h"
#include "platform/localtransfer/pairing/offer.h"
#include "platform/localtransfer/pairing/responder.h"

namespace executionbilling::exchange {

inline constexpr std::string_view kPairedFolder = "paired-tuvo";
// The temporary name of a peer file being written; the list skips it.
inline constexpr std::string_view kPairTempPrefix = ".pair-";
inline constexpr size_t kMaxPeerFileBytes = 16384;

// One entry of the peer list.
struct PairedTuvo {
  std::string installation_id;
  std::string display_name;
  std::string status;  // "PAIRED" or "REPAIR_REQUIRED"
};
base::json::Value ToJson(const PairedTuvo& p);

// The pairing configuration of the own registered key with the device's signing key, and the
// loaded keys; both secrets are wiped when it is destroyed.
struct pairingSetup {
  exchangeDeviceKeys keys;
  platform::localtransfer::pairing::Config config;
  pairingSetup() = default;
  pairingSetup(pairingSetup&& other) noexcept;
  pairingSetup(const pairingSetup&) = delete;
  ~pairingSetup();
};

// The identity as pair records and offers write it: members CompanyID, Product, InstallationID,
// KeyID and KeyGeneration.
base::json::Value IdentityJson(const platform::localtransfer::verification::Identity& id);
// The pair record in its fixed member order, compact.
std::string EncodePairRecord(const platform::localtransfer::pairing::PairRecord& r);
// Exactly one record, no member the format does not define; ledger::ErrInvalid otherwise.
base::Result<platform::localtransfer::pairing::PairRecord> DecodePairRecord(std::string_view text);

// The record of one peer file: a private regular file (its errors unchanged) of at most 16384
// bytes holding one strict record (ledger::ErrInvalid otherwise).
base::Result<platform::localtransfer::pairing::PairRecord> readTuvoPair(const std::string& path);

// The authority client as the key directory of pairing.
class AuthorityDirectory : public platform::localtransfer::pairing::Directory {
 public:
  explicit AuthorityDirectory(std::shared_ptr<platform::localtransfer::authority::Client> client)
      : client_(std::move(client)) {}
  base::Result<platform::localtransfer::authority::Key> Lookup(
      const base::Context& ctx, std::string_view key_id) const override {
    return client_->Lookup(ctx, key_id);
  }

 private:
  std::shared_ptr<platform::localtransfer::authority::Client> client_;
};

}  // namespace executionbilling::exchange
