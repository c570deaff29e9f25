// The responder side of LAN pairing: one signed request and one signed response per connection,
// framed as a 4-byte big-endian length and 1 to 4096 bytes of canonical JSON. "inspect" tells
// the requester who answers; "confirm" stores the peer through the caller's commit before the
// answer goes out. Both keys are looked up at the authority, twice, before anything is stored.
//
// A Responder lives until Close and is useful until its offer expires; it admits at most 4
// exchanges at once and 128 in all, and accepts every nonce once. Exchange is safe to call
// concurrently; Offer and Record take no lock.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/context/context.h"
#include "platform/localtransfer/pairing/offer.h"
#include "platform/localtransfer/stream/stream.h"

namespace platform::localtransfer::pairing {

inline constexpr size_t kMaxFrame = 4096;
inline constexpr int kMaxConcurrent = 4;
inline constexpr int kMaxExchanges = 128;
inline constexpr std::chrono::seconds kExchangeLimit{5};
inline constexpr std::chrono::seconds kMaxRequestValidity{30};

struct Peer {
  authority::Key Key;
  std::string DisplayName;
};

struct PairRecord {
  std::string Version;
  std::string AuthorityOrigin;
  Identity Self;
  pairing::Peer Peer;
  base::Time PairedAt;
};

// One member of the exchange's wire form; see responder.cc for the byte layout.
struct Transcript {
  std::string Version;
  std::string Origin;
  std::string CompanyID;
  std::string OfferID;
  std::string Nonce;
  std::string Phase;
  std::int64_t ExpiresAt = 0;
  Identity Requester;
  Identity Responder;
};

struct SignedMessage {
  pairing::Transcript Transcript;
  std::string DisplayName;
  std::string Signature;  // 64 bytes
};

// The canonical JSON of a request or response (with its signature) and of its unsigned part.
std::string EncodeMessage(const SignedMessage& message);
std::string EncodeUnsigned(const SignedMessage& message);
// The bytes a role ("request" or "response") signs.
std::string SigningBytes(std::string_view role, const SignedMessage& message);
// Strict: the bytes must be exactly EncodeMessage of what they decode to.
base::Result<SignedMessage> DecodeMessage(std::string_view json);

using PairCommit = std::function<base::Error(const base::Context&, const Peer&)>;

class Responder {
 public:
  // A fresh offer for config (product "varnestra"), valid five minutes from now.
  static base::Result<std::unique_ptr<Responder>> New(const Config& config,
                                                      base::Clock now = nullptr);
  ~Responder();

  pairing::Offer Offer() const { return offer_; }
  // Serves one connection; closes it on return. Nothing when the response was written.
  base::Error Exchange(const base::Context& ctx, std::unique_ptr<stream::Connection> conn,
                       const PairCommit& commit);
  PairRecord Record(const Peer& peer) const;
  void Close();

 private:
  Responder() = default;
  base::Time Now() const;

  // Constant after construction, but for config_'s signing key, which Close wipes with mu_ held.
  Config config_;
  pairing::Offer offer_;
  base::Clock now_;
  // Guarded by mu_, but for slots_, which counts the exchanges under way without it.
  std::mutex mu_;
  bool closed_ = false;
  std::set<std::string> used_;
  std::atomic<int> slots_{0};
  int calls_ = 0;
  std::set<stream::Connection*> conns_;
};

// The current peer of a stored record, checked again at the authority.
base::Result<Peer> ValidateRecord(const base::Context& ctx, const Config& config,
                                  const PairRecord& record, base::Time now);

}  // namespace platform::localtransfer::pairing
