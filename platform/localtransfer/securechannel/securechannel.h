// The secure channel of a direct transfer between two installations of one company: Noise
// "Noise_KK_25519_ChaChaPoly_SHA256" between two pinned X25519 keys that the authority vouched
// for, bound to both pins, the direct session and its routes through a JSON prologue, with a key
// confirmation after the handshake and payload records of at most 16 KiB. The channel does no
// input or output: the framed stream carries its messages.
//
// Before every operation the caller's revalidation is asked (bounded to 1 second) whether the
// session is still authorised; the handshake must end within 30 seconds and the channel lives
// at most 10 minutes, never past either pin's expiry. Any failure closes the channel for good
// and wipes its keys; failures are ErrRejected, joined with ErrAuthorization when the
// revalidation refused.
//
// A Channel may be shared between threads: one mutex serialises every operation, held for its
// whole run, the revalidation included.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"
#include "base/timeutil/clock.h"
#include "base/timeutil/rfc3339.h"
#include "base/timeutil/time.h"

namespace platform::localtransfer::securechannel {

inline const base::Error ErrRejected = base::Sentinel("secure channel rejected");
inline const base::Error ErrAuthorization = base::Sentinel("secure channel authorization rejected");

inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kTagBytes = 16;
inline constexpr size_t kMaxMessage = kMaxPayload + 128;
inline constexpr std::chrono::seconds kHandshakeLimit{30};
inline constexpr std::chrono::minutes kLifetime{10};
inline constexpr std::chrono::seconds kRevalidationLimit{1};

using Key32 = std::array<std::uint8_t, 32>;

// One side's pinned identity, from the authority's key of that side.
struct PinnedPeer {
  std::string CompanyID;
  std::string Product;
  std::string DeviceID;
  std::string KeyID;
  int64_t KeyGeneration = 0;
  Key32 PublicKey{};  // X25519
  // Written into the prologue as the authority wrote it, in its own offset.
  base::timeutil::OffsetTime ExpiresAt;
  bool Revoked = false;
};

using Revalidation = std::function<base::Error(const base::Context&)>;

struct ChannelSetup {
  bool IsInitiator = false;
  PinnedPeer InitiatorPin;
  PinnedPeer ResponderPin;
  Key32 Session{};
  std::string InitiatorRoute;
  std::string ResponderRoute;
  Key32 StaticPrivateKey{};  // this side's X25519 private key; the channel keeps its own copy
  securechannel::Revalidation Revalidation;
};

// The compact JSON that both sides feed to Noise as the prologue; ErrRejected for a time that
// RFC 3339 cannot write.
base::Result<std::string> Prologue(const ChannelSetup& setup);

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // The first handshake message (48 bytes); initiator only, once.
  base::Result<std::string> Start(const base::Context& ctx);
  // Drives the handshake on: the next message to send, empty when there is none.
  base::Result<std::string> Receive(const base::Context& ctx, base::encoding::ByteView message);
  // Once ready: the payload (at most 16,384 bytes) sealed, 16 bytes longer.
  base::Result<std::string> Seal(const base::Context& ctx, base::encoding::ByteView payload);
  // Records must be opened in the order they were sealed.
  base::Result<std::string> Open(const base::Context& ctx, base::encoding::ByteView record);
  // Closes the channel and wipes its keys; any time, any number of times.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Channel>> New(const base::Context&, ChannelSetup,
                                                    base::Clock);
  struct State;
  Channel();
  base::Error check(const base::Context& ctx);
  base::Error Reject();
  void CloseLocked();

  std::mutex mu_;
  // Set at construction; the handshake and cipher states it holds are guarded by mu_.
  std::unique_ptr<State> state_;
};

// Validates the setup, builds the handshake, runs the first check and returns a channel ready
// for Start (initiator) or the first Receive (responder). now is the clock of the limits (the
// system clock when unset).
base::Result<std::unique_ptr<Channel>> New(const base::Context& ctx, ChannelSetup setup,
                                           base::Clock now = nullptr);

}  // namespace platform::localtransfer::securechannel
