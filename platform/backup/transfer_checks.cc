/*
 * Compares a database and its attachment folder with a backup manifest, and on the target
 * condenses the findings into one SHA-256. Both checks hash the attachments and run CompareLive
 * inside a CheckSnapshot; the first failure ends the check. The target check first requires an
 * offline, quarantined installation and a backup that passes Verify. It then takes the
 * installation id, migration version and row counts from the same snapshot, so that they describe
 * one state of the database. Files lie outside that snapshot. The result is handed out only after
 * the snapshot has been committed.
 */
#include "platform/backup/transfer_checks.h"

#include <array>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/pg/pool.h"
#include "base/pg/row.h"
#include "platform/backup/backup.h"
#include "platform/backup/exchange_keys.h"
#include "platform/backup/paths.h"
#include "platform/backup/tools.h"
#include "platform/machinetransfer/markers/transfer.h"
#include "platform/schema/platformdb/fingerprint.h"

namespace platform::backup {
namespace {

// Puts the length, as four big-endian bytes, before each field, so that field borders are part of
// the digest: "ab", "c" and "a", "bc" hash differently although their text joined is the same. A
// field must be shorter than 4 GiB for its length to fit. Changing this encoding, or the order of
// the calls, changes the resulting digests.
void WriteFields(base::crypto::Sha256Hasher& hash, std::initializer_list<std::string_view> fields) {
  for (std::string_view field : fields) {
    const auto n = static_cast<std::uint32_t>(field.size());
    const std::array<std::uint8_t, 4> length = {
        static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
        static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    hash.Update(length);
    hash.Update(field);
  }
}

// One connection and one read-only repeatable-read snapshot, rolled back and closed on exit.
class CheckSnapshot {
 public:
  static base::Result<std::unique_ptr<CheckSnapshot>> Begin(const base::Context& ctx,
                                                            std::string_view url) {
    auto pool = base::pg::Pool::Open(ctx, url, SessionPoolOptions());
    if (!pool) return base::Fail(pool.error());
    auto tx = pool->Begin(ctx, {base::pg::Isolation::kRepeatableRead, true});
    // No CheckSnapshot exists yet whose destructor would close the pool, so it is closed by hand.
    if (!tx) {
      pool->Close();
      return base::Fail(tx.error());
    }
    return std::unique_ptr<CheckSnapshot>(new CheckSnapshot(std::move(*pool), std::move(*tx)));
  }
  // The transaction ends before the pool closes, because it runs on the pool's connection. The
  // rollback uses the background context, since the caller's may have ended by now.
  ~CheckSnapshot() {
    if (tx_) (void)tx_->Rollback(base::Context::Background());
    tx_.reset();
    pool_.Close();
  }
  base::pg::Tx& tx() { return *tx_; }
  // Drops the transaction even when the commit fails, so the destructor does not roll it back
  // again. After this call tx() must not be used.
  base::Error Commit(const base::Context& ctx) {
    base::Error err = tx_->Commit(ctx);
    tx_.reset();
    return err;
  }

 private:
  CheckSnapshot(base::pg::Pool pool, base::pg::Tx tx)
      : pool_(std::move(pool)), tx_(std::move(tx)) {}
  base::pg::Pool pool_;
  // Empty once Commit has run.
  std::optional<base::pg::Tx> tx_;
};

// Checks the exchange identity in the database, then the key file, then the business data. The
// callers have already refused a manifest without a fingerprint.
base::Error CompareLive(const base::Context& ctx, base::pg::Tx& tx, const Manifest& manifest,
                        const std::string& attachment_dir) {
  if (base::Error err = VerifyExchangeIdentity(ctx, tx, manifest.ProductExchangeKey)) return err;
  // The key is looked for from the parent of the attachment folder: for "/srv/app/attachments"
  // that is "/srv/app". The path is made absolute first, because a relative one may not name its
  // parent.
  auto abs = base::fsutil::AbsolutePath(attachment_dir);
  if (!abs) return abs.error();
  if (base::Error err =
          VerifyExchangeKey(base::fsutil::DirPath(*abs), manifest.ProductExchangeKey)) {
    return err;
  }
  auto live = schema::platformdb::BusinessFingerprint(ctx, tx);
  if (!live) return live.error();
  return schema::platformdb::CompareBusinessFingerprints(manifest.BusinessFingerprint, *live);
}

}  // namespace

// Hashes the raw bytes of the manifest, not its decoded content, so even a change of white space
// gives another digest.
base::Result<std::string> DigestManifest(std::string_view backup_dir) {
  std::string dir(backup_dir);
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Trailing slashes are gone by now, except for the root itself. Reading is capped at 1 GiB.
  auto bytes =
      base::fsutil::ReadFileCapped(dir + "/" + std::string(kManifestName), std::size_t{1} << 30);
  if (!bytes) return base::Fail(bytes.error());
  return base::crypto::Sha256Hex(*bytes);
}

// The attachments are hashed before the snapshot opens, so a long read of files does not hold a
// transaction open on the live database. Nothing is written, so leaving the snapshot to its
// destructor's rollback is enough.
base::Error VerifySourceSnapshot(const base::Context& ctx, std::string_view database_url,
                                 const std::string& attachment_dir, const Manifest& manifest) {
  if (!manifest.BusinessFingerprint) return kTransferNeedsFingerprint;
  auto files = VerifyAttachmentFiles(attachment_dir, manifest.Attachments);
  if (!files) return files.error();
  auto snapshot = CheckSnapshot::Begin(ctx, database_url);
  if (!snapshot) return snapshot.error();
  return CompareLive(ctx, (*snapshot)->tx(), manifest, attachment_dir);
}

// The order matters: the conditions on the installation come first, then the backup, and only then
// is the restored data measured against that backup's manifest.
base::Result<TargetResult> VerifyTarget(const base::Context& ctx, const TargetOptions& options) {
  if (base::Error err = RequireOffline(ctx, options.HealthURL)) return base::Fail(err);
  auto quarantined = machinetransfer::markers::Active(ctx, options.AttachmentDir);
  if (!quarantined) return base::Fail(quarantined.error());
  if (!*quarantined) return base::Fail(kTargetNotQuarantined);
  auto manifest = Verify(options.BackupDir);
  if (!manifest) return base::Fail(manifest.error());
  if (!manifest->BusinessFingerprint) return base::Fail(kTransferNeedsFingerprint);
  if (base::Error err =
          VerifyRestoredData(ctx, options.DatabaseURL, options.AttachmentDir, *manifest)) {
    return base::Fail(err);
  }
  auto backup_digest = DigestManifest(options.BackupDir);
  if (!backup_digest) return base::Fail(backup_digest.error());

  // VerifyRestoredData was given the URL and not this transaction. CompareLive therefore runs
  // again here, within the snapshot that also supplies the counts for the digest.
  auto snapshot = CheckSnapshot::Begin(ctx, options.DatabaseURL);
  if (!snapshot) return base::Fail(snapshot.error());
  base::pg::Tx& tx = (*snapshot)->tx();
  if (base::Error err = CompareLive(ctx, tx, *manifest, options.AttachmentDir)) {
    return base::Fail(err);
  }
  auto installation_row =
      tx.QueryRow(ctx, "SELECT installation_id::text FROM company_binding WHERE singleton");
  if (!installation_row) {
    return base::Fail(base::Wrap(installation_row.error(), "read restored installation"));
  }
  auto installation = installation_row->Get<std::string>(0);
  if (!installation) {
    return base::Fail(base::Wrap(installation.error(), "read restored installation"));
  }
  // The probe is optional; an empty function skips it. It runs in the same snapshot and gets the
  // installation id just read.
  if (options.ProbeRestoredKeys) {
    if (base::Error err = options.ProbeRestoredKeys(ctx, tx, *installation)) return base::Fail(err);
  }
  auto version_row =
      tx.QueryRow(ctx, "SELECT max(version_id) FROM goose_db_version WHERE is_applied");
  if (!version_row) return base::Fail(version_row.error());
  // max() over no rows is NULL, hence the optional. An empty value differs from every number, so a
  // database with no applied migration fails the comparison below.
  auto version = version_row->Get<std::optional<std::int64_t>>(0);
  if (!version) return base::Fail(version.error());
  if (*version != manifest->MigrationVersion) return base::Fail(kMigrationChangedDuringProof);

  base::crypto::Sha256Hasher hash;
  const std::string migration = std::to_string(manifest->MigrationVersion);
  const std::string record_count = std::to_string(manifest->Attachments.size());
  // The leading text separates this digest from other uses of the hash and names its layout. The
  // number of attachments precedes their records, so that these cannot run into the fields that
  // follow.
  WriteFields(hash, {"target-restore/v1", *backup_digest, migration, record_count});
  auto files = VerifyAttachmentFiles(options.AttachmentDir, manifest->Attachments);
  if (!files) return base::Fail(files.error());
  for (const FileRecord& r : *files) {
    WriteFields(hash, {r.Path, std::to_string(r.Size), r.SHA256});
  }
  // An exchange key counts as one more file: 10 attachments and a key give 11.
  std::int64_t verified_files = static_cast<std::int64_t>(manifest->Attachments.size());
  if (const auto& key = manifest->ProductExchangeKey) {
    WriteFields(hash, {key->Path, std::to_string(key->Size), key->SHA256});
    ++verified_files;
  }
  // The fixed order makes the digest repeatable, as pg_tables promises none. The migration table
  // is left out; its version is already in the hash.
  auto tables = tx.Query(ctx,
                         "SELECT schemaname::text, tablename::text FROM pg_tables WHERE "
                         "schemaname = 'public' AND tablename <> 'goose_db_version' "
                         "ORDER BY schemaname, tablename");
  if (!tables) return base::Fail(tables.error());
  WriteFields(hash, {std::to_string(tables->size())});
  // Each table adds its name and exact row count, such as "public.orders" and "42". An empty table
  // is included with "0".
  for (const base::pg::Row& row : *tables) {
    auto schema = row.Get<std::string>(0);
    auto table = row.Get<std::string>(1);
    if (!schema) return base::Fail(schema.error());
    if (!table) return base::Fail(table.error());
    // Names from the catalogue, quoted whole: they cannot change the statement.
    auto count = tx.QueryRow(
        ctx, "SELECT count(*) FROM " + schema::platformdb::QuotedTableName(*schema, *table));
    if (!count) return base::Fail(count.error());
    auto n = count->Get<std::int64_t>(0);
    if (!n) return base::Fail(n.error());
    WriteFields(hash, {*schema + "." + *table, std::to_string(*n)});
  }
  // A failed commit discards the finished digest.
  if (base::Error err = (*snapshot)->Commit(ctx)) return base::Fail(err);
  return TargetResult{*backup_digest, base::encoding::HexEncode(hash.Finish()),
                      *installation,  manifest->MigrationVersion,
                      verified_files, static_cast<std::int64_t>(tables->size())};
}

}  // namespace platform::backup
