// The end of a machine transfer on the source: the connector service's outcome decides whether
// the frozen source resumes (the transfer was canceled) or retires for good (it completed on the
// target). Also the reading of the source-binding marker and of the outcome, which the AI secret
// export shares.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/machinetransfer/markers/writer.h"

namespace base::http {
class Client;
}  // namespace base::http
namespace platform::companyconnection {
class ConnectorSecretStore;
}  // namespace platform::companyconnection

namespace platform::machinetransfer::steps {

inline const base::Error kInvalidSourceBinding = base::Sentinel("invalid source transfer binding");
inline const base::Error kOutcomeTooLarge = base::Sentinel("central outcome too large");
inline const base::Error kOutcomeMismatch =
    base::Sentinel("central outcome does not match source transfer");
inline const base::Error kBindingChanged = base::Sentinel("central transfer binding changed");
inline const base::Error kRetiredCannotResume =
    base::Sentinel("retired source cannot resume online");
inline const base::Error kNotCanceledOrCompleted =
    base::Sentinel("central transfer is not canceled or completed");

struct FinishSourceOptions {
  std::string AttachmentDir;
  companyconnection::ConnectorSecretStore* Connector = nullptr;
  std::string BaseURL;
  const base::http::Client* HTTPClient = nullptr;  // nullptr: 30 s, no redirects
  // Checks the live source against the verified backup; set by bind-source, not called here.
  std::function<base::Error(const base::Context&)> VerifySnapshot;
};

// The connector service's answer for one transfer.
struct SourceOutcome {
  std::string transferId;
  std::string installationId;
  std::string product;
  std::string state;
  std::string backupDigest;
  std::string targetEncryptionPublicKey;
  std::string targetProofPublicKey;
  std::string proofNonce;
  std::string manifestDigest;
};

base::Result<markers::SourceBinding> ReadSourceBinding(const std::string& path);
base::Result<SourceOutcome> SourceOutcomeFor(const base::Context& ctx,
                                             const FinishSourceOptions& options,
                                             const markers::SourceBinding& binding);
// "CANCELED" or "COMPLETED" once the markers have followed the outcome.
base::Result<std::string> FinishSource(const base::Context& ctx,
                                       const FinishSourceOptions& options);

}  // namespace platform::machinetransfer::steps
