/*
 * Creates, publishes and reads the pairing offer, and refuses whatever is not in its one exact
 * form. NewOffer checks the configuration, then adds a random id and an expiry. TXT turns an offer
 * into strings but first runs the same fields through ParseOfferTXT, so nothing is published that
 * the parser would refuse. The functions keep no state, and the caller passes the time in.
 */
#include "platform/localtransfer/pairing/offer.h"

#include <algorithm>
#include <charconv>

#include "base/crypto/ed25519.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"

namespace platform::localtransfer::pairing {
namespace {

// 32 random bytes, not all zero, in their one canonical unpadded base64url spelling.
bool randomText(std::string_view text) {
  auto bytes = base::encoding::Base64RawUrlDecode(text);
  if (!bytes || bytes->size() != 32) return false;
  if (std::all_of(bytes->begin(), bytes->end(), [](auto b) { return b == 0; })) return false;
  // Unpadded, 32 bytes take 43 characters, and the last one carries just 4 of its 6 bits. Encoding
  // again leaves one spelling even if the decoder ignores the two spare bits.
  return base::encoding::Base64RawUrlEncode(*bytes) == text;
}

// Writing the parsed id back and comparing refuses any other spelling the parser may accept, such
// as braces or upper-case digits, so ids can later be compared as plain text.
bool canonicalUUID(std::string_view text) {
  auto id = base::uuid::Parse(text);
  return id && !id->IsNil() && id->ToString() == text;
}

// Decimal without sign or leading zeros.
bool canonicalInt(std::string_view text, std::int64_t& value) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  // from_chars would take a minus sign, so the characters are checked first. A number too large
  // for 64 bits, such as 9223372036854775808, shows up as an error in ec.
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// The 1 is for the "=" between key and value. A DNS TXT string has a length of one byte, hence the
// limit of 255.
bool safeTXT(std::string_view key, std::string_view value) {
  if (key.size() + value.size() + 1 > kMaxTXTString) return false;
  auto bad = [](char c) { return c == '\0' || c == '\r' || c == '\n'; };
  return std::none_of(key.begin(), key.end(), bad) && std::none_of(value.begin(), value.end(), bad);
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool validDisplay(std::string_view name) {
  if (name.empty() || name.size() > kMaxDisplayName || !base::unicode::ValidUtf8(name)) {
    return false;
  }
  if (isSpace(name.front()) || isSpace(name.back())) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // Unicode white space at either end (such as U+00A0 or U+3000) is as blank as ASCII's.
  size_t last_start = name.size() - 1;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character. For
  // "OFFICE" followed by U+3000 (E3 80 80) it goes from index 8 to 6, where E3 stops it.
  while (last_start > 0 && (static_cast<unsigned char>(name[last_start]) & 0xC0) == 0x80) {
    --last_start;
  }
  auto first = base::unicode::DecodeRune(name);
  auto last = base::unicode::DecodeRune(name.substr(last_start));
  return !base::unicode::IsSpace(first.code_point) && !base::unicode::IsSpace(last.code_point);
}

bool validConfig(const Config& config, std::string_view product) {
  if (!config.Authority) return false;
  constexpr std::string_view kScheme = "https://";
  if (!config.Origin.starts_with(kScheme)) return false;
  std::string_view host = std::string_view(config.Origin).substr(kScheme.size());
  if (host.empty()) return false;
  for (char c : host) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!allowed) return false;  // an upper-case letter, a port, a path, user information
  }
  if (config.Self.Product != product) return false;
  // The seed makes the signatures, but a peer verifies them with the registered public key. The
  // stored public half and the key id must therefore both follow from the seed.
  auto derived =
      base::crypto::Ed25519FromSeed(base::encoding::ByteView(config.SigningPrivateKey.data(), 32));
  if (!derived || !std::equal(derived->public_key.begin(), derived->public_key.end(),
                              config.SigningPrivateKey.begin() + 32)) {
    return false;
  }
  if (config.Self.KeyID != authority::SigningKeyID(derived->public_key)) return false;
  return validDisplay(config.DisplayName);
}

base::Result<std::vector<std::string>> TXT(const Offer& offer, base::Time now) {
  if (offer.Version != kVersion || offer.Identity.Product != "varnestra") {
    return base::Fail(ErrRejected);
  }
  // The vector fixes the order of the published strings; the map made from it for the parser is
  // sorted. The product has no string of its own, which is why it is checked above.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"v", "1"},
      {"offer", offer.ID},
      {"expires", std::to_string(offer.ExpiresAt.UnixSeconds())},
      {"company", offer.Identity.CompanyID},
      {"installation", offer.Identity.InstallationID},
      {"key", offer.Identity.KeyID},
      {"generation", std::to_string(offer.Identity.KeyGeneration)},
  };
  auto parsed =
      ParseOfferTXT(std::map<std::string, std::string>(fields.begin(), fields.end()), now);
  if (!parsed) return base::Fail(parsed.error());
  std::vector<std::string> strings;
  for (const auto& [key, value] : fields) strings.push_back(key + "=" + value);
  return strings;
}

base::Result<Offer> ParseOfferTXT(const std::map<std::string, std::string>& fields,
                                  base::Time now) {
  auto field = [&](const char* key) -> const std::string* {
    auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
  };
  const std::string *v = field("v"), *id = field("offer"), *expires = field("expires"),
                    *company = field("company"), *installation = field("installation"),
                    *key = field("key"), *generation = field("generation");
  // Seven entries with all seven known keys among them leave no room for an unknown one.
  if (fields.size() != 7 || !v || !id || !expires || !company || !installation || !key ||
      !generation || *v != "1") {
    return base::Fail(ErrRejected);
  }
  if (!randomText(*id) || !randomText(*key)) return base::Fail(ErrRejected);
  for (const auto& [k, value] : fields) {
    if (!safeTXT(k, value)) return base::Fail(ErrRejected);
  }
  if (!canonicalUUID(*company) || !canonicalUUID(*installation)) return base::Fail(ErrRejected);
  std::int64_t expiry = 0, gen = 0;
  if (!canonicalInt(*expires, expiry) || !canonicalInt(*generation, gen) || gen < 1) {
    return base::Fail(ErrRejected);
  }
  base::Time expires_at = base::Time::FromUnixSeconds(expiry);
  // An offer that ends exactly at now is already over. NewOffer grants 300 seconds, so the limit
  // of 301 leaves one second for a reader whose clock is behind.
  if (!(expires_at > now) || expires_at > now + kMaxTXTExpiry) return base::Fail(ErrRejected);
  return Offer{std::string(kVersion), *id, expires_at,
               Identity{*company, "varnestra", *installation, *key, gen}};
}

base::Result<Offer> NewOffer(const Config& config, base::Time now) {
  if (!validConfig(config, "varnestra")) return base::Fail(ErrRejected);
  std::string id = base::encoding::Base64RawUrlEncode(base::crypto::RandomBytes(32));
  return Offer{std::string(kVersion), id, now + kOfferLifetime, config.Self};
}

}  // namespace platform::localtransfer::pairing
