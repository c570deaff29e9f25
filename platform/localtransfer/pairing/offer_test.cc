/*
 * Tests the offer at a fixed time: its round trip through the TXT strings, the refusal of altered
 * fields, and the rules for a configuration. The refusal tables start from a valid offer or
 * configuration and change one thing per case, so a failure points at the rule that broke. Signing
 * keys are generated for each configuration.
 */
#include "platform/localtransfer/pairing/offer.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"

namespace platform::localtransfer::pairing {
namespace {

// A fixed time lets the expiry texts below be literals: an offer of five minutes ends at
// 1800000300.
constexpr base::Time kPairingNow = base::Time::FromUnixSeconds(1'800'000'000);

// validConfig asks just for a directory that is not null, so a lookup that fails is enough for
// these tests.
class NoDirectory final : public Directory {
 public:
  base::Result<authority::Key> Lookup(const base::Context&, std::string_view) const override {
    return base::Fail(authority::ErrUnavailable);
  }
};

// Each call makes a new key pair and so a new key id. A test that compares key ids has to keep the
// configuration it built the offer from.
Config GoodConfig() {
  auto pair = base::crypto::Ed25519Generate();
  Config c;
  c.Authority = std::make_shared<NoDirectory>();
  c.Origin = "https://velmaris.example";
  c.Self = {"6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a", "varnestra",
            "0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d", authority::SigningKeyID(pair.public_key), 3};
  // The seed fills bytes 0 to 31 and the public key bytes 32 to 63; validConfig derives the second
  // half from the first and compares.
  std::copy(pair.seed.begin(), pair.seed.end(), c.SigningPrivateKey.begin());
  std::copy(pair.public_key.begin(), pair.public_key.end(), c.SigningPrivateKey.begin() + 32);
  c.DisplayName = "OFFICE-PC";
  return c;
}

std::map<std::string, std::string> Fields(const Offer& offer) {
  std::map<std::string, std::string> fields;
  auto txt = TXT(offer, kPairingNow);
  // ASSERT would return without a value, which this function can't do. After a refusal the map is
  // simply empty.
  EXPECT_TRUE(txt.has_value());
  for (const auto& entry : txt.value_or(std::vector<std::string>{})) {
    // Splits at the first "=". The values hold none, being digits, UUIDs or unpadded base64url.
    auto eq = entry.find('=');
    fields[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return fields;
}

TEST(PairingOfferTest, PublishesSevenStringsThatParseBack) {
  Config config = GoodConfig();
  auto offer = NewOffer(config, kPairingNow);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->ExpiresAt, kPairingNow + std::chrono::minutes(5));
  // 32 bytes are 256 bits; at 6 bits a character that makes 43 characters without padding.
  EXPECT_EQ(offer->ID.size(), 43u);
  auto txt = TXT(*offer, kPairingNow);
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(*txt, (std::vector<std::string>{"v=1", "offer=" + offer->ID, "expires=1800000300",
                                            "company=6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a",
                                            "installation=0b7e3c1d-2a4f-4e6b-8c9d-1e2f3a4b5c6d",
                                            "key=" + config.Self.KeyID, "generation=3"}));
  auto parsed = ParseOfferTXT(Fields(*offer), kPairingNow);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, *offer);
  EXPECT_NE(NewOffer(config, kPairingNow)->ID, offer->ID);

  EXPECT_FALSE(TXT(*offer, offer->ExpiresAt).has_value()) << "an expired offer has no TXT";
  Offer other_product = *offer;
  // The strings don't name the product, so a reader would take this offer for one of "varnestra".
  // TXT has to refuse it itself.
  other_product.Identity.Product = "tuvo";
  EXPECT_FALSE(TXT(other_product, kPairingNow).has_value());
}

TEST(PairingOfferTest, RefusesTXTThatIsNotExactlyTheOffersForm) {
  auto offer = NewOffer(GoodConfig(), kPairingNow);
  ASSERT_TRUE(offer.has_value());
  const auto good = Fields(*offer);
  struct Case {
    std::string name;
    std::string key;
    std::optional<std::string> value;  // nullopt removes the field
  };
  // Correct in spelling and length, so the check for all-zero bytes is what refuses it.
  const std::string zero_id = base::encoding::Base64RawUrlEncode(std::string(32, '\0'));
  const std::vector<Case> cases = {
      {"an eighth field", "extra", "1"},
      {"missing field", "generation", std::nullopt},
      {"version 2", "v", "2"},
      {"upper-case company", "company", "6F1C2A4E-8B0D-4C1E-9A7F-3D2B1C0E9F8A"},
      {"nil installation", "installation", "00000000-0000-0000-0000-000000000000"},
      {"braced company", "company", "{6f1c2a4e-8b0d-4c1e-9a7f-3d2b1c0e9f8a}"},
      {"generation +1", "generation", "+1"},
      {"generation 0", "generation", "0"},
      {"generation 03", "generation", "03"},
      {"expiry 302 s ahead", "expires", "1800000302"},
      {"expiry now", "expires", "1800000000"},
      {"padded offer id", "offer", offer->ID + "="},
      {"all-zero offer id", "offer", zero_id},
      {"short key id", "key", "abc"},
      {"line feed", "v", "1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fields = good;
    if (c.value) {
      fields[c.key] = *c.value;
    } else {
      fields.erase(c.key);
    }
    auto parsed = ParseOfferTXT(fields, kPairingNow);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(base::Is(parsed.error(), ErrRejected));
  }
  // Together with the case of 302 seconds above, this pins the limit from both sides.
  auto latest = good;
  latest["expires"] = "1800000301";
  EXPECT_TRUE(ParseOfferTXT(latest, kPairingNow).has_value()) << "301 s ahead is accepted";
}

TEST(PairingOfferTest, ConfigurationMustHoldTogether) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
  };
  // Byte 40 lies in the public half, which then no longer matches the seed. The altered key id
  // keeps its length, so it is the comparison with the derived id that refuses it, not its form.
  const std::vector<Case> cases = {
      {"no directory", [](Config& c) { c.Authority = nullptr; }},
      {"http origin", [](Config& c) { c.Origin = "http://velmaris.example"; }},
      {"origin with port", [](Config& c) { c.Origin = "https://velmaris.example:443"; }},
      {"origin with slash", [](Config& c) { c.Origin = "https://velmaris.example/"; }},
      {"upper-case host", [](Config& c) { c.Origin = "https://Velmaris.example"; }},
      {"user information", [](Config& c) { c.Origin = "https://a@velmaris.example"; }},
      {"other product", [](Config& c) { c.Self.Product = "tuvo"; }},
      {"public half does not match", [](Config& c) { c.SigningPrivateKey[40] ^= 1; }},
      {"key id of another key", [](Config& c) { c.Self.KeyID = c.Self.KeyID.substr(1) + "A"; }},
      {"empty display name", [](Config& c) { c.DisplayName = ""; }},
      {"display name with a tab", [](Config& c) { c.DisplayName = "OFFICE\tPC"; }},
      {"display name ending in a space", [](Config& c) { c.DisplayName = "OFFICE "; }},
      {"display name ending in U+3000", [](Config& c) { c.DisplayName = "OFFICE\u3000"; }},
      {"display name of 129 bytes", [](Config& c) { c.DisplayName = std::string(129, 'x'); }},
      {"invalid UTF-8", [](Config& c) { c.DisplayName = "OFFICE\xff"; }},
  };
  // If GoodConfig were itself invalid, the cases below would pass for the wrong reason.
  EXPECT_TRUE(validConfig(GoodConfig(), "varnestra"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = GoodConfig();
    c.change(config);
    EXPECT_FALSE(validConfig(config, "varnestra"));
    auto offer = NewOffer(config, kPairingNow);
    ASSERT_FALSE(offer.has_value());
    EXPECT_TRUE(base::Is(offer.error(), ErrRejected));
  }
  // The longest name allowed; the case of 129 bytes above is the first one refused.
  Config longest = GoodConfig();
  longest.DisplayName = std::string(128, 'x');
  EXPECT_TRUE(validConfig(longest, "varnestra"));
}

}  // namespace
}  // namespace platform::localtransfer::pairing
