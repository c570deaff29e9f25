// The B2B gateway's secrets at rest: its two private keys and its gateway credential are kept in
// the database sealed with XChaCha20-Poly1305 under a random 32-byte key held as the machine
// secret "b2b-gateway". The backup tools read and write the same columns, so every reader and
// writer of them seals and unseals through this one package.
//
// A sealed value starts with the version prefix "b2bs1:"; a value without it is one an earlier
// version wrote in the clear and is returned unchanged, so that the next write seals it. Each
// value is bound to its column (associated data), so values cannot be swapped between columns.
// Everything here is safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/encoding/byte_view.h"
#include "base/errors/errors.h"

namespace platform::b2b::secrets {

// The version prefix of every sealed value.
inline constexpr std::string_view kSealedPrefix = "b2bs1:";

// The columns of b2b_gateway_state whose values are sealed; the name is the associated data.
inline constexpr std::string_view kEncryptionPrivateKeyColumn =
    "b2b_gateway_state.encryption_private_key";
inline constexpr std::string_view kSigningSeedColumn = "b2b_gateway_state.signing_seed";
inline constexpr std::string_view kCredentialColumn = "b2b_gateway_state.credential";

// A sealed value that this installation's key does not open (another machine's key after a
// restore, a changed byte). The row is left as it is.
inline const base::Error ErrSealedValueUnreadable =
    base::Sentinel("b2b gateway sealed value cannot be unsealed");
// The sealing key could not be read or made.
inline const base::Error ErrSealingKeyUnavailable =
    base::Sentinel("b2b gateway sealing key is unavailable");

// The 32-byte sealing key.
class SealingKey {
 public:
  virtual ~SealingKey() = default;
  virtual base::Result<std::string> Key(const base::Context& ctx) = 0;
};

// The machine secret "b2b-gateway" below install_dir (empty: the installed folder). A missing
// secret is created with a random key on first use; an unreadable one is never replaced, since
// that would make every sealed value unreadable for good.
class MachineSealingKey final : public SealingKey {
 public:
  explicit MachineSealingKey(std::string install_dir = "") : install_dir_(std::move(install_dir)) {}
  base::Result<std::string> Key(const base::Context& ctx) override;

 private:
  // Constant after construction.
  std::string install_dir_;
  // Guards no member: held through a read that may create the secret, so that the process makes
  // at most one.
  std::mutex mu_;
};

// A random key held for the life of the process (development mode and tests), or a given one.
class MemorySealingKey final : public SealingKey {
 public:
  MemorySealingKey();
  explicit MemorySealingKey(std::string key) : key_(std::move(key)) {}
  ~MemorySealingKey() override;
  base::Result<std::string> Key(const base::Context& ctx) override;

 private:
  std::string key_;
};

// prefix + nonce (24 bytes) + ciphertext and tag, as raw bytes for a bytea column.
base::Result<std::string> Seal(base::encoding::ByteView key, std::string_view column,
                               base::encoding::ByteView plain);
// The plain value of a sealed one; a value without the prefix is returned as it is (legacy
// clear). ErrSealedValueUnreadable when a sealed value does not open.
base::Result<std::string> Unseal(base::encoding::ByteView key, std::string_view column,
                                 base::encoding::ByteView stored);

// The same for a text column: prefix + unpadded base64url of nonce, ciphertext and tag.
base::Result<std::string> SealText(base::encoding::ByteView key, std::string_view column,
                                   std::string_view plain);
base::Result<std::string> UnsealText(base::encoding::ByteView key, std::string_view column,
                                     std::string_view stored);

bool IsSealed(base::encoding::ByteView stored);

}  // namespace platform::b2b::secrets
