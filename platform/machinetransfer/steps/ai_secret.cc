/*
 * Carries the AI provider key from a source installation to a target as an encrypted file.
 * ExportAISecret checks the frozen source, its stored binding and the outcome against the
 * challenge, then seals the key and publishes the file under a name that must be free.
 * ImportAISecret checks quarantine, target binding, database and restored snapshot, opens the
 * envelope, and stores the key between a pending and an imported marker. Those markers hold the
 * transfer ID and the file's hash, so an interrupted import can be repeated with the same file but
 * not with another.
 */
#include "platform/machinetransfer/steps/ai_secret.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/crypto/random.h"
#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/fsutil/unique_fd.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/pg/pool.h"
#include "base/pg/row.h"
#include "base/strings/strings.h"
#include "platform/ai/secret_store.h"
#include "platform/machinetransfer/crypto/machinetransfer.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::steps {
namespace {

// Byte limit for the files read here: the import marker, the target binding and the encrypted
// file.
constexpr std::size_t kMaxAISecretFile = 4096;

// explicit_bzero is used because a plain memset on a string about to die may be optimised away. It
// must run before clear, since it covers size() bytes, which clear sets to zero.
void AIWipe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

base::Error AIErrno(std::string_view stage, int err) {
  if (err == EEXIST) return base::Wrap(markers::kMarkerExists, std::string(stage));
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

// A temporary file beside path holding bytes, flushed and closed; its name, or the error.
base::Result<std::string> WriteTemporary(const std::string& path, std::string_view prefix,
                                         std::string_view bytes) {
  // Same folder as path, because link and rename work only within one filesystem.
  const std::string temp = base::fsutil::JoinPath(
      {base::fsutil::DirPath(path),
       std::string(prefix) + base::encoding::HexEncode(base::crypto::RandomBytes(8))});
  const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return base::Fail(AIErrno("create " + temp, errno));
  base::fsutil::UniqueFd fd(raw);
  base::Error err = base::fsutil::WriteAll(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = AIErrno("sync " + temp, errno);
  if (::close(fd.Release()) != 0 && !err) err = AIErrno("close " + temp, errno);
  // Nothing half written stays behind; on success the caller owns the name and must remove it.
  if (err) {
    ::unlink(temp.c_str());
    return base::Fail(err);
  }
  return temp;
}

// Published by a link that never replaces; the temporary name goes on every path.
base::Error LinkNew(const std::string& path, std::string_view prefix, std::string_view bytes) {
  auto temp = WriteTemporary(path, prefix, bytes);
  if (!temp) return temp.error();
  base::Error err;
  // The error is built before the unlink below, which may change errno.
  if (::link(temp->c_str(), path.c_str()) != 0) err = AIErrno("link " + path, errno);
  ::unlink(temp->c_str());
  return err;
}

std::string EnvelopeJson(base::json::Writer& w, const machinetransfer::crypto::SecretEnvelope& e) {
  w.BeginObject();
  w.Key("version").String(e.version);
  w.Key("purpose").String(e.purpose);
  w.Key("ephemeralPublicKey").String(e.ephemeralPublicKey);
  w.Key("salt").String(e.salt);
  w.Key("nonce").String(e.nonce);
  w.Key("ciphertext").String(e.ciphertext);
  w.EndObject();
  return "";
}

// A missing member and one of another type both give an empty string, so the comparisons in
// ImportAISecret need no separate error path.
std::string StringMember(const base::json::Value& v, std::string_view name) {
  const base::json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? std::string(m->string_value()) : std::string();
}

// Claims the import or resumes it. With identity "t1:ab" a free name gets "pending:t1:ab"; a
// repeat finds the same text and may go on. A marker reading "imported:t1:ab" or "pending:t1:cd"
// gives kAISecretAlreadyImported.
base::Error BeginAIImport(const std::string& marker, const std::string& identity) {
  const std::string pending = "pending:" + identity;
  base::Error err = LinkNew(marker, ".varnestra-ai-pending-", pending);
  // Success also leaves here, since an empty error is not kMarkerExists.
  if (!base::Is(err, markers::kMarkerExists)) return err;
  auto kind = base::fsutil::LstatKind(marker);
  if (!kind) return kind.error();
  if (*kind != base::fsutil::FileKind::kRegular) return kInvalidAIImportMarker;
  auto held = base::fsutil::ReadFileCapped(marker, kMaxAISecretFile);
  if (!held) return held.error();
  return *held == pending ? base::Error() : kAISecretAlreadyImported;
}

// Uses rename and not link because the pending marker has to be replaced in one step. After a
// successful rename the temporary name no longer exists, so the unlink finds nothing.
base::Error CompleteAIImport(const std::string& marker, const std::string& identity) {
  auto temp = WriteTemporary(marker, ".varnestra-ai-import-", "imported:" + identity);
  if (!temp) return temp.error();
  base::Error err;
  if (::rename(temp->c_str(), marker.c_str()) != 0) err = AIErrno("rename " + marker, errno);
  ::unlink(temp->c_str());
  return err;
}

}  // namespace

base::Error ExportAISecret(const base::Context& ctx, const FinishSourceOptions& options,
                           const Challenge& c, ai::ProviderSecretStore* secrets,
                           const std::string& destination) {
  if (secrets == nullptr || c.State != "VERIFIED" || c.Product != "VARNESTRA") {
    return kVerifiedTransferRequired;
  }
  auto frozen = markers::SourceFrozen(ctx, options.AttachmentDir);
  if (!frozen || !*frozen) return kSourceNotFrozen;
  auto path = markers::MarkerPath(options.AttachmentDir, markers::kSourceBindingSuffix);
  if (!path) return path.error();
  auto binding = ReadSourceBinding(*path);
  if (!binding) return binding.error();
  // Installation IDs are compared without regard to ASCII case, the other fields exactly.
  if (binding->TransferID != c.ID ||
      !base::strings::EqualFoldAscii(binding->InstallationID, c.InstallationID) ||
      binding->BackupDigest != c.BackupDigest ||
      binding->TargetEncryptionPublicKey != c.TargetEncryptionPublicKey ||
      binding->TargetProofPublicKey != c.TargetProofPublicKey ||
      binding->ProofNonce != c.ProofNonce) {
    return kSourceBindingMismatch;
  }
  // The manifest digest is not compared with the source binding, so it comes from the outcome,
  // which has to agree with the binding on the backup digest, keys and nonce and carry 64
  // lower-case hex digits.
  auto outcome = SourceOutcomeFor(ctx, options, *binding);
  if (!outcome) return outcome.error();
  if (outcome->state != "VERIFIED" || !base::encoding::IsLowerHex(outcome->manifestDigest, 64) ||
      outcome->backupDigest != binding->BackupDigest ||
      outcome->targetEncryptionPublicKey != binding->TargetEncryptionPublicKey ||
      outcome->targetProofPublicKey != binding->TargetProofPublicKey ||
      outcome->proofNonce != binding->ProofNonce) {
    return kVerifiedOutcomeMismatch;
  }
  // The key is read only after the checks above, so a refused export does not load it.
  auto key = secrets->Read(ctx);
  if (!key) return key.error();
  const machinetransfer::crypto::Transfer t{c.ID,
                                            c.InstallationID,
                                            c.Product,
                                            c.BackupDigest,
                                            outcome->manifestDigest,
                                            c.TargetProofPublicKey,
                                            c.TargetEncryptionPublicKey,
                                            c.ProofNonce};
  auto envelope =
      machinetransfer::crypto::SealSecret(t, machinetransfer::crypto::kAIProviderKeyPurpose, *key);
  // Wiped before the envelope is checked, so a failed seal leaves no plaintext in this string
  // either.
  AIWipe(*key);
  if (!envelope) return envelope.error();
  base::json::Writer w;
  w.BeginObject();
  w.Key("transferId").String(c.ID);
  w.Key("installationId").String(c.InstallationID);
  w.Key("backupDigest").String(c.BackupDigest);
  w.Key("manifestDigest").String(outcome->manifestDigest);
  w.Key("envelope");
  EnvelopeJson(w, *envelope);
  w.EndObject();
  // An existing file at destination is kept and reported as kMarkerExists.
  return LinkNew(destination, ".varnestra-ai-export-", w.str());
}

base::Error ImportAISecret(const base::Context& ctx, std::string_view attachment_dir,
                           const Challenge& c, ai::ProviderSecretStore* secrets,
                           base::pg::Pool* database, const std::string& encrypted_file,
                           const VerifyRestored& verify_restored) {
  auto quarantined = markers::Active(ctx, attachment_dir);
  if (!quarantined || !*quarantined || secrets == nullptr || database == nullptr ||
      !verify_restored || c.Product != "VARNESTRA" || c.State != "VERIFIED") {
    return kVerifiedTargetRequired;
  }
  auto binding_path = markers::MarkerPath(attachment_dir, markers::kTargetBindingSuffix);
  if (!binding_path) return binding_path.error();
  auto binding_text = base::fsutil::ReadFileCapped(*binding_path, kMaxAISecretFile);
  if (!binding_text) return binding_text.error();
  auto binding = base::json::Parse(*binding_text);
  if (!binding || !binding->is_object() || StringMember(*binding, "transferId") != c.ID ||
      StringMember(*binding, "backupDigest") != c.BackupDigest ||
      StringMember(*binding, "targetProofPublicKey") != c.TargetProofPublicKey ||
      StringMember(*binding, "targetEncryptionPublicKey") != c.TargetEncryptionPublicKey) {
    return kTargetBindingMismatch;
  }
  const std::string manifest_digest = StringMember(*binding, "manifestDigest");
  // The database names its own installation, which ties the challenge to the restored data and not
  // just to files on disk.
  auto row =
      database->QueryRow(ctx, "SELECT installation_id::text FROM company_binding WHERE singleton");
  if (!row) return row.error();
  auto installation = row->Get<std::string>(0);
  if (!installation) return installation.error();
  if (!base::strings::EqualFoldAscii(*installation, c.InstallationID))
    return kTargetInstallationMismatch;
  auto restored = verify_restored(ctx);
  if (!restored) return restored.error();
  if (restored->BackupDigest != c.BackupDigest || restored->ManifestDigest != manifest_digest ||
      !base::strings::EqualFoldAscii(restored->InstallationID, *installation)) {
    return kSnapshotChanged;
  }
  auto keys_path = markers::MarkerPath(attachment_dir, markers::kTargetKeysSuffix);
  if (!keys_path) return keys_path.error();
  auto keys = ReadPrivateKeys(*keys_path);
  if (!keys) return keys.error();

  auto kind = base::fsutil::LstatKind(encrypted_file);
  if (!kind) return kind.error();
  // LstatKind does not follow links, so a symbolic link to a valid file is refused as well.
  if (*kind != base::fsutil::FileKind::kRegular) return kInvalidAISecretFile;
  auto bytes = base::fsutil::ReadFileCapped(encrypted_file, kMaxAISecretFile);
  if (!bytes) {
    if (base::Is(bytes.error(), base::fsutil::kFileTooLarge)) return kInvalidAISecretFile;
    return bytes.error();
  }
  auto file = base::json::Parse(*bytes);
  const base::json::Value* env = file ? file->Find("envelope") : nullptr;
  // These plain members are compared before decryption, so a file for another transfer fails with
  // kAISecretMismatch and not with a decryption error.
  if (!file || env == nullptr || !env->is_object() || StringMember(*file, "transferId") != c.ID ||
      !base::strings::EqualFoldAscii(StringMember(*file, "installationId"), c.InstallationID) ||
      StringMember(*file, "backupDigest") != c.BackupDigest ||
      StringMember(*file, "manifestDigest") != manifest_digest) {
    return kAISecretMismatch;
  }
  const machinetransfer::crypto::SecretEnvelope envelope{StringMember(*env, "version"),
                                                         StringMember(*env, "purpose"),
                                                         StringMember(*env, "ephemeralPublicKey"),
                                                         StringMember(*env, "salt"),
                                                         StringMember(*env, "nonce"),
                                                         StringMember(*env, "ciphertext")};
  // Same fields in the same order as in ExportAISecret; only the manifest digest has another
  // source, here the target binding.
  const machinetransfer::crypto::Transfer t{c.ID,
                                            c.InstallationID,
                                            c.Product,
                                            c.BackupDigest,
                                            manifest_digest,
                                            c.TargetProofPublicKey,
                                            c.TargetEncryptionPublicKey,
                                            c.ProofNonce};
  auto key = machinetransfer::crypto::OpenSecret(t, machinetransfer::crypto::kAIProviderKeyPurpose,
                                                 envelope, &keys->encryption);
  if (!key) return key.error();
  // Wipes the key on every return from here on. It is declared after key, so it is destroyed first
  // and the reference is still valid.
  struct WipeKey {
    std::string& key;
    ~WipeKey() { AIWipe(key); }
  } wipe{*key};

  // The hash covers the whole file, so a second export with different bytes has a different
  // identity and cannot resume a pending import.
  const std::string identity = c.ID + ":" + base::crypto::Sha256Hex(*bytes);
  auto marker = markers::MarkerPath(attachment_dir, markers::kAIImportedSuffix);
  if (!marker) return marker.error();
  // The claim has to be on disk before the store changes. If the process stops after Replace, the
  // pending marker lets the same file run again, while a different file is refused.
  if (base::Error err = BeginAIImport(*marker, identity)) return err;
  if (base::Error err = secrets->Replace(ctx, *key)) return err;
  // Reads the key back and compares it before the marker is completed. On a mismatch the marker
  // stays pending, so the same file can be tried again.
  auto stored = secrets->Read(ctx);
  const bool same = stored && *stored == *key;
  if (stored) AIWipe(*stored);
  if (!same) return kAISecretNotPersisted;
  return CompleteAIImport(*marker, identity);
}

}  // namespace platform::machinetransfer::steps
