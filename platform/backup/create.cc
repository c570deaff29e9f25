/*
 * Builds one backup directory while the server is down: a database dump, copies of the attachment
 * files, key files and a manifest describing them. Create drives the work inside a temporary
 * directory and renames it to its final name as the last change. ExportSnapshot holds one
 * transaction open so that the dump program, the attachment rows, the fingerprint and the exchange
 * identity see the same database state; its callback starts the dump and a thread that copies
 * attachments. That thread must be joined before its result is read, and the dump must end before
 * the transaction does. The copied files are then compared with the snapshot's rows.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/http/client.h"
#include "base/pg/pool.h"
#include "base/pg/row.h"
#include "base/timeutil/clock.h"
#include "platform/backup/backup.h"
#include "platform/backup/exchange_keys.h"
#include "platform/backup/paths.h"
#include "platform/backup/private_files.h"
#include "platform/backup/tools.h"
#include "platform/schema/platformdb/fingerprint.h"

namespace platform::backup {
namespace {

// 1 << 20 is 1,048,576 bytes, the most that one read or one copy_file_range call moves, and the
// size of the copy buffers.
constexpr std::size_t kCopyChunk = 1 << 20;

// The exported snapshot lives only as long as its transaction, so the transaction is held open
// until the dump has imported it; Finish ends it once.
class Snapshot {
 public:
  Snapshot(base::pg::Pool pool, base::pg::Tx tx) : pool_(std::move(pool)), tx_(std::move(tx)) {}
  // Covers early returns: if Finish has not run yet, this rolls back and closes the pool; after a
  // commit tx_ is empty and nothing happens.
  ~Snapshot() { (void)Finish(base::Context::Background(), false); }
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

  base::pg::Tx& tx() { return *tx_; }
  // Commits under ctx, or rolls back under a context nobody cancels; later calls do nothing.
  base::Error Finish(const base::Context& ctx, bool commit) {
    if (!tx_) return {};
    base::Error err = commit ? tx_->Commit(ctx) : tx_->Rollback(base::Context::Background());
    // The transaction goes before the pool it came from is closed. The empty tx_ marks the work as
    // done even when the commit or rollback failed, so a failed commit is not followed by a
    // rollback from the destructor.
    tx_.reset();
    pool_.Close();
    return err;
  }

 private:
  base::pg::Pool pool_;
  std::optional<base::pg::Tx> tx_;
};

// Values read within one transaction, together with the owner of that transaction. Destroying this
// ends the exported snapshot, so it has to be kept until the dump has finished.
struct ExportedSnapshot {
  std::string id;
  base::Time at;
  std::int64_t migration_version = 0;
  std::vector<DatabaseAttachment> rows;
  schema::platformdb::Fingerprint fingerprint;
  std::unique_ptr<Snapshot> finisher;
};

using CaptureIdentity = std::function<base::Error(base::pg::Tx&)>;

// exported runs as soon as the snapshot id is known, so that the dump can import it while the
// rest of the snapshot is read.
base::Result<ExportedSnapshot> ExportSnapshot(
    const base::Context& ctx, std::string_view url, const CaptureIdentity& capture,
    const std::function<base::Error(const std::string&)>& exported) {
  auto pool = base::pg::Pool::Open(ctx, url, SessionPoolOptions());
  if (!pool) return base::Fail(base::Wrap(pool.error(), "connect database"));
  // Repeatable read gives the queries of this transaction one fixed view of the database. Under
  // read committed, each statement could see newer commits, and the rows, the fingerprint and the
  // identity might then disagree.
  auto tx = pool->Begin(ctx, {base::pg::Isolation::kRepeatableRead, true});
  if (!tx) {
    // No Snapshot owns the pool at this point, so it is closed by hand; once the finisher exists,
    // that takes over.
    pool->Close();
    return base::Fail(base::Wrap(tx.error(), "begin backup snapshot"));
  }
  ExportedSnapshot out;
  out.finisher = std::make_unique<Snapshot>(*pool, std::move(*tx));
  base::pg::Tx& t = out.finisher->tx();

  auto head = t.QueryRow(ctx,
                         "SELECT pg_export_snapshot(), transaction_timestamp(), "
                         "(SELECT max(version_id) FROM goose_db_version WHERE is_applied)");
  if (!head) return base::Fail(base::Wrap(head.error(), "export backup snapshot"));
  auto id = head->Get<std::string>(0);
  auto at = head->Get<base::pg::UnixMicros>(1);
  auto version = head->Get<std::int64_t>(2);
  if (!id) return base::Fail(base::Wrap(id.error(), "export backup snapshot"));
  if (!at) return base::Fail(base::Wrap(at.error(), "export backup snapshot"));
  if (!version) return base::Fail(base::Wrap(version.error(), "export backup snapshot"));
  out.id = *id;
  out.at = base::Time::FromUnixMicros(at->value);
  out.migration_version = *version;
  // An error from the callback drops out, whose finisher rolls the transaction back and so ends
  // the exported snapshot.
  if (base::Error err = exported(out.id)) return base::Fail(err);

  // Keeps a column error apart from a query error, so that it is returned as it is and does not
  // get the "read attachment snapshot" prefix.
  base::Error row_error;
  auto listed = t.QueryEach(
      ctx, "SELECT storage_key, size_bytes, sha256 FROM attachment_versions ORDER BY storage_key",
      [&](const base::pg::Row& row) -> base::Error {
        auto key = row.Get<std::string>(0);
        auto size = row.Get<std::int64_t>(1);
        auto sha = row.Get<std::string>(2);
        if (!key || !size || !sha) {
          row_error = !key ? key.error() : !size ? size.error() : sha.error();
          return row_error;
        }
        out.rows.push_back({std::move(*key), *size, std::move(*sha)});
        return {};
      });
  if (row_error) return base::Fail(row_error);
  if (!listed) return base::Fail(base::Wrap(listed.error(), "read attachment snapshot"));

  // Large tables are sorted by several sessions of the exported snapshot at once.
  auto fingerprint = schema::platformdb::BusinessFingerprint(
      ctx, t,
      schema::platformdb::SnapshotReaders{
          .url = std::string(url),
          .snapshot = out.id,
          .client_connection_check_interval = kVanishedClientCheck});
  if (!fingerprint) return base::Fail(fingerprint.error());
  out.fingerprint = std::move(*fingerprint);
  // Runs on the same transaction as the reads above, so what it learns from the database belongs
  // to the same snapshot as the attachment rows.
  if (base::Error err = capture(t)) return base::Fail(err);
  return out;
}

// The dump program running against the exported snapshot, writing into its own new file.
struct RunningDump {
  // Declared before child, so that on destruction the child goes first and its output file is
  // closed after it.
  base::fsutil::UniqueFd file;
  std::optional<base::proc::Child> child;
};

// The tool URL comes in two parts. The first goes on the command line, which other processes may
// be able to read; the second is handed over separately and wiped here whether the start succeeds
// or fails.
base::Result<RunningDump> StartDatabaseDump(std::string_view program, std::string_view url,
                                            std::string_view snapshot, const std::string& target) {
  auto tool = DatabaseToolURL(url);
  if (!tool) return base::Fail(tool.error());
  // O_EXCL turns an existing target into an error instead of overwriting it. O_CLOEXEC keeps this
  // descriptor from leaking into other programs; the dump program is given it explicitly below.
  const int raw =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    Wipe(tool->second);
    return base::Fail(base::Wrap(ErrnoFailure("open " + target, errno), "create database dump"));
  }
  RunningDump dump;
  dump.file = base::fsutil::UniqueFd(raw);
  auto child = StartDatabaseTool(program,
                                 {"--format=custom", "--no-owner", "--no-privileges",
                                  "--snapshot=" + std::string(snapshot), "--dbname=" + tool->first},
                                 tool->second, -1, dump.file.get());
  Wipe(tool->second);
  if (!child) return base::Fail(base::Wrap(child.error(), "run pg_dump"));
  dump.child = std::move(*child);
  return dump;
}

// Needs a dump filled by a successful StartDatabaseDump, because child is dereferenced without a
// check. The wait comes first, since the file is complete only when the program has ended.
base::Error FinishDatabaseDump(const base::Context& ctx, RunningDump& dump) {
  if (base::Error err = WaitDatabaseTool(ctx, *dump.child)) return base::Wrap(err, "run pg_dump");
  // Release gives up ownership before the close, so the destructor cannot close the same number
  // again when it may already belong to another file. The result is checked because close can
  // report a delayed write error.
  if (::close(dump.file.Release()) != 0) {
    return base::Wrap(ErrnoFailure("close", errno), "close database dump");
  }
  return {};
}

// The fields are zero-padded to fixed widths, so sorting names as text also sorts them by time. A
// time of 07:08:09 with a remaining count of 123456 ends in 070809.123456000, since the count is
// multiplied by 1000 and padded to nine digits.
std::string BackupName(base::Time created) {
  const auto tp = created.SysTime();
  const auto day = std::chrono::floor<std::chrono::days>(tp);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{std::chrono::floor<std::chrono::seconds>(tp - day)};
  const auto micros = (tp - std::chrono::floor<std::chrono::seconds>(tp)).count();
  return fmt::format("varnestra-backup-{:04}{:02}{:02}-{:02}{:02}{:02}.{:09}",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count(), micros * 1000);
}

}  // namespace

// Success means that nothing answered at the URL. A response of whatever status gives
// kServerRunning, because even an error page shows that a server is listening. A blank URL or one
// without a scheme is an error, so a missing setting does not pass for a stopped server.
base::Error RequireOffline(const base::Context& ctx, std::string_view url) {
  std::string_view u = url;
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.front()))) u.remove_prefix(1);
  while (!u.empty() && std::isspace(static_cast<unsigned char>(u.back()))) u.remove_suffix(1);
  if (u.empty()) return base::Error("health URL is required");
  if (u.find("://") == std::string_view::npos) {
    return base::Wrap(base::Error("missing protocol scheme"), "create health request");
  }
  base::http::ClientOptions options;
  options.timeout = std::chrono::seconds(1);
  options.connect_timeout = std::chrono::seconds(1);
  options.follow_redirects = false;
  // 64 << 10 is 65,536 bytes. A longer body fails with kResponseTooLarge, which still proves that
  // something answered and is treated that way below.
  options.max_response_bytes = 64 << 10;
  base::http::Client client(options);
  auto response = client.Do(ctx, base::http::ClientRequest{.url = std::string(url)});
  if (response) return kServerRunning;
  if (base::Is(response.error(), base::http::kResponseTooLarge)) return kServerRunning;
  // A cancelled ctx can make the request fail too, and without this check that failure would be
  // taken for a stopped server.
  if (ctx.Done()) return ctx.Err();
  return {};
}

// Returns the absolute attachment root first and the destination second. The root must exist as a
// directory; the destination may still be missing, as Create makes it afterwards.
base::Result<std::pair<std::string, std::string>> ValidateDirectories(
    std::string_view attachment_dir, std::string_view destination) {
  auto root = base::fsutil::AbsolutePath(attachment_dir);
  if (!root) return base::Fail(root.error());
  auto dest = base::fsutil::AbsolutePath(destination);
  if (!dest) return base::Fail(dest.error());
  auto kind = base::fsutil::StatKind(*root);
  if (!kind) return base::Fail(base::Wrap(kind.error(), "read attachment directory"));
  if (*kind != base::fsutil::FileKind::kDirectory) {
    return base::Fail("attachment path is not a directory");
  }
  // A destination inside the root would make the attachment walk run into the backup being
  // written. The added slash limits the match to whole path elements: with root /data/att,
  // /data/att/b is refused but /data/attachments is accepted.
  if (*dest == *root || dest->starts_with(*root + "/")) {
    return base::Fail("backup destination cannot be inside attachment directory");
  }
  return std::pair<std::string, std::string>(std::move(*root), std::move(*dest));
}

base::Result<FileRecord> CopyAttachmentFile(const std::string& source, const std::string& target) {
  // The walk saw a regular file, but the folder is live: what is there by the open must not hold
  // the backup on a FIFO.
  base::Result<base::fsutil::RegularFile> in =
      base::fsutil::OpenRegularFile(source, base::fsutil::FinalLink::kRefuse);
  if (!in) {
    if (base::Is(in.error(), base::fsutil::kNotRegular)) {
      return base::Fail(base::Error("attachment is not a regular file: " + source));
    }
    return base::Fail(in.error());
  }
  return CopyAttachmentFd(in->fd.get(), source, target);
}

// Copies from the current position of in, which stays open and belongs to the caller. Size and
// SHA256 are computed from the same bytes that are written, in one pass, so they describe the copy
// even if the source changes later. Path is left for the caller to fill in. An empty source gives
// Size 0 and the digest of no bytes.
base::Result<FileRecord> CopyAttachmentFd(int in, const std::string& source,
                                          const std::string& target) {
  const int out =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return base::Fail(ErrnoFailure("create " + target, errno));
  base::fsutil::UniqueFd out_fd(out);
  base::crypto::Sha256Hasher hash;
  std::vector<char> buffer(kCopyChunk);
  FileRecord record;
  base::Error err;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = ErrnoFailure("read " + source, errno);
      break;
    }
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    if ((err = base::fsutil::WriteAll(out, chunk))) break;
    hash.Update(chunk);
    record.Size += n;
  }
  // Not flushed one by one: the caller flushes the whole tree at once before naming it complete.
  const int raw = out_fd.Release();
  // A read or write error found earlier is kept over one from close. A failed copy leaves its
  // partial target behind; in Create it goes away with the temporary directory.
  if (::close(raw) != 0 && !err) err = ErrnoFailure("close " + target, errno);
  if (err) return base::Fail(err);
  record.SHA256 = base::encoding::HexEncode(hash.Finish());
  return record;
}

// Copies without hashing, from the current position of in, which is not closed here. The target
// must not exist yet.
base::Error CopyFileFd(int in, const std::string& source, const std::string& target) {
  const int out =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return ErrnoFailure("create " + target, errno);
  base::fsutil::UniqueFd out_fd(out);
  base::Error err;
  // The kernel copies without the bytes passing through here, as cp does; a file system that
  // cannot (EXDEV, EINVAL, ENOSYS, EOPNOTSUPP) gets the plain read and write.
  bool kernel = true;
  for (;;) {
    // With null offsets the kernel moves the file positions of both descriptors. If it copies 3
    // MiB and then reports an unsupported case, the fallback loop carries on at 3 MiB without
    // repeating or skipping bytes.
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyChunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
      kernel = false;
      break;
    }
    if (n < 0) {
      err = ErrnoFailure("copy " + source, errno);
      break;
    }
    if (n == 0) break;
  }
  if (!kernel) {
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = ErrnoFailure("read " + source, errno);
        break;
      }
      if (n == 0) break;
      if ((err = base::fsutil::WriteAll(
               out, std::string_view(buffer.data(), static_cast<std::size_t>(n))))) {
        break;
      }
    }
  }
  const int raw = out_fd.Release();
  if (::close(raw) != 0 && !err) err = ErrnoFailure("close " + target, errno);
  return err;
}

base::Result<std::vector<FileRecord>> CopyAttachments(const std::string& source_root,
                                                      const std::string& target_root) {
  return CopyAttachmentsUntilDone(base::Context::Background(), source_root, target_root);
}

// Rebuilds the tree of source_root under target_root and returns one record for each regular file,
// in the order of the walk. Directories are created but get no record, so an empty one does not
// affect the later comparison with the database. A symbolic link or special file fails the copy
// instead of being skipped, since a skipped entry would leave the backup silently incomplete.
base::Result<std::vector<FileRecord>> CopyAttachmentsUntilDone(const base::Context& ctx,
                                                               const std::string& source_root,
                                                               const std::string& target_root) {
  if (base::Error err = base::fsutil::EnsureDir(target_root, 0700)) return base::Fail(err);
  std::vector<FileRecord> records;
  base::Error err =
      WalkSorted(source_root,
                 [&](const std::string& path, const std::string& rel,
                     base::fsutil::FileKind kind) -> base::Error {
                   // Checked between entries, so a cancel takes effect after the file being copied
                   // is finished, not in the middle of it.
                   if (ctx.Done()) return ctx.Err();
                   const std::string target = target_root + "/" + rel;
                   switch (kind) {
                     case base::fsutil::FileKind::kSymlink:
                       return base::Error("attachment directory contains a symbolic link: " + path);
                     case base::fsutil::FileKind::kDirectory:
                       // A directory has to be visited before its contents, or creating the files
                       // below it would fail. Plain mkdir also reports a directory that is already
                       // there.
                       if (::mkdir(target.c_str(), 0700) != 0)
                         return ErrnoFailure("mkdir " + target, errno);
                       return {};
                     case base::fsutil::FileKind::kRegular: {
                       auto record = CopyAttachmentFile(path, target);
                       if (!record) return record.error();
                       // Paths in records are relative to the backup directory, whatever
                       // target_root is, so they still hold after the final rename.
                       record->Path = "attachments/" + rel;
                       records.push_back(std::move(*record));
                       return {};
                     }
                     default:
                       return base::Error("attachment is not a regular file: " + path);
                   }
                 });
  if (err) return base::Fail(err);
  return records;
}

// Equal counts plus a match for each row make files and rows correspond one to one, provided the
// rows name distinct paths. With three files and two rows the count check fails, which is how a
// file unknown to the database is noticed. No files and no rows is a valid match.
base::Error ValidateAttachmentSnapshot(const std::vector<DatabaseAttachment>& rows,
                                       const std::vector<FileRecord>& records) {
  std::map<std::string, const FileRecord*> by_path;
  for (const FileRecord& r : records) by_path.emplace(r.Path, &r);
  if (by_path.size() != rows.size()) {
    return base::Error(fmt::format("attachment file count = {}, database count = {}",
                                   by_path.size(), rows.size()));
  }
  for (const DatabaseAttachment& row : rows) {
    auto rel = AttachmentStoragePath(row.StorageKey);
    if (!rel) return rel.error();
    auto it = by_path.find("attachments/" + *rel);
    if (it == by_path.end() || it->second->Size != row.Size || it->second->SHA256 != row.SHA256) {
      return base::Error("attachment file does not match database: " + row.StorageKey);
    }
  }
  return {};
}

// The cheap checks come before anything is written. On an error before the rename, the local
// guards cancel and join the copier, stop the dump, roll back the snapshot and remove the
// temporary directory.
base::Result<Created> Create(const base::Context& ctx, const CreateOptions& options) {
  if (base::Error err = RequireOffline(ctx, options.HealthURL)) return base::Fail(err);
  auto dirs = ValidateDirectories(options.AttachmentDir, options.Destination);
  if (!dirs) return base::Fail(dirs.error());
  const auto& [attachment_root, destination] = *dirs;
  const base::Clock now = options.Now ? options.Now : base::timeutil::SystemClock();
  // The clock is read once, so the manifest and the directory name carry the same time.
  const base::Time created_at = now();

  if (base::Error err = base::fsutil::EnsureDir(destination, 0750)) {
    return base::Fail(base::Wrap(err, "create backup destination"));
  }
  // Made inside the destination so that the final rename stays within one file system; a rename
  // across file systems would fail.
  auto temp = MakeTempDirectory(destination, ".varnestra-backup-");
  if (!temp) return base::Fail(base::Wrap(temp.error(), "create temporary backup"));
  // Declared before the dump, the copier and the snapshot, so it is destroyed after them and
  // deletes the directory when nothing here writes to it any more. The error_code overload keeps
  // remove_all from throwing file system errors out of a destructor.
  struct RemoveUnlessDone {
    std::string path;
    bool done = false;
    ~RemoveUnlessDone() {
      if (done) return;
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{*temp};
  if (base::Error err = ProtectPrivateDirectory(*temp)) return base::Fail(err);

  std::optional<FileRecord> key_record;
  std::optional<FileRecord> secret_record;
  // The exchange key folder is looked up beside the attachment directory, not inside it.
  const std::string live_parent = base::fsutil::DirPath(attachment_root);
  const std::string dump_path = *temp + "/" + std::string(kDumpName);
  // Started as soon as the snapshot is exported: the dump and the reading of the rows, the
  // fingerprint and the attachment copies go on side by side. Destroying it kills the child.
  std::optional<RunningDump> dump;
  // The copies need nothing of the database, so they run beside the fingerprint. A failure
  // elsewhere stops them, and they are joined before the temporary directory can be removed.
  std::optional<base::Result<std::vector<FileRecord>>> attachments;
  std::optional<std::thread> copier;
  auto copy_ctx = base::WithCancel(ctx);
  // Must stay declared after copier, attachments and copy_ctx: it is destroyed first and joins the
  // thread while what the thread uses still exists. Destroying a joinable std::thread would
  // terminate the process. It does nothing harmful when the thread never started or was already
  // joined.
  struct JoinCopier {
    std::optional<std::thread>& thread;
    const base::CancelFunc& cancel;
    ~JoinCopier() {
      cancel();
      if (thread && thread->joinable()) thread->join();
    }
  } join_copier{copier, copy_ctx.second};
  // The callbacks run in the opposite order to how they are written: the second starts the dump
  // and the copier once the id is known, and the first copies the keys after the rows and
  // fingerprint are read.
  auto snapshot = ExportSnapshot(
      ctx, options.DatabaseURL,
      [&](base::pg::Tx& tx) -> base::Error {
        auto identity = ReadExchangeIdentity(ctx, tx);
        if (!identity) return identity.error();
        auto record = CopyExchangeKey(live_parent, *temp, *identity);
        if (!record) return record.error();
        key_record = std::move(*record);
        auto secret = CopyGatewaySecret(ctx, options.GatewaySecret, *temp);
        if (!secret) return secret.error();
        secret_record = std::move(*secret);
        return {};
      },
      [&](const std::string& id) -> base::Error {
        auto started = StartDatabaseDump(options.PGDumpPath, options.DatabaseURL, id, dump_path);
        if (!started) return started.error();
        dump = std::move(*started);
        // The thread writes attachments and nothing else reads it before the join, so no lock is
        // needed.
        copier.emplace([&] {
          attachments.emplace(
              CopyAttachmentsUntilDone(copy_ctx.first, attachment_root, *temp + "/attachments"));
        });
        return {};
      });
  if (!snapshot) return base::Fail(snapshot.error());

  // A successful ExportSnapshot has run the second callback without error, so copier and dump are
  // set here, and after the join attachments is set as well.
  copier->join();
  if (!*attachments) return base::Fail(attachments->error());
  // The snapshot transaction stays open until the dump has ended.
  if (base::Error err = FinishDatabaseDump(ctx, *dump)) return base::Fail(err);
  if (base::Error err = snapshot->finisher->Finish(ctx, true)) return base::Fail(err);

  // Hashed after the program has ended and the file is closed; an earlier digest could cover a
  // partial dump.
  auto dump_digest = HashFile(dump_path);
  if (!dump_digest) return base::Fail(dump_digest.error());
  if (base::Error err = ValidateAttachmentSnapshot(snapshot->rows, **attachments)) {
    return base::Fail(err);
  }

  // CreatedAt comes from the local clock and DatabaseSnapshotAt from the database server, so the
  // two may differ.
  Manifest manifest;
  manifest.Version = std::string(kManifestVersion);
  manifest.CreatedAt = created_at;
  manifest.DatabaseSnapshotAt = snapshot->at;
  manifest.MigrationVersion = snapshot->migration_version;
  manifest.DatabaseDump =
      FileRecord{std::string(kDumpName), dump_digest->size, dump_digest->sha256};
  manifest.Attachments = std::move(**attachments);
  manifest.BusinessFingerprint = std::move(snapshot->fingerprint);
  // May be empty: a database without an installation, or an unpaired one whose key file is
  // missing, gives no key record.
  manifest.ProductExchangeKey = key_record;
  manifest.B2BGatewaySecret = secret_record;
  const std::string encoded = EncodeManifest(manifest);
  const int raw = ::open((*temp + "/" + std::string(kManifestName)).c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return base::Fail(base::Wrap(ErrnoFailure("open", errno), "write backup manifest"));
  if (base::Error err = FinishPrivateFile(base::fsutil::UniqueFd(raw), encoded)) {
    return base::Fail(base::Wrap(err, "write backup manifest"));
  }
  // One flush of everything written (dump, copies, manifest, folders) before the name that says
  // the backup is complete.
  if (base::Error err = SyncFileSystem(*temp)) return base::Fail(err);

  const std::string final_path = destination + "/" + BackupName(created_at);
  // renameat2 with RENAME_NOREPLACE: a backup of the same instant is never replaced.
  if (::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(base::Wrap(ErrnoFailure("rename", errno), "complete backup"));
  }
  // From here on the temporary name is gone and the backup has its final name. If the directory
  // sync below fails, the caller gets an error but the finished backup stays in place.
  cleanup.done = true;
  if (base::Error err = SyncDirectory(destination)) return base::Fail(err);
  return Created{final_path, std::move(manifest)};
}

}  // namespace platform::backup
