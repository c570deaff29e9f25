// The AI provider key during a machine transfer: it does not travel in the connector service's
// credential package, so the source seals it for the target's encryption key into a file that is
// carried across, and the target opens it and stores it exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/machinetransfer/steps/source.h"
#include "platform/machinetransfer/steps/target.h"

namespace base::pg {
class Pool;
}  // namespace base::pg
namespace platform::ai {
class ProviderSecretStore;
}  // namespace platform::ai

namespace platform::machinetransfer::steps {

inline const base::Error kVerifiedTransferRequired =
    base::Sentinel("verified varnestra transfer required");
inline const base::Error kSourceNotFrozen = base::Sentinel("source is not frozen");
inline const base::Error kSourceBindingMismatch =
    base::Sentinel("source transfer binding mismatch");
inline const base::Error kVerifiedOutcomeMismatch =
    base::Sentinel("verified central transfer mismatch");
inline const base::Error kVerifiedTargetRequired =
    base::Sentinel("verified quarantined target required");
inline const base::Error kTargetBindingMismatch =
    base::Sentinel("target transfer binding mismatch");
inline const base::Error kTargetInstallationMismatch =
    base::Sentinel("target installation mismatch");
inline const base::Error kSnapshotChanged = base::Sentinel("restored business snapshot changed");
inline const base::Error kInvalidAISecretFile = base::Sentinel("invalid encrypted AI secret file");
inline const base::Error kAISecretMismatch =
    base::Sentinel("encrypted AI secret does not match target");
inline const base::Error kAISecretNotPersisted =
    base::Sentinel("AI secret persistence verification failed");
inline const base::Error kInvalidAIImportMarker = base::Sentinel("invalid AI import marker");
inline const base::Error kAISecretAlreadyImported =
    base::Sentinel("AI secret already imported or transfer file changed");

// What VerifyTarget found on the restored target.
struct RestoredTarget {
  std::string BackupDigest;
  std::string ManifestDigest;
  std::string InstallationID;
};
using VerifyRestored = std::function<base::Result<RestoredTarget>(const base::Context&)>;

base::Error ExportAISecret(const base::Context& ctx, const FinishSourceOptions& options,
                           const Challenge& challenge, ai::ProviderSecretStore* secrets,
                           const std::string& destination);

base::Error ImportAISecret(const base::Context& ctx, std::string_view attachment_dir,
                           const Challenge& challenge, ai::ProviderSecretStore* secrets,
                           base::pg::Pool* database, const std::string& encrypted_file,
                           const VerifyRestored& verify_restored);

}  // namespace platform::machinetransfer::steps
