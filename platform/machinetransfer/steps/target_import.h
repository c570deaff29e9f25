// The last step of a machine transfer on the target: fetch the credential package, open it with
// the target's encryption key, write the credentials into their durable stores and read them
// back, confirm with a signed receipt, and once the connector service reports the transfer
// completed, remove the quarantine marker.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/machinetransfer/steps/ai_secret.h"
#include "platform/machinetransfer/steps/target.h"

namespace platform::machinetransfer::steps {

inline const base::Error kCredentialStoresRequired =
    base::Sentinel("target credential stores are required");
inline const base::Error kInstallationChanged = base::Sentinel("restored installation changed");
inline const base::Error kResponseTooLarge = base::Sentinel("central transfer response too large");
inline const base::Error kEnrollmentMissing = base::Sentinel("active gateway enrollment missing");
inline const base::Error kCredentialsDiffer =
    base::Sentinel("imported credentials differ from durable stores");
inline const base::Error kLineCredentialDiffers =
    base::Sentinel("imported line credential differs from durable store");
inline const base::Error kNotCompleted = base::Sentinel("central transfer has not completed");

// The LINE sync credential (machine secret "line-sync").
class LineCredentialStore {
 public:
  virtual ~LineCredentialStore() = default;
  virtual base::Result<std::string> Read(const base::Context& ctx) = 0;
  virtual base::Error Replace(const base::Context& ctx, std::string_view value) = 0;
};

// The gateway credential column is sealed at rest; these seal a value for it and open it again.
using CredentialSealer = std::function<base::Result<std::string>(std::string_view plain)>;
using CredentialUnsealer = std::function<base::Result<std::string>(std::string_view stored)>;

struct ImportOptions {
  std::string AttachmentDir;
  steps::Challenge Challenge;
  base::pg::Pool* Database = nullptr;
  VerifyRestored Restored;
  companyconnection::ConnectorSecretStore* Connector = nullptr;
  LineCredentialStore* Line = nullptr;
  CredentialSealer SealCredential;
  CredentialUnsealer UnsealCredential;
  std::string BaseURL;
  const base::http::Client* HTTPClient = nullptr;  // nullptr: 30 s, no redirects
};

base::Error ImportTarget(const base::Context& ctx, const ImportOptions& options);

}  // namespace platform::machinetransfer::steps
