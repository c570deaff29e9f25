// The LINE sync credential: the secret the gateway issued to the company, presented as the bearer
// token of every gateway request and the key behind signed trigger calls. It lives only in the
// machine secret "line-sync"; development mode has no place for it. Both stores and the handler
// keep no state of their own and are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/http/response.h"
#include "internal/quoteaccess/quoteaccess.h"

namespace lineinquirysync {

inline const base::Error ErrCredentialUnavailable =
    base::Sentinel("line sync credential unavailable");

// The four characters every credential the gateway issues begins with: the gateway decides them,
// so the setting kCredentialPrefixVariable replaces the built-in value where it issues others.
inline constexpr std::string_view kCredentialPrefixVariable =
    "VARNESTRA_LINE_SYNC_CREDENTIAL_PREFIX";
inline constexpr std::string_view kBuiltInCredentialPrefix = "vmls";
// The prefix and 43 base64url characters that decode (unpadded) to 32 bytes.
inline constexpr size_t kCredentialLength = 47;

// Reads kCredentialPrefixVariable through env, once at start; a wrong value fails with an error
// that names the setting, and the prefix stays as it was.
base::Error ConfigureCredentialPrefix(const std::function<std::string(std::string_view)>& env);
// The configured prefix, or the built-in one.
std::string_view CredentialPrefix();

// ErrCredentialUnavailable unless credential has the issued format; no other error exists, so
// that a caller cannot tell which rule a text broke.
base::Error validateCredential(std::string_view credential);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored credential; ErrCredentialUnavailable when none is stored or it is damaged.
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  // Replaces the stored credential, atomically; the old one stays on failure.
  virtual base::Error Replace(const base::Context& ctx, std::string_view credential) = 0;
  virtual base::Error Delete(const base::Context& ctx) = 0;
};

// The machine secret "line-sync" below install_dir (empty: the installation's own folder). Every
// failure is ErrCredentialUnavailable.
class MachineCredentialStore : public CredentialStore {
 public:
  explicit MachineCredentialStore(std::string install_dir = "")
      : install_dir_(std::move(install_dir)) {}
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view credential) override;
  base::Error Delete(const base::Context& ctx) override;

 private:
  std::string install_dir_;
};

// Development mode: nothing is stored and nothing can be.
class UnavailableCredentialStore : public CredentialStore {
 public:
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view credential) override;
  base::Error Delete(const base::Context& ctx) override;
};

// The machine store in installed mode (runtime_mode as VARNESTRA_RUNTIME_MODE holds it), the
// unavailable one otherwise.
std::shared_ptr<CredentialStore> NewRuntimeCredentialStore(std::string_view runtime_mode);

}  // namespace lineinquirysync
