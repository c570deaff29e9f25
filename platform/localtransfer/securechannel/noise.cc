/*
 * Runs a two-message Noise handshake between two parties that already know each other's static
 * public keys (the KK pattern). Each message mixes its Diffie-Hellman results into the chaining
 * key and everything sent into a running hash, which is the associated data of the sealed payload,
 * so both sides must process the same bytes in the same order. Split then turns the chaining key
 * into two transport ciphers. A failed message leaves earlier mixing in place, so a handshake that
 * has failed must be dropped and started anew.
 */
#include "platform/localtransfer/securechannel/noise.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/crypto/aead.h"
#include "base/crypto/hmac.h"
#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"

namespace platform::localtransfer::securechannel::noise {
namespace {

// ChaChaPoly's nonce: 32 zero bits, then the counter in little-endian order.
std::array<std::uint8_t, 12> Nonce(std::uint64_t n) {
  std::array<std::uint8_t, 12> nonce{};
  // The counter starts at byte 4, lowest byte first: for n = 258, or 0x0102, nonce[4] is 2 and
  // nonce[5] is 1.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return nonce;
}

// The framework's HKDF with two outputs: HMAC-SHA-256 extract with the chaining key
// as salt, then expand without info, which is RFC 5869's HKDF.
std::pair<Bytes32, Bytes32> Hkdf2(const Bytes32& ck, base::encoding::ByteView ikm) {
  const std::array<std::uint8_t, 32> temp = base::crypto::HmacSha256(ck, ikm);
  const std::uint8_t one[1] = {0x01};
  const Bytes32 out1 = base::crypto::HmacSha256(temp, base::encoding::ByteView(one, 1));
  // The second expand block is the HMAC over the first output followed by the byte 0x02, 33 bytes
  // in all.
  std::array<std::uint8_t, 33> second{};
  std::copy(out1.begin(), out1.end(), second.begin());
  second[32] = 0x02;
  const Bytes32 out2 = base::crypto::HmacSha256(temp, second);
  std::array<std::uint8_t, 32> wipe_temp = temp;
  base::crypto::Wipe(wipe_temp);
  base::crypto::Wipe(second);
  return {out1, out2};
}

}  // namespace

// The key and its counter move together and the source is cleared. Two objects holding the same
// key and counter would encrypt different messages under one nonce.
CipherState::CipherState(CipherState&& other) noexcept
    : k_(other.k_), has_key_(other.has_key_), n_(other.n_) {
  other.Clear();
}

CipherState& CipherState::operator=(CipherState&& other) noexcept {
  // Without this test a self-move would wipe the key before copying it.
  if (this != &other) {
    Clear();
    k_ = other.k_;
    has_key_ = other.has_key_;
    n_ = other.n_;
    other.Clear();
  }
  return *this;
}

// Restarting the counter at zero is sound only for a key that has not been used before; MixKey and
// Split derive a new one each time.
void CipherState::InitializeKey(const Bytes32& key) {
  k_ = key;
  has_key_ = true;
  n_ = 0;
}

void CipherState::Clear() noexcept {
  base::crypto::Wipe(k_);
  has_key_ = false;
  n_ = 0;
}

base::Result<std::string> CipherState::EncryptWithAd(base::encoding::ByteView ad,
                                                     base::encoding::ByteView plaintext) {
  // Without a key the input passes through unchanged, as the Noise framework defines it. Handshake
  // payloads are not affected, because two DH results are mixed in before each is sealed or
  // opened.
  if (!has_key_) return std::string(plaintext.chars());
  // The largest counter is reserved; running into it means the key is spent.
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return base::Fail(kNoiseFailed);
  base::Result<std::string> out = base::crypto::ChaCha20Poly1305Seal(k_, Nonce(n_), plaintext, ad);
  if (!out) return base::Fail(kNoiseFailed);
  ++n_;
  return out;
}

base::Result<std::string> CipherState::DecryptWithAd(base::encoding::ByteView ad,
                                                     base::encoding::ByteView ciphertext) {
  if (!has_key_) return std::string(ciphertext.chars());
  if (n_ == std::numeric_limits<std::uint64_t>::max()) return base::Fail(kNoiseFailed);
  base::Result<std::string> out = base::crypto::ChaCha20Poly1305Open(k_, Nonce(n_), ciphertext, ad);
  // A failed open returns before the counter advances, so a forged or damaged ciphertext does not
  // put the receiver out of step with the sender.
  if (!out) return base::Fail(kNoiseFailed);
  ++n_;
  return out;
}

SymmetricState::SymmetricState() {
  // The name is exactly HASHLEN bytes, so it is used as it is rather than hashed.
  static_assert(kProtocolName.size() == 32);
  std::memcpy(h_.data(), kProtocolName.data(), 32);
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  base::crypto::Wipe(ck_);
  base::crypto::Wipe(h_);
}

// Replaces both the chaining key and the cipher key, so later keys depend on all DH results mixed
// so far, and the message counter starts again at zero.
void SymmetricState::MixKey(base::encoding::ByteView ikm) {
  auto [ck, k] = Hkdf2(ck_, ikm);
  ck_ = ck;
  cipher_.InitializeKey(k);
  base::crypto::Wipe(ck);
  base::crypto::Wipe(k);
}

void SymmetricState::MixHash(base::encoding::ByteView data) {
  base::crypto::Sha256Hasher hasher;
  hasher.Update(h_);
  hasher.Update(data);
  h_ = hasher.Finish();
}

base::Result<std::string> SymmetricState::EncryptAndHash(base::encoding::ByteView plaintext) {
  // The hash as it stands before this ciphertext is the associated data; the ciphertext is mixed
  // in only afterwards, and only on success.
  base::Result<std::string> c = cipher_.EncryptWithAd(h_, plaintext);
  if (c) MixHash(*c);
  return c;
}

base::Result<std::string> SymmetricState::DecryptAndHash(base::encoding::ByteView ciphertext) {
  base::Result<std::string> p = cipher_.DecryptWithAd(h_, ciphertext);
  // The ciphertext is hashed here, not the plaintext, so that the hash matches the one the sender
  // computed in EncryptAndHash.
  if (p) MixHash(ciphertext);
  return p;
}

std::pair<CipherState, CipherState> SymmetricState::Split() {
  // The inputs are the same on both sides, so both get the same pair in the same order and must
  // assign opposite directions to the two halves.
  auto [k1, k2] = Hkdf2(ck_, base::encoding::ByteView());
  std::pair<CipherState, CipherState> out;
  out.first.InitializeKey(k1);
  out.second.InitializeKey(k2);
  base::crypto::Wipe(k1);
  base::crypto::Wipe(k2);
  return out;
}

HandshakeState::HandshakeState(bool initiator, base::encoding::ByteView prologue, const KeyPair& s,
                               const Bytes32& rs, std::optional<KeyPair> ephemeral)
    : initiator_(initiator), s_(s), fixed_e_(std::move(ephemeral)), rs_(rs) {
  // Parties with different prologues get different hashes from here on, and the first payload
  // fails to open.
  symmetric_.MixHash(prologue);
  // Pre-messages: -> s, <- s; the initiator's static key is hashed first on both sides.
  symmetric_.MixHash(initiator_ ? s_.public_key : rs_);
  symmetric_.MixHash(initiator_ ? rs_ : s_.public_key);
}

HandshakeState::~HandshakeState() {
  base::crypto::Wipe(s_.private_key);
  base::crypto::Wipe(e_.private_key);
  if (fixed_e_) base::crypto::Wipe(fixed_e_->private_key);
}

// Returns an empty error on success. The shared secret goes straight into the chaining key and is
// then wiped.
base::Error HandshakeState::DH(const Bytes32& private_key, const Bytes32& public_key) {
  base::Result<base::crypto::X25519SharedSecret> shared =
      base::crypto::X25519(private_key, public_key);
  if (!shared) return kNoiseFailed;
  symmetric_.MixKey(*shared);
  base::crypto::Wipe(*shared);
  return {};
}

base::Result<std::string> HandshakeState::WriteMessage(base::encoding::ByteView payload) {
  // The initiator writes message 1 (e, es, ss), the responder message 2 (e, ee, se).
  const bool my_turn = initiator_ ? step_ == 0 : step_ == 1;
  if (!my_turn) return base::Fail(kNoiseFailed);
  // A given ephemeral key makes the message reproducible. It must not be used for more than one
  // handshake, since fresh keys depend on it.
  if (fixed_e_) {
    e_ = *fixed_e_;
  } else {
    const base::crypto::X25519KeyPair fresh = base::crypto::X25519Generate();
    e_.private_key = fresh.private_key;
    e_.public_key = fresh.public_key;
  }
  std::string out(e_.public_key.begin(), e_.public_key.end());
  symmetric_.MixHash(e_.public_key);
  base::Error err;
  // The first letter of a token is the initiator's key and the second the responder's, so "se" on
  // the responder's side uses its own ephemeral key with the initiator's static key. ReadMessage
  // must mix the same results in the same order.
  if (initiator_) {
    err = DH(e_.private_key, rs_);            // es
    if (!err) err = DH(s_.private_key, rs_);  // ss
  } else {
    err = DH(e_.private_key, re_);            // ee
    if (!err) err = DH(e_.private_key, rs_);  // se
  }
  if (err) return base::Fail(err);
  base::Result<std::string> sealed = symmetric_.EncryptAndHash(payload);
  if (!sealed) return base::Fail(sealed.error());
  out += *sealed;
  ++step_;
  return out;
}

base::Result<std::string> HandshakeState::ReadMessage(base::encoding::ByteView message) {
  const bool their_turn = initiator_ ? step_ == 1 : step_ == 0;
  // The first 32 bytes are the peer's ephemeral public key. A message of exactly that length
  // passes here but fails at the open below, because it has no authentication tag.
  if (!their_turn || message.size() < 32) return base::Fail(kNoiseFailed);
  std::copy(message.begin(), message.begin() + 32, re_.begin());
  // The ephemeral key travels in the clear, but since it is hashed, a changed one makes the
  // payload fail to open.
  symmetric_.MixHash(re_);
  base::Error err;
  if (initiator_) {
    err = DH(e_.private_key, re_);            // ee
    if (!err) err = DH(s_.private_key, re_);  // se
  } else {
    err = DH(s_.private_key, re_);            // es
    if (!err) err = DH(s_.private_key, rs_);  // ss
  }
  if (err) return base::Fail(err);
  base::Result<std::string> payload =
      symmetric_.DecryptAndHash(base::encoding::ByteView(message.data() + 32, message.size() - 32));
  if (!payload) return base::Fail(payload.error());
  ++step_;
  return payload;
}

}  // namespace platform::localtransfer::securechannel::noise
