// The LAN pairing offer: what this installation publishes (as seven mDNS TXT strings) while an
// administrator keeps a pairing window open, so that a sibling installation on the local network
// can find it and know which registered key will answer. This installation is always the
// responder and always the product "varnestra". Every refusal is ErrRejected.
//
// All functions are pure apart from the random offer id; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/errors.h"
#include "base/timeutil/clock.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/verification/verification.h"

namespace platform::localtransfer::pairing {

inline const base::Error ErrRejected = base::Sentinel("pairing rejected");

inline constexpr std::string_view kVersion = "tarnvik-pair/v1";
inline constexpr std::chrono::minutes kOfferLifetime{5};
inline constexpr std::chrono::seconds kMaxTXTExpiry{301};
inline constexpr size_t kMaxTXTString = 255;
inline constexpr size_t kMaxDisplayName = 128;

using verification::Identity;

// The authority's key directory: the one operation pairing needs of the authority client.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual base::Result<authority::Key> Lookup(const base::Context& ctx,
                                              std::string_view key_id) const = 0;
};

struct Config {
  std::shared_ptr<const Directory> Authority;
  // Exactly "https://" and a lower-case host without port.
  std::string Origin;
  Identity Self;
  // The Ed25519 seed followed by its public key.
  std::array<std::uint8_t, 64> SigningPrivateKey{};
  std::string DisplayName;
};

struct Offer {
  std::string Version;
  std::string ID;
  base::Time ExpiresAt;
  verification::Identity Identity;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// 1 to 128 bytes of valid UTF-8, no leading or trailing white space, no control characters.
bool validDisplay(std::string_view name);
// The configuration is complete and consistent for product.
bool validConfig(const Config& config, std::string_view product);

// The seven TXT strings "key=value" of an offer that is still valid at now.
base::Result<std::vector<std::string>> TXT(const Offer& offer, base::Time now);
// The offer that TXT fields (key to value) announce, judged at now.
base::Result<Offer> ParseOfferTXT(const std::map<std::string, std::string>& fields, base::Time now);

// A fresh offer of this installation, valid for five minutes from now.
base::Result<Offer> NewOffer(const Config& config, base::Time now);

}  // namespace platform::localtransfer::pairing
