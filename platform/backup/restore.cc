#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/pg/pool.h"
#include "base/pg/row.h"
#include "platform/backup/backup.h"
#include "platform/backup/exchange_keys.h"
#include "platform/backup/parallel.h"
#include "platform/backup/paths.h"
#include "platform/backup/private_files.h"
#include "platform/backup/tools.h"
#include "platform/machinetransfer/markers/writer.h"
#include "platform/schema/platformdb/fingerprint.h"

namespace platform::backup {
namespace {

constexpr std::string_view kAttachmentsPrefix = "attachments/";

base::Result<base::pg::Pool> OpenOne(const base::Context& ctx, std::string_view url) {
  return base::pg::Pool::Open(ctx, url, SessionPoolOptions());
}

struct RemoveTree {
  std::string path;
  ~RemoveTree() {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

base::Error RestoreDatabase(const base::Context& ctx, std::string_view program,
                            std::string_view url, const std::string& dump) {
  auto tool = DatabaseToolURL(url);
  if (!tool) return tool.error();
  const int raw = ::open(dump.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return ErrnoFailure("open " + dump, errno);
  base::fsutil::UniqueFd fd(raw);
  base::Error run = RunDatabaseTool(
      ctx, program, {"--exit-on-error", "--no-owner", "--no-privileges", "--dbname=" + tool->first},
      tool->second, fd.get(), -1);
  Wipe(tool->second);
  return base::Wrap(run, "run pg_restore");
}

// What Restore does once the quarantine marker is in place; any failure here leaves it.
base::Error RestoreQuarantined(const base::Context& ctx, const RestoreOptions& options,
                               const Manifest& manifest, const std::string& backup_root,
                               const std::string& temp, const std::string& target,
                               const std::string& parent, const std::string& staging,
                               const std::string& gateway_secret) {
  auto dump = BackupPath(backup_root, manifest.DatabaseDump.Path);
  if (!dump) return dump.error();
  if (base::Error err = RestoreDatabase(ctx, options.PGRestorePath, options.DatabaseURL, *dump)) {
    return err;
  }
  if (base::Error err = VerifyRestoredData(ctx, options.DatabaseURL, temp, manifest)) return err;
  {
    auto pool = OpenOne(ctx, options.DatabaseURL);
    if (!pool) return pool.error();
    auto tx = pool->Begin(ctx, {base::pg::Isolation::kRepeatableRead, true});
    if (!tx) {
      pool->Close();
      return tx.error();
    }
    base::Error err = VerifyExchangeIdentity(ctx, *tx, manifest.ProductExchangeKey);
    if (!err && manifest.BusinessFingerprint) {
      auto snapshot = schema::platformdb::ExportSnapshot(ctx, *tx);
      auto restored =
          snapshot ? schema::platformdb::BusinessFingerprint(
                         ctx, *tx,
                         schema::platformdb::SnapshotReaders{
                             .url = options.DatabaseURL,
                             .snapshot = *snapshot,
                             .client_connection_check_interval = kVanishedClientCheck})
                   : base::Result<schema::platformdb::Fingerprint>(base::Fail(snapshot.error()));
      err = restored ? schema::platformdb::CompareBusinessFingerprints(manifest.BusinessFingerprint,
                                                                       *restored)
                     : restored.error();
    }
    (void)tx->Rollback(base::Context::Background());
    pool->Close();
    if (err) return err;
  }
  // Installed before anything can start on the restored data and open its sealed values.
  if (manifest.B2BGatewaySecret) {
    if (base::Error err = InstallGatewaySecret(ctx, *options.GatewaySecret, gateway_secret)) {
      return err;
    }
  }
  if (base::Error err = SyncFileSystem(temp)) return err;
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Wrap(ErrnoFailure("rename", errno), "complete attachment restore");
  }
  if (base::Error err = SyncDirectory(parent)) return err;
  if (manifest.ProductExchangeKey) {
    if (base::Error err = PublishExchangeKey(staging, parent, *manifest.ProductExchangeKey)) {
      return err;
    }
    if (base::Error err = VerifyExchangeKey(parent, manifest.ProductExchangeKey)) return err;
  }
  return {};
}

}  // namespace

base::Error RequireEmptyDatabase(const base::Context& ctx, std::string_view url) {
  auto pool = OpenOne(ctx, url);
  if (!pool) return base::Wrap(pool.error(), "connect restore database");
  auto row = pool->QueryRow(ctx, "SELECT count(*) FROM pg_tables WHERE schemaname = 'public'");
  pool->Close();
  if (!row) return row.error();
  auto count = row->Get<std::int64_t>(0);
  if (!count) return count.error();
  if (*count != 0) return base::Error("restore database is not empty");
  return {};
}

base::Error CopyManifestAttachments(const std::string& backup_root, const std::string& target_root,
                                    const std::vector<FileRecord>& records) {
  return ForEachInOrder(records.size(), [&](std::size_t i) -> base::Error {
    const FileRecord& record = records[i];
    if (!record.Path.starts_with(kAttachmentsPrefix)) {
      return base::Error("invalid attachment backup path " + QuoteText(record.Path));
    }
    auto source = BackupPath(backup_root, record.Path);
    if (!source) return source.error();
    auto target = BackupPath(target_root, record.Path.substr(kAttachmentsPrefix.size()));
    if (!target) return target.error();
    // A folder link inside the backup must not bring in a file from elsewhere.
    const std::string relative = source->substr(backup_root.size() + 1);
    auto fd = OpenNoLinks(backup_root, relative, O_RDONLY);
    if (!fd) {
      if (base::Is(fd.error(), kLinkOnPath)) {
        return base::Error("backup path is not a regular file: " + record.Path);
      }
      return fd.error();
    }
    if (base::Error err = base::fsutil::EnsureDir(base::fsutil::DirPath(*target), 0700)) return err;
    return CopyFileFd(fd->get(), *source, *target);
  });
}

base::Error VerifyRestoredData(const base::Context& ctx, std::string_view url,
                               const std::string& attachment_root, const Manifest& manifest) {
  auto pool = OpenOne(ctx, url);
  if (!pool) return pool.error();
  struct ClosePool {
    base::pg::Pool& pool;
    ~ClosePool() { pool.Close(); }
  } close{*pool};
  auto version_row =
      pool->QueryRow(ctx, "SELECT max(version_id) FROM goose_db_version WHERE is_applied");
  if (!version_row) return version_row.error();
  auto version = version_row->Get<std::int64_t>(0);
  if (!version) return version.error();
  if (*version != manifest.MigrationVersion) {
    return base::Error(fmt::format("restored migration version = {}, want {}", *version,
                                   manifest.MigrationVersion));
  }
  std::map<std::string, const FileRecord*> records;
  for (const FileRecord& r : manifest.Attachments) records.emplace(r.Path, &r);

  std::vector<DatabaseAttachment> rows;
  base::Error row_error;
  auto conn = pool->Acquire(ctx);
  if (!conn) return conn.error();
  auto count = conn->QueryEach(
      ctx, "SELECT storage_key, size_bytes, sha256 FROM attachment_versions ORDER BY storage_key",
      [&](const base::pg::Row& row) -> base::Error {
        auto key = row.Get<std::string>(0);
        auto size = row.Get<std::int64_t>(1);
        auto sha = row.Get<std::string>(2);
        if (!key || !size || !sha) {
          row_error = !key ? key.error() : !size ? size.error() : sha.error();
          return row_error;
        }
        rows.push_back({std::move(*key), *size, std::move(*sha)});
        return {};
      });
  // Each row's metadata and then its file, in storage-key order; the files are hashed several
  // at a time, and the first row that fails is reported, before a failure to read later rows.
  if (base::Error err = ForEachInOrder(rows.size(), [&](std::size_t i) -> base::Error {
        const DatabaseAttachment& row = rows[i];
        auto rel = AttachmentStoragePath(row.StorageKey);
        if (!rel) return rel.error();
        auto it = records.find("attachments/" + *rel);
        if (it == records.end() || it->second->Size != row.Size ||
            it->second->SHA256 != row.SHA256) {
          return base::Error("restored attachment metadata mismatch: " + row.StorageKey);
        }
        auto path = BackupPath(attachment_root, *rel);
        if (!path) return path.error();
        auto digest = HashFile(*path);
        if (!digest) return digest.error();
        if (digest->size != row.Size || digest->sha256 != row.SHA256) {
          return base::Error("restored attachment file mismatch: " + row.StorageKey);
        }
        return {};
      })) {
    return err;
  }
  if (row_error) return row_error;
  if (!count) return count.error();
  if (static_cast<std::size_t>(*count) != manifest.Attachments.size()) {
    return base::Error(fmt::format("restored attachment count = {}, want {}", *count,
                                   manifest.Attachments.size()));
  }
  return {};
}

base::Result<Manifest> Restore(const base::Context& ctx, const RestoreOptions& options) {
  if (base::Error err = RequireOffline(ctx, options.HealthURL)) return base::Fail(err);
  auto manifest = Verify(options.BackupDir);
  if (!manifest) return base::Fail(manifest.error());
  if (base::Error err = RequireEmptyDatabase(ctx, options.DatabaseURL)) return base::Fail(err);
  auto target = base::fsutil::AbsolutePath(options.AttachmentDir);
  if (!target) return base::Fail(target.error());
  struct stat st {};
  if (::lstat(target->c_str(), &st) == 0) {
    return base::Fail("restore attachment directory already exists");
  }
  if (errno != ENOENT) return base::Fail(ErrnoFailure("lstat " + *target, errno));
  auto backup_root = base::fsutil::AbsolutePath(options.BackupDir);
  if (!backup_root) return base::Fail(backup_root.error());

  const std::string parent = base::fsutil::DirPath(*target);
  if (base::Error err = base::fsutil::EnsureDir(parent, 0750)) return base::Fail(err);
  if (base::Error err = UnlinkedPath(parent)) return base::Fail(err);

  auto staging = PrepareExchangeRestore(parent, manifest->ProductExchangeKey);
  if (!staging) return base::Fail(staging.error());
  RemoveTree remove_staging{*staging};
  if (manifest->ProductExchangeKey) {
    auto key = ReadExchangeKey(*backup_root, manifest->ProductExchangeKey->Path);
    if (!key) return base::Fail(key.error());
    auto staged = BackupPath(*staging, manifest->ProductExchangeKey->Path);
    base::Error err = staged ? WritePrivateFile(*staged, key->bytes) : staged.error();
    Wipe(key->bytes);
    if (err) return base::Fail(err);
    if (base::Error verify = VerifyExchangeKey(*staging, manifest->ProductExchangeKey)) {
      return base::Fail(verify);
    }
  }

  std::string gateway_secret;
  struct WipeSecret {
    std::string& bytes;
    ~WipeSecret() { Wipe(bytes); }
  } wipe_secret{gateway_secret};
  if (manifest->B2BGatewaySecret) {
    if (options.GatewaySecret == nullptr) return base::Fail(kGatewaySecretNeedsStore);
    auto secret = ReadGatewaySecret(*backup_root, *manifest->B2BGatewaySecret);
    if (!secret) return base::Fail(secret.error());
    gateway_secret = std::move(*secret);
  }

  const std::string name = target->substr(parent.size() + (parent == "/" ? 0 : 1));
  auto temp = MakeTempDirectory(parent, "." + name + ".restore-");
  if (!temp) return base::Fail(temp.error());
  RemoveTree remove_temp{*temp};
  if (base::Error err = CopyManifestAttachments(*backup_root, *temp, manifest->Attachments)) {
    return base::Fail(err);
  }
  if (base::Error err = machinetransfer::markers::Enter(*target)) {
    return base::Fail(
        base::Wrap(err,
                   "restore incomplete; target remains quarantined; inspect and clean the restored "
                   "database and files before retrying"));
  }
  if (base::Error err = RestoreQuarantined(ctx, options, *manifest, *backup_root, *temp, *target,
                                           parent, *staging, gateway_secret)) {
    return base::Fail(
        base::Wrap(err,
                   "restore incomplete; target remains quarantined; inspect and clean the restored "
                   "database and files before retrying"));
  }
  return manifest;
}

}  // namespace platform::backup
