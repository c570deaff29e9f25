/*
 * Seals and opens small secrets with an authenticated cipher and supplies the key for it. Seal and
 * SealText share SealRaw and differ in whether the body after the prefix is raw or base64url;
 * Unseal and UnsealText mirror them through OpenRaw, after handing an unprefixed value straight
 * back. The key is obtained separately from a SealingKey, backed by the machine secret or by
 * memory, and passed in together with the column name, which must be the same for sealing and
 * opening.
 */
#include "platform/b2b/secrets/b2bsecrets.h"

#include "base/crypto/aead.h"
#include "base/crypto/random.h"
#include "base/encoding/base64.h"
#include "platform/runtimeconfig/runtimeconfig.h"
#include "platform/runtimeconfig/secrets.h"

namespace platform::b2b::secrets {
namespace {

constexpr size_t kKeyBytes = base::crypto::kXChaCha20Poly1305KeyBytes;
constexpr size_t kNonceBytes = base::crypto::kXChaCha20Poly1305NonceBytes;

// The machine secret holds the key as base64url text, so that it survives any text handling of
// the secret file.
base::Result<std::string> DecodeStoredKey(std::string_view stored) {
  auto raw = base::encoding::Base64RawUrlDecode(stored);
  // Bad text and a wrong length give the same error. 32 key bytes are 43 unpadded characters, so a
  // truncated secret is refused here and not used as a shorter key.
  if (!raw || raw->size() != kKeyBytes) return base::Fail(ErrSealingKeyUnavailable);
  return std::string(raw->begin(), raw->end());
}

base::Result<std::string> SealRaw(base::encoding::ByteView key, std::string_view column,
                                  base::encoding::ByteView plain) {
  if (key.size() != kKeyBytes) return base::Fail(ErrSealingKeyUnavailable);
  // A new nonce is drawn for each value, since repeating one under the same key would break the
  // cipher. At 24 bytes it is long enough for random choice to make a repeat negligible.
  std::string nonce(kNonceBytes, '\0');
  base::crypto::FillRandom(std::span(reinterpret_cast<std::uint8_t*>(nonce.data()), nonce.size()));
  auto sealed = base::crypto::XChaCha20Poly1305Seal(key, nonce, plain, column);
  if (!sealed) return base::Fail(sealed.error());
  // The nonce is not secret and is needed for opening, so it leads the body. A 32-byte private key
  // becomes 24 + 32 + 16 = 72 bytes.
  return nonce + *sealed;
}

base::Result<std::string> OpenRaw(base::encoding::ByteView key, std::string_view column,
                                  base::encoding::ByteView body) {
  if (key.size() != kKeyBytes) return base::Fail(ErrSealingKeyUnavailable);
  // The shortest valid body is 24 + 16 = 40 bytes, that of an empty plain value. The check also
  // keeps first() and subspan() below within the buffer.
  if (body.size() < kNonceBytes + base::crypto::kXChaCha20Poly1305TagBytes) {
    return base::Fail(ErrSealedValueUnreadable);
  }
  auto plain = base::crypto::XChaCha20Poly1305Open(key, body.span().first(kNonceBytes),
                                                   body.span().subspan(kNonceBytes), column);
  // A wrong key, a wrong column and a changed byte all fail authentication and are reported alike.
  if (!plain) return base::Fail(ErrSealedValueUnreadable);
  return std::move(*plain);
}

}  // namespace

base::Result<std::string> MachineSealingKey::Key(const base::Context& ctx) {
  // The lock covers the read, the missing check and the write. Otherwise two threads could both
  // find no secret and store different keys, and values sealed under the overwritten one would no
  // longer open.
  std::lock_guard lock(mu_);
  const auto read = [&] {
    return install_dir_.empty()
               ? runtimeconfig::ReadInstalledMachineSecret(ctx, runtimeconfig::kB2BGatewaySecret)
               : runtimeconfig::ReadInstalledMachineSecretIn(ctx, install_dir_,
                                                             runtimeconfig::kB2BGatewaySecret);
  };
  // A secret that was read but does not decode returns its error from here and never reaches the
  // creation path below.
  if (auto stored = read()) {
    auto key = DecodeStoredKey(*stored);
    base::crypto::Wipe(*stored);
    return key;
  }
  // The missing check and the write both need a concrete folder, so an empty install_dir_ is
  // resolved first.
  std::string dir = install_dir_;
  if (dir.empty()) {
    auto root = runtimeconfig::ProgramDataDir();
    if (!root) return base::Fail(ErrSealingKeyUnavailable);
    dir = runtimeconfig::InstallDir(*root);
  }
  // The failed read alone does not tell an absent secret from an unreadable one, so creation goes
  // ahead only once absence is confirmed.
  if (!runtimeconfig::InstalledMachineSecretMissingIn(dir, runtimeconfig::kB2BGatewaySecret)) {
    return base::Fail(ErrSealingKeyUnavailable);
  }
  std::string key(kKeyBytes, '\0');
  base::crypto::FillRandom(std::span(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
  std::string text = base::encoding::Base64RawUrlEncode(key);
  base::Error err = runtimeconfig::ReplaceInstalledMachineSecretIn(
      ctx, dir, runtimeconfig::kB2BGatewaySecret, text);
  base::crypto::Wipe(text);
  // A key that was not stored must not be handed out, because values sealed with it could not be
  // opened once this process had dropped it.
  if (err) {
    base::crypto::Wipe(key);
    return base::Fail(ErrSealingKeyUnavailable);
  }
  return key;
}

MemorySealingKey::MemorySealingKey() : key_(kKeyBytes, '\0') {
  base::crypto::FillRandom(std::span(reinterpret_cast<std::uint8_t*>(key_.data()), key_.size()));
}

MemorySealingKey::~MemorySealingKey() { base::crypto::Wipe(key_); }

base::Result<std::string> MemorySealingKey::Key(const base::Context&) {
  // The constructor that takes a given key accepts any length, so a wrong one is reported here.
  if (key_.size() != kKeyBytes) return base::Fail(ErrSealingKeyUnavailable);
  return key_;
}

bool IsSealed(base::encoding::ByteView stored) { return stored.chars().starts_with(kSealedPrefix); }

base::Result<std::string> Seal(base::encoding::ByteView key, std::string_view column,
                               base::encoding::ByteView plain) {
  auto body = SealRaw(key, column, plain);
  if (!body) return base::Fail(body.error());
  return std::string(kSealedPrefix) + *body;
}

base::Result<std::string> Unseal(base::encoding::ByteView key, std::string_view column,
                                 base::encoding::ByteView stored) {
  // This comes before any use of the key, so a clear value can be read even when the key has the
  // wrong length.
  if (!IsSealed(stored)) return std::string(stored.chars());
  return OpenRaw(key, column, stored.span().subspan(kSealedPrefix.size()));
}

base::Result<std::string> SealText(base::encoding::ByteView key, std::string_view column,
                                   std::string_view plain) {
  auto body = SealRaw(key, column, plain);
  if (!body) return base::Fail(body.error());
  // The 72-byte body of a 32-byte value becomes 96 characters, 102 with the prefix.
  return std::string(kSealedPrefix) + base::encoding::Base64RawUrlEncode(*body);
}

base::Result<std::string> UnsealText(base::encoding::ByteView key, std::string_view column,
                                     std::string_view stored) {
  if (!IsSealed(stored)) return std::string(stored);
  auto body = base::encoding::Base64RawUrlDecode(stored.substr(kSealedPrefix.size()));
  // Damaged base64url gets the same error as a body that fails to open, so callers have one case
  // to handle.
  if (!body) return base::Fail(ErrSealedValueUnreadable);
  return OpenRaw(key, column, *body);
}

}  // namespace platform::b2b::secrets
