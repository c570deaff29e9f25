/*
 * Carries one small secret through a backup: from the machine's store into an owner-only file,
 * back out of that file after checks, and into a store again. The copy step returns a record of
 * path, size and digest, and the read step later accepts the file only if it agrees with that
 * record. A read that fails its checks wipes what it had loaded.
 */
#include "platform/backup/gateway_secret.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/crypto/hmac.h"
#include "base/crypto/sha2.h"
#include "base/fsutil/path.h"
#include "platform/backup/paths.h"
#include "platform/backup/private_files.h"

namespace platform::backup {

// The path must equal the fixed one, so a record cannot direct ReadGatewaySecret to some other
// file in the backup.
base::Error ValidateGatewaySecretRecord(const std::optional<FileRecord>& record) {
  if (!record) return {};
  if (record->Path != kGatewaySecretPath || record->Size < 1 ||
      record->Size > static_cast<std::int64_t>(kMaxGatewaySecretBytes) ||
      !IsLowerHexDigest(record->SHA256)) {
    return kInvalidGatewaySecretRecord;
  }
  return {};
}

base::Result<std::optional<FileRecord>> CopyGatewaySecret(const base::Context& ctx,
                                                          GatewaySecretStore* store,
                                                          const std::string& root) {
  // No store, like a store without a secret further down, is a success without a record, so the
  // backup can go on.
  if (store == nullptr) return std::optional<FileRecord>();
  auto secret = store->Read(ctx);
  if (!secret) return base::Fail(base::Wrap(secret.error(), "read b2b gateway machine secret"));
  if (!*secret) return std::optional<FileRecord>();
  std::string bytes = std::move(**secret);
  // These are the size limits of the record check, so nothing is written that ReadGatewaySecret
  // would refuse: 1024 bytes pass, 0 and 1025 do not.
  if (bytes.empty() || bytes.size() > kMaxGatewaySecretBytes) {
    Wipe(bytes);
    return base::Fail(kInvalidGatewaySecretRecord);
  }
  const std::string path = base::fsutil::JoinPath({root, kGatewaySecretPath});
  const std::string folder = base::fsutil::DirPath(path);
  base::Error err = MakePrivateDirectory(folder);
  if (!err) err = WritePrivateFile(path, bytes);
  if (!err) err = SyncDirectory(folder);
  FileRecord record{std::string(kGatewaySecretPath), static_cast<std::int64_t>(bytes.size()),
                    base::crypto::Sha256Hex(bytes)};
  // The wipe follows the digest, which needs the bytes, and precedes the error check, so a failed
  // write clears them too.
  Wipe(bytes);
  if (err) return base::Fail(err);
  return std::optional<FileRecord>(std::move(record));
}

base::Result<std::string> ReadGatewaySecret(const std::string& root, const FileRecord& record) {
  if (base::Error err = ValidateGatewaySecretRecord(record)) return base::Fail(err);
  auto path = BackupPath(root, record.Path);
  if (!path) return base::Fail(path.error());
  if (base::Error err = VerifyPrivatePath(base::fsutil::DirPath(*path), true)) {
    return base::Fail(err);
  }
  if (base::Error err = VerifyPrivatePath(*path, false)) return base::Fail(err);
  auto fd = OpenNoLinks(root, record.Path, O_RDONLY);
  if (!fd) {
    if (base::Is(fd.error(), kLinkOnPath)) return base::Fail(kReparsePoint);
    return base::Fail(fd.error());
  }
  // The spare byte exposes an oversized file: reading one of 5000 bytes stops at 1025, which
  // cannot equal a recorded size of at most 1024.
  std::string bytes(kMaxGatewaySecretBytes + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd->get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because later calls may change errno.
      const int err = errno;
      Wipe(bytes);
      return base::Fail(ErrnoFailure("read " + *path, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cut to the bytes read, so the digest does not cover the zero filling.
  bytes.resize(got);
  if (static_cast<std::int64_t>(got) != record.Size ||
      base::crypto::Sha256Hex(bytes) != record.SHA256) {
    Wipe(bytes);
    return base::Fail(kGatewaySecretMismatch);
  }
  return bytes;
}

base::Error InstallGatewaySecret(const base::Context& ctx, GatewaySecretStore& store,
                                 std::string_view bytes) {
  auto existing = store.Read(ctx);
  if (!existing) return base::Wrap(existing.error(), "read b2b gateway machine secret");
  if (*existing) {
    // An equal secret counts as installed, so a repeated restore succeeds without writing; a
    // different one stays in place and is reported.
    const bool same = base::crypto::ConstantTimeEqual(**existing, bytes);
    Wipe(**existing);
    return same ? base::Error() : kGatewaySecretExists;
  }
  return base::Wrap(store.Install(ctx, bytes), "install b2b gateway machine secret");
}

}  // namespace platform::backup
