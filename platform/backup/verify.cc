/*
 * Checks a backup folder against its own manifest and returns the decoded manifest for callers to
 * go on with. The manifest is read and its version and fingerprint shape are checked before the
 * paths in it are followed. VerifyRecord then hashes the dump and the attachments, and the gateway
 * secret and exchange key, where present, come last. No database is consulted, so the fingerprint
 * is tested for form and not for truth.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "platform/backup/backup.h"
#include "platform/backup/exchange_keys.h"
#include "platform/backup/parallel.h"
#include "platform/backup/paths.h"
#include "platform/backup/private_files.h"

namespace platform::backup {
namespace {

// A manifest may lack a fingerprint, but one that is present must have entries. A count of zero is
// valid.
base::Error CheckFingerprintShape(const schema::platformdb::Fingerprint& fingerprint) {
  if (fingerprint.empty()) return base::Error("invalid business fingerprint");
  for (const auto& [name, fp] : fingerprint) {
    if (name.empty() || fp.Count < 0 || !IsLowerHexDigest(fp.SHA256)) {
      return base::Error("invalid business fingerprint for " + name);
    }
  }
  return {};
}

// One record: a regular file reached without any link below the root, with its size and digest.
base::Error VerifyRecord(const std::string& root, const FileRecord& record) {
  auto path = BackupPath(root, record.Path);
  if (!path) return path.error();
  // Looking at the kind before opening keeps a FIFO from blocking the open below.
  auto kind = base::fsutil::LstatKind(*path);
  if (!kind) return base::Wrap(kind.error(), "read backup file metadata");
  const base::Error not_regular("backup path is not a regular file: " + record.Path);
  if (*kind != base::fsutil::FileKind::kRegular) return not_regular;
  // Cuts the root and its slash from the path: with root "/srv/b", 6 + 1 characters leave
  // "db.dump" of "/srv/b/db.dump". The root "/" already ends in its slash, so only one character
  // goes.
  const std::string relative = path->substr(root.size() + (root == "/" ? 0 : 1));
  auto fd = OpenNoLinks(root, relative, O_RDONLY);
  if (!fd) {
    if (base::Is(fd.error(), kLinkOnPath)) return not_regular;
    return base::Wrap(fd.error(), "verify " + record.Path);
  }
  struct stat st {};
  // Asks the open descriptor again, because the name may have come to mean another file since the
  // first look. The hash below reads this same descriptor.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_regular;
  auto digest = HashFd(fd->get());
  if (!digest) return base::Wrap(digest.error(), "verify " + record.Path);
  if (digest->size != record.Size || digest->sha256 != record.SHA256) {
    return base::Error("backup file does not match manifest: " + record.Path);
  }
  return {};
}

}  // namespace

base::Result<Manifest> Verify(std::string_view backup_dir) {
  auto root = base::fsutil::AbsolutePath(backup_dir);
  if (!root) return base::Fail(root.error());
  const std::string manifest_path = base::fsutil::JoinPath({*root, kManifestName});
  auto kind = base::fsutil::LstatKind(manifest_path);
  if (!kind) return base::Fail(base::Wrap(kind.error(), "read manifest metadata"));
  if (*kind != base::fsutil::FileKind::kRegular)
    return base::Fail("manifest is not a regular file");
  auto fd = OpenNoLinks(*root, kManifestName, O_RDONLY);
  if (!fd) {
    if (base::Is(fd.error(), kLinkOnPath)) return base::Fail("manifest is not a regular file");
    return base::Fail(base::Wrap(fd.error(), "read manifest"));
  }
  // Reads through the descriptor's /proc entry, so the file opened without links is the one read,
  // and the name is not looked up again. The descriptor must stay open until the read is done.
  auto text = base::fsutil::ReadFileCapped("/proc/self/fd/" + std::to_string(fd->get()),
                                           std::size_t{1} << 30);
  if (!text) return base::Fail(base::Wrap(text.error(), "read manifest"));
  auto manifest = DecodeManifest(*text);
  if (!manifest) return base::Fail(base::Wrap(manifest.error(), "decode manifest"));
  if (manifest->Version != kManifestVersion) {
    return base::Fail("unsupported manifest version " + QuoteText(manifest->Version));
  }
  if (manifest->BusinessFingerprint) {
    if (base::Error err = CheckFingerprintShape(*manifest->BusinessFingerprint)) {
      return base::Fail(err);
    }
  }
  // The dump first, then the attachments in manifest order; the first mismatch is reported.
  if (base::Error err = ForEachInOrder(manifest->Attachments.size() + 1, [&](std::size_t i) {
        // Index 0 is the dump, and the others are shifted by one: with 3 attachments there are 4
        // records, and i = 3 is Attachments[2].
        return VerifyRecord(*root, i == 0 ? manifest->DatabaseDump : manifest->Attachments[i - 1]);
      })) {
    return base::Fail(err);
  }
  // The folder's own privacy matters only when the backup holds a key or a secret; other backups
  // skip this check.
  if (manifest->ProductExchangeKey || manifest->B2BGatewaySecret) {
    if (base::Error err = VerifyPrivatePath(*root, true)) return base::Fail(err);
  }
  if (manifest->B2BGatewaySecret) {
    // The secret is read only to prove that it matches its record, and is wiped at once.
    auto secret = ReadGatewaySecret(*root, *manifest->B2BGatewaySecret);
    if (!secret) return base::Fail(secret.error());
    Wipe(*secret);
  }
  if (manifest->ProductExchangeKey) {
    if (base::Error err = VerifyExchangeKey(*root, manifest->ProductExchangeKey)) {
      return base::Fail(err);
    }
  }
  return manifest;
}

}  // namespace platform::backup
