/*
 * Replays known handshakes and then provokes refusals on live ones. The helpers decode hex fields
 * of a JSON vector into raw bytes and key pairs, which set up one HandshakeState per side.
 * Messages 0 and 1 pass through those objects and later ones through the ciphers from Split(),
 * whose nonce counters advance with each message, so a vector has to be replayed in its own order.
 * The second test uses random keys and checks turn order, a changed byte and a differing prologue.
 */
#include "platform/localtransfer/securechannel/noise.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/crypto/x25519.h"
#include "base/encoding/hex.h"
#include "base/json/reader.h"
#include "tests/suites/shared_testdata.h"

namespace platform::localtransfer::securechannel::noise {
namespace {

// An absent field, a value that is not a string and bad hex all come back as "", so a broken key
// field shows up as a size failure in NoiseKey.
std::string NoiseHex(const base::json::Value& v, std::string_view key) {
  const base::json::Value* m = v.Find(key);
  if (m == nullptr || !m->is_string()) return "";
  auto bytes = base::encoding::HexDecode(m->string_value());
  return bytes ? std::string(bytes->begin(), bytes->end()) : "";
}

// A wrong length is recorded as a test failure but does not stop the test: short input leaves the
// tail zero, and long input is cut at 32 bytes.
Bytes32 NoiseKey(const std::string& bytes) {
  Bytes32 k{};
  EXPECT_EQ(bytes.size(), 32u);
  std::copy_n(bytes.begin(), std::min<size_t>(32, bytes.size()), k.begin());
  return k;
}

KeyPair NoisePair(const base::json::Value& v, std::string_view key) {
  KeyPair p;
  p.private_key = NoiseKey(NoiseHex(v, key));
  p.public_key = *base::crypto::X25519PublicFromPrivate(p.private_key);
  return p;
}

std::string HexOf(base::encoding::ByteView b) { return base::encoding::HexEncode(b); }

// The public cacophony vectors: every handshake of our protocol name, messages, handshake hash
// and transport messages byte for byte, each side reading what the other wrote.
TEST(Noise, CacophonyVectors) {
  const std::filesystem::path file = vtest::SharedTestdata("noise/cacophony.txt");
  if (auto missing = vtest::MissingSharedTestdata(file, "the cacophony Noise test vectors")) {
    GTEST_SKIP() << *missing;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << "missing " << file;
  std::stringstream text;
  text << in.rdbuf();
  base::json::ReadOptions options;
  // 64 << 20 is 67,108,864 bytes, the reader's size limit for this document.
  options.max_bytes = 64 << 20;
  base::Result<base::json::Value> doc = base::json::Parse(text.str(), options);
  ASSERT_TRUE(doc) << doc.error().Message();
  int ran = 0;
  for (const base::json::Value& v : doc->Find("vectors")->elements()) {
    const base::json::Value* name = v.Find("protocol_name");
    if (name == nullptr || name->string_value() != kProtocolName) continue;
    ++ran;
    SCOPED_TRACE(ran);
    const KeyPair is = NoisePair(v, "init_static"), ie = NoisePair(v, "init_ephemeral");
    const KeyPair rs = NoisePair(v, "resp_static"), re = NoisePair(v, "resp_ephemeral");
    // Each side's view of the other's static key must equal the public key that NoisePair derived
    // from the other's private key.
    EXPECT_EQ(HexOf(NoiseKey(NoiseHex(v, "init_remote_static"))), HexOf(rs.public_key));
    EXPECT_EQ(HexOf(NoiseKey(NoiseHex(v, "resp_remote_static"))), HexOf(is.public_key));
    // The fixed ephemerals make the output repeatable; with fresh ones the ciphertexts could not
    // match the file.
    HandshakeState initiator(true, NoiseHex(v, "init_prologue"), is, rs.public_key, ie);
    HandshakeState responder(false, NoiseHex(v, "resp_prologue"), rs, is.public_key, re);

    const auto& messages = v.Find("messages")->elements();
    ASSERT_GE(messages.size(), 2u);
    // Filled once, at message 2, and kept across iterations so that the nonce counters carry on
    // from one transport message to the next.
    std::optional<std::pair<CipherState, CipherState>> ic, rc;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string payload = NoiseHex(messages[i], "payload");
      const std::string want = NoiseHex(messages[i], "ciphertext");
      const bool from_initiator = i % 2 == 0;
      base::Result<std::string> wire, read;
      if (i < 2) {
        HandshakeState& writer = from_initiator ? initiator : responder;
        HandshakeState& reader = from_initiator ? responder : initiator;
        wire = writer.WriteMessage(payload);
        ASSERT_TRUE(wire);
        read = reader.ReadMessage(*wire);
      } else {
        if (!ic) {
          ASSERT_TRUE(initiator.Complete() && responder.Complete());
          EXPECT_EQ(HexOf(initiator.HandshakeHash()), HexOf(NoiseHex(v, "handshake_hash")));
          EXPECT_EQ(HexOf(responder.HandshakeHash()), HexOf(NoiseHex(v, "handshake_hash")));
          ic = initiator.Split();
          rc = responder.Split();
        }
        // Split() puts the initiator-to-responder cipher first on both sides, so the initiator's
        // first pairs with the responder's first, and second with second.
        CipherState& send = from_initiator ? ic->first : rc->second;
        CipherState& receive = from_initiator ? rc->first : ic->second;
        wire = send.EncryptWithAd(base::encoding::ByteView(), payload);
        ASSERT_TRUE(wire);
        read = receive.DecryptWithAd(base::encoding::ByteView(), *wire);
      }
      EXPECT_EQ(HexOf(*wire), HexOf(want));
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, payload);
    }
  }
  // Without this count the test would pass even if no vector matched the name.
  EXPECT_EQ(ran, 1) << "the vector file holds one handshake of " << kProtocolName;
}

TEST(Noise, MessagesOutOfTurnOrChangedAreRefused) {
  auto i_static = base::crypto::X25519Generate();
  auto r_static = base::crypto::X25519Generate();
  KeyPair is{i_static.private_key, i_static.public_key},
      rs{r_static.private_key, r_static.public_key};
  HandshakeState initiator(true, "p", is, rs.public_key);
  HandshakeState responder(false, "p", rs, is.public_key);
  // 48 bytes is the right length for a first message, so the turn is what is wrong. The refusal
  // leaves the initiator usable: its WriteMessage below succeeds.
  EXPECT_FALSE(initiator.ReadMessage(std::string(48, 'x')));  // not its turn
  EXPECT_FALSE(responder.WriteMessage(""));
  base::Result<std::string> m1 = initiator.WriteMessage("");
  ASSERT_TRUE(m1);
  // 32 bytes of ephemeral public key plus the 16-byte tag of an empty payload.
  EXPECT_EQ(m1->size(), 48u);
  std::string changed = *m1;
  // Byte 40 lies in the tag (bytes 32 to 47), so the ephemeral key still arrives intact and
  // authentication is what fails.
  changed[40] ^= 1;
  // A separate responder takes the bad message, which keeps the first one fresh for the real
  // handshake below.
  HandshakeState other(false, "p", rs, is.public_key);
  EXPECT_FALSE(other.ReadMessage(changed));
  HandshakeState other_prologue(false, "q", rs, is.public_key);
  EXPECT_FALSE(other_prologue.ReadMessage(*m1));
  ASSERT_TRUE(responder.ReadMessage(*m1));
  base::Result<std::string> m2 = responder.WriteMessage("");
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->size(), 48u);
  ASSERT_TRUE(initiator.ReadMessage(*m2));
  EXPECT_TRUE(initiator.Complete());
  EXPECT_EQ(HexOf(initiator.HandshakeHash()), HexOf(responder.HandshakeHash()));
}

}  // namespace
}  // namespace platform::localtransfer::securechannel::noise
