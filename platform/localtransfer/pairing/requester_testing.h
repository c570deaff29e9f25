// The requester's side of one LAN pairing exchange, as tests play it (in practice the phone): the
// request signed with the requester's own key, its frame on the wire, and the checks a requester
// makes of the signed answer before it believes who answered.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/ed25519.h"
#include "base/encoding/byte_view.h"
#include "platform/localtransfer/pairing/responder.h"

namespace platform::localtransfer::pairing {

// Signs m as the requester whose Ed25519 private seed is seed.
inline void SignRequest(SignedMessage& m, base::encoding::ByteView seed) {
  auto signature = base::crypto::Ed25519Sign(seed, SigningBytes("request", m));
  m.Signature = signature ? std::string(signature->begin(), signature->end()) : std::string();
}

// json as one frame: its length in 4 bytes, big-endian, then the bytes.
inline std::string PairingFrame(std::string_view json) {
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((json.size() >> (8 * (3 - i))) & 0xff);
  frame += json;
  return frame;
}

// The answer to request as a requester accepts it: strict canonical JSON, the request's
// transcript unchanged (so the same offer, nonce, phase and both identities), a display name,
// and a signature of the role "response" by the responder's registered signing key.
inline base::Result<SignedMessage> CheckResponse(std::string_view json,
                                                 const SignedMessage& request,
                                                 base::encoding::ByteView responder_public_key) {
  base::Result<SignedMessage> response = DecodeMessage(json);
  if (!response) return response;
  SignedMessage sent = request, got = *response;
  sent.DisplayName = got.DisplayName = "";
  if (EncodeUnsigned(sent) != EncodeUnsigned(got) || response->DisplayName.empty() ||
      !base::crypto::Ed25519Verify(responder_public_key, SigningBytes("response", *response),
                                   response->Signature)) {
    return base::Fail(ErrRejected);
  }
  return response;
}

}  // namespace platform::localtransfer::pairing
