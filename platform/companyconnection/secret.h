// The connector secret: the one value through which the company connection survives restarts.
// Idle before any pairing, the pending pairing while one runs, and the tunnel token with the
// installation credential once bound. It is the machine secret "connector" in installed mode and
// lives in memory otherwise; every store refuses a value that is none of the three forms, and the
// value never reaches a log, an error text or a response.
// Every SecretStore here is safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/companyconnection/pairing_client.h"

namespace platform::companyconnection {

inline const base::Error ErrConnectorSecretUnavailable =
    base::Sentinel("connector secret unavailable");

inline constexpr std::string_view kIdleConnectorSecret = R"({"state":"idle"})";

class ConnectorSecretStore {
 public:
  virtual ~ConnectorSecretStore() = default;
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  virtual base::Error Replace(const base::Context& ctx, std::string_view value) = 0;
};
using SecretStore = ConnectorSecretStore;

// The machine secret "connector".
class MachineSecretStore final : public SecretStore {
 public:
  // The install folder of the product identity.
  MachineSecretStore() = default;
  explicit MachineSecretStore(std::string install_dir) : install_dir_(std::move(install_dir)) {}
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view value) override;
  // Writes the idle value when the secret's file does not exist; an unreadable one stays as it
  // is. Nothing else writes the first value, and without it every pairing would fail.
  base::Error CreateIdleIfMissing(const base::Context& ctx);

 private:
  std::string install_dir_;  // empty: the default
};

class MemorySecretStore final : public SecretStore {
 public:
  // The server start gives kIdleConnectorSecret.
  explicit MemorySecretStore(std::string initial) : value_(std::move(initial)) {}
  base::Result<std::string> Read(const base::Context& ctx) override;
  base::Error Replace(const base::Context& ctx, std::string_view value) override;

 private:
  std::mutex mu_;
  // Guarded by mu_.
  std::string value_;
};

// ErrConnectorSecretUnavailable unless text is a connector secret, a pending pairing or idle.
base::Error validateConnectorSecret(std::string_view text);
bool isIdleConnectorSecret(std::string_view text);
base::Result<std::string> encodePendingPairing(const PairingStart& pairing);
base::Result<std::string> encodeConnectorSecret(std::string_view tunnel_token,
                                                std::string_view installation_credential);
base::Result<PairingStart> decodePendingPairing(std::string_view text);
struct ConnectorCredentials {
  std::string tunnel_token;
  std::string installation_credential;
};
base::Result<ConnectorCredentials> decodeConnectorSecret(std::string_view text);

// The credential the installation presents to the maker's services; ErrConnectorSecretUnavailable
// when the store cannot be read or holds no credentials.
base::Result<std::string> InstallationCredential(const base::Context& ctx, SecretStore& secrets);

}  // namespace platform::companyconnection
