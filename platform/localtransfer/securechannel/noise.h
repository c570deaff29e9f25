// Private to the secure channel: the Noise protocol framework (revision 34) objects that the
// channel needs, for the one protocol it speaks, Noise_KK_25519_ChaChaPoly_SHA256. Written from
// the published framework; the tests hold them to its public test vectors byte for byte.
//
// Not safe for concurrent use; the channel serialises its calls. Key material is wiped when an
// object is destroyed or its keys are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace platform::localtransfer::securechannel::noise {

inline constexpr std::string_view kProtocolName = "Noise_KK_25519_ChaChaPoly_SHA256";

using Bytes32 = std::array<std::uint8_t, 32>;

inline const base::Error kNoiseFailed = base::Sentinel("noise: handshake or cipher failed");

// A key and its nonce counter.
class CipherState {
 public:
  CipherState() = default;
  CipherState(const CipherState&) = delete;
  CipherState& operator=(const CipherState&) = delete;
  CipherState(CipherState&& other) noexcept;
  CipherState& operator=(CipherState&& other) noexcept;
  ~CipherState() { Clear(); }

  void InitializeKey(const Bytes32& key);
  bool HasKey() const { return has_key_; }
  // The plaintext itself while no key is set. A failed decryption leaves the counter as it was.
  base::Result<std::string> EncryptWithAd(base::encoding::ByteView ad,
                                          base::encoding::ByteView plaintext);
  base::Result<std::string> DecryptWithAd(base::encoding::ByteView ad,
                                          base::encoding::ByteView ciphertext);
  void Clear() noexcept;

 private:
  Bytes32 k_{};
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  SymmetricState();
  ~SymmetricState();
  void MixKey(base::encoding::ByteView ikm);
  void MixHash(base::encoding::ByteView data);
  base::Result<std::string> EncryptAndHash(base::encoding::ByteView plaintext);
  base::Result<std::string> DecryptAndHash(base::encoding::ByteView ciphertext);
  // The initiator-to-responder cipher first.
  std::pair<CipherState, CipherState> Split();
  const Bytes32& h() const { return h_; }

 private:
  Bytes32 ck_{};
  Bytes32 h_{};
  CipherState cipher_;
};

struct KeyPair {
  Bytes32 private_key{};
  Bytes32 public_key{};
};

// The KK handshake: both static keys are known to both sides before the first message.
class HandshakeState {
 public:
  // ephemeral is for test vectors only; the channel leaves it empty and a fresh key is drawn
  // from the system's random source.
  HandshakeState(bool initiator, base::encoding::ByteView prologue, const KeyPair& s,
                 const Bytes32& rs, std::optional<KeyPair> ephemeral = std::nullopt);
  HandshakeState(const HandshakeState&) = delete;
  HandshakeState& operator=(const HandshakeState&) = delete;
  ~HandshakeState();

  // The next handshake message with payload, in turn; kNoiseFailed out of turn or on a failed
  // key agreement.
  base::Result<std::string> WriteMessage(base::encoding::ByteView payload);
  // The payload of the next message from the peer.
  base::Result<std::string> ReadMessage(base::encoding::ByteView message);
  bool Complete() const { return step_ == 2; }
  // Once complete: the two transport ciphers, initiator-to-responder first.
  std::pair<CipherState, CipherState> Split() { return symmetric_.Split(); }
  const Bytes32& HandshakeHash() const { return symmetric_.h(); }

 private:
  base::Error DH(const Bytes32& private_key, const Bytes32& public_key);

  bool initiator_;
  int step_ = 0;  // messages processed so far
  SymmetricState symmetric_;
  KeyPair s_;
  KeyPair e_;
  std::optional<KeyPair> fixed_e_;
  Bytes32 rs_{};
  Bytes32 re_{};
};

}  // namespace platform::localtransfer::securechannel::noise
