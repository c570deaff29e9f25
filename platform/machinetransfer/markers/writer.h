// Writing and removing the transfer markers. Each marker is published by a hard link from a
// flushed temporary file, so it exists completely or not at all, and a marker once present is
// never replaced: a second writer finds it and decides from what is there.
//
// Safe to call from several processes at once: the link is what decides between them.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace platform::machinetransfer::markers {

// The marker name is already taken; what the link reported.
inline const base::Error kMarkerExists = base::Sentinel("file exists");
inline const base::Error kQuarantineUnavailable =
    base::Sentinel("transfer quarantine marker unavailable");
inline const base::Error kSourceFreezeUnavailable =
    base::Sentinel("source freeze marker unavailable");
inline const base::Error kRetiredSourceCannotFreeze =
    base::Sentinel("retired source cannot be frozen for transfer");
inline const base::Error kRetiredForAnotherTransfer =
    base::Sentinel("source retired for another transfer");
inline const base::Error kInvalidSourceMarker = base::Sentinel("invalid source marker");

inline constexpr std::string_view kSourceBindingSuffix = ".varnestra-transfer-source-binding";
inline constexpr std::string_view kTargetKeysSuffix = ".varnestra-transfer-target-keys";
inline constexpr std::string_view kAIImportedSuffix = ".varnestra-transfer-ai-imported";

// What a source installation agreed with the connector service for one transfer; the retired
// marker holds it as compact JSON in this member order.
struct SourceBinding {
  std::string TransferID;
  std::string InstallationID;
  std::string BackupDigest;
  std::string TargetEncryptionPublicKey;
  std::string TargetProofPublicKey;
  std::string ProofNonce;
};
std::string EncodeSourceBinding(const SourceBinding& binding);

// Creates path with exactly bytes (mode 0600) or fails with kMarkerExists when something is
// already there; no temporary file is left behind on any path.
base::Error WriteAtomicSourceMarker(const std::string& path, std::string_view bytes);

// The quarantine marker ("quarantined\n"); success when a valid one is already there.
base::Error Enter(std::string_view attachment_dir);
// The source-freeze marker ("frozen\n"), refused on a retired source; success when present.
base::Error FreezeSource(std::string_view attachment_dir);
// The source-retired marker holding binding; success when it already holds the same bytes.
base::Error PersistRetired(std::string_view attachment_dir, const SourceBinding& binding);
// Removes the marker of suffix; success when there is none.
base::Error RemoveMarker(std::string_view attachment_dir, std::string_view suffix);

}  // namespace platform::machinetransfer::markers
