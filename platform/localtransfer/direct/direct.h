// Direct transfer: one signed document from this installation to a sibling installation of the
// same company over one TCP connection on the local network, under a direct session that the
// product-exchange authority grants for exactly this sender, recipient, actor, scope and payload
// type. The initiator writes the 40-byte preamble ("TVDIR001" and the raw admission id), then
// the secure channel and the stream take over; the receiver verifies the signed document and
// matches it against the session before the caller's commit stores it.
//
// Failures are opaque: ErrRejected, ErrUnconfirmed, ErrIsolation of this package, alone or
// joined with the single errors of the services below. A Client holds no mutable state during
// calls and is safe for concurrent use once RequireIsolatedIO (if any) has been called.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/timeutil/clock.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/direct/connection.h"
#include "platform/localtransfer/stream/stream.h"
#include "platform/localtransfer/verification/verification.h"

namespace platform::localtransfer::direct {

inline const base::Error ErrRejected = base::Sentinel("direct product transport rejected");
inline const base::Error ErrUnconfirmed =
    base::Sentinel("direct product transfer result is unknown");
inline const base::Error ErrIsolation = base::Sentinel("required direct I/O isolation failed");

inline constexpr std::string_view kPreambleMagic = "TVDIR001";
inline constexpr size_t kPreambleBytes = 40;
inline constexpr size_t kMaxPayload = 16 << 20;
inline constexpr std::chrono::seconds kSendLimit{120};
inline constexpr std::chrono::seconds kConnectLimit{1};
inline constexpr std::chrono::seconds kPreambleLimit{5};
inline constexpr std::int64_t kIsolatedMaxBytes = 33'554'432;

// Opens a TCP connection to "a.b.c.d:port" and gives its socket.
using Dialer = std::function<base::Result<int>(const base::Context&, const std::string&)>;

// Whether a received transfer was accepted before, and when.
struct Accepted {
  base::Time at;
  bool found = false;
};
using Lookup = std::function<base::Result<Accepted>(const base::Context&, const stream::Received&)>;

struct Sent {
  stream::Delivered acknowledgement;
  std::string endpoint;
};

class Client {
 public:
  // ErrRejected for a missing authority client, an incomplete own identity or an all-zero key.
  static base::Result<Client> New(std::shared_ptr<const authority::Client> authority,
                                  verification::Identity self,
                                  std::array<std::uint8_t, 32> private_key);

  // Every later Send relays its socket through the confined helper. ErrIsolation unless both
  // paths are absolute; they are recorded either way, so such a client never sends unconfined.
  base::Error RequireIsolatedIO(std::string helper, std::string state);

  // A copy that meets only peers whose key equals one of pins. ErrRejected for an empty list or
  // any pin that is not a valid key of another installation of this company.
  base::Result<Client> WithPeerPins(const std::vector<authority::Key>& pins) const;

  // For tests and the listener's own network: how Send opens its connections.
  void SetDialer(Dialer dial) { dial_ = std::move(dial); }
  // The clock of verification and isolation limits; the system clock by default.
  void SetClock(base::Clock now) { now_ = std::move(now); }

  base::Result<Sent> Send(const base::Context& ctx, const std::string& cached_endpoint,
                          const authority::DirectRequest& input, const stream::Transfer& value,
                          const stream::ReceiptCheck& verify) const;

  // Serves one accepted connection as the responder; conn is closed on return.
  base::Result<stream::Delivered> ReceiveStored(const base::Context& ctx,
                                                std::unique_ptr<Connection> conn,
                                                const Lookup& lookup,
                                                const stream::Commit& commit) const;

  bool acceptsPeer(const authority::Key& key) const;

 private:
  struct Isolated {
    std::string helper;
    std::string state;
  };
  Client() = default;
  base::Result<std::unique_ptr<securechannel::Channel>> channel(
      const base::Context& ctx, const authority::DirectSession& session, bool initiator) const;
  base::Result<stream::Delivered> send(const base::Context& ctx, const std::string& endpoint,
                                       const authority::DirectSession& session,
                                       const stream::Transfer& value,
                                       const stream::ReceiptCheck& verify) const;
  base::Time Now() const;

  std::shared_ptr<const authority::Client> authority_;
  verification::Identity self_;
  std::array<std::uint8_t, 32> private_{};
  Dialer dial_;
  std::optional<Isolated> isolated_;
  std::optional<std::vector<authority::Key>> peer_pins_;
  base::Clock now_;
};

// The pinned peer of an authority key.
securechannel::PinnedPeer pin(const authority::Key& key);

// True when a failed attempt may be repeated with a fresh endpoint and session.
bool retryable(const base::Error& err);

}  // namespace platform::localtransfer::direct
