/*
 * Carries an installation's device key file through backup and restore. ReadExchangeIdentity finds
 * the installation in the database, and KeyPath turns it into one relative path that is used alike
 * under the live directory, the backup and the restore target. Copying and verifying both go
 * through ReadExchangeKey, which checks the path, the permissions and the content before it
 * returns the bytes, and callers wipe those bytes afterwards. A restore runs in two steps:
 * PrepareExchangeRestore makes a staging folder, and once the key is in it, PublishExchangeKey
 * links it into place without replacing an existing identity.
 */
#include "platform/backup/exchange_keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto/sha2.h"
#include "base/crypto/x25519.h"
#include "base/encoding/base64.h"
#include "base/fsutil/path.h"
#include "base/json/reader.h"
#include "base/pg/row.h"
#include "platform/backup/paths.h"
#include "platform/backup/private_files.h"

namespace platform::backup {
namespace {

constexpr std::string_view kExchangeFolder = "product-exchange";
constexpr std::string_view kKeyFileName = "device-keys.json";

// explicit_bzero is not optimized away, as a memset just before the memory is freed may be.
void WipeBytes(std::vector<std::uint8_t>& bytes) noexcept {
  if (!bytes.empty()) explicit_bzero(bytes.data(), bytes.size());
}

// A 32-byte secret from standard padded base64, or nothing.
bool DecodeKey32(std::string_view text, bool refuse_zero) {
  auto raw = base::encoding::Base64Decode(text);
  if (!raw) return false;
  // The length is checked after decoding because the text length does not settle it: 31, 32 and 33
  // bytes all encode to 44 characters of padded base64.
  bool ok = raw->size() == 32;
  if (ok && refuse_zero) {
    ok = std::any_of(raw->begin(), raw->end(), [](std::uint8_t b) { return b != 0; });
  }
  if (ok && refuse_zero) ok = base::crypto::X25519PublicFromPrivate(*raw).has_value();
  WipeBytes(*raw);
  return ok;
}

// The hex folder of a record path (its middle element).
std::string HexFolderOf(const FileRecord& record) {
  // Skips the 16 characters of the folder name and the slash, then takes the 64 hex digits at
  // positions 17 to 80. The record must have passed ValidateExchangeRecord: substr throws on a
  // path shorter than 17 characters and would return a wrong folder for other malformed ones.
  return record.Path.substr(kExchangeFolder.size() + 1, 64);
}

}  // namespace

// An empty result means there is no installation and hence no key to look for. Hashing the id
// gives a folder name of 64 hex digits, whatever characters the id contains.
std::string ExchangeIdentity::KeyPath() const {
  if (installation.empty()) return "";
  return std::string(kExchangeFolder) + "/" + base::crypto::Sha256Hex(installation) + "/" +
         std::string(kKeyFileName);
}

base::Result<ExchangeIdentity> ReadExchangeIdentity(const base::Context& ctx, base::pg::Tx& tx) {
  // to_regclass gives null for a missing table where a direct query would raise an error, and in
  // PostgreSQL an error aborts the whole transaction. The backup still needs that transaction, so
  // the tables are probed first.
  auto tables = tx.QueryRow(ctx,
                            "SELECT to_regclass('public.company_binding') IS NOT NULL, "
                            "to_regclass('public.execution_exchange_device_pairings') IS NOT NULL");
  if (!tables) return base::Fail(tables.error());
  auto has_binding = tables->Get<bool>(0);
  auto has_pairings = tables->Get<bool>(1);
  if (!has_binding) return base::Fail(has_binding.error());
  if (!has_pairings) return base::Fail(has_pairings.error());
  ExchangeIdentity identity;
  if (*has_binding) {
    auto rows = tx.Query(ctx,
                         "SELECT installation_id::text FROM public.company_binding "
                         "WHERE singleton");
    if (!rows) return base::Fail(rows.error());
    if (!rows->empty()) {
      auto id = (*rows)[0].Get<std::string>(0);
      if (!id) return base::Fail(id.error());
      identity.installation = std::move(*id);
    }
  }
  if (*has_pairings) {
    // One query tells whether pairings exist and whether one of them names a different
    // installation. If the binding table or its row is missing, the id compared here is empty.
    auto row =
        tx.QueryRow(ctx,
                    "SELECT EXISTS (SELECT 1 FROM public.execution_exchange_device_pairings), "
                    "EXISTS (SELECT 1 FROM public.execution_exchange_device_pairings "
                    "WHERE installation_id <> $1)",
                    identity.installation);
    if (!row) return base::Fail(row.error());
    auto any = row->Get<bool>(0);
    auto other = row->Get<bool>(1);
    if (!any) return base::Fail(any.error());
    if (!other) return base::Fail(other.error());
    identity.paired = *any;
    // Pairings need a known installation and must all belong to it. Otherwise the key path derived
    // from the id could point to a key that does not fit them.
    if (identity.paired && (identity.installation.empty() || *other)) {
      return base::Fail("product exchange pairing does not match the current installation");
    }
  }
  return identity;
}

// Accepts exactly the three expected members: since the reader refuses repeats, a count of three
// with all three names found leaves no room for an extra one. Failures share one error, which does
// not tell which part of the secret file was wrong.
base::Error ValidateExchangeKey(std::string_view bytes) {
  if (bytes.size() > kMaxDeviceKeysBytes) return kInvalidDeviceKeys;
  // The reader refuses repeated members and anything after the object.
  auto doc = base::json::Parse(bytes, base::json::ReadOptions{.max_bytes = kMaxDeviceKeysBytes});
  if (!doc || !doc->is_object() || doc->members().size() != 3) return kInvalidDeviceKeys;
  const base::json::Value* format = doc->Find("format");
  const base::json::Value* seed = doc->Find("signingSeed");
  const base::json::Value* noise = doc->Find("noisePrivateKey");
  if (format == nullptr || seed == nullptr || noise == nullptr) return kInvalidDeviceKeys;
  if (!format->is_string() || format->string_value() != kDeviceKeysFormat)
    return kInvalidDeviceKeys;
  if (!seed->is_string() || !DecodeKey32(seed->string_value(), false)) return kInvalidDeviceKeys;
  // Unlike the seed, this key must also be nonzero and yield an X25519 public key.
  if (!noise->is_string() || !DecodeKey32(noise->string_value(), true)) return kInvalidDeviceKeys;
  return {};
}

// No record is valid, since a backup may have no key. Callers that need one must check for it
// themselves.
base::Error ValidateExchangeRecord(const std::optional<FileRecord>& record) {
  if (!record) return {};
  const std::string& p = record->Path;
  const std::string prefix = std::string(kExchangeFolder) + "/";
  const std::string suffix = "/" + std::string(kKeyFileName);
  // The length must be 17 + 64 + 17 = 98: the folder with its slash, the digest, and the slash
  // with the file name. With both ends fixed and hex digits between them, the path cannot hold
  // ".." or further folders.
  const bool path_ok = p.size() == prefix.size() + 64 + suffix.size() && p.starts_with(prefix) &&
                       p.ends_with(suffix) && IsLowerHexDigest(p.substr(prefix.size(), 64));
  if (!path_ok || record->Size < 1 ||
      record->Size > static_cast<std::int64_t>(kMaxDeviceKeysBytes) ||
      !IsLowerHexDigest(record->SHA256)) {
    return kInvalidKeyRecord;
  }
  return {};
}

// On success the caller owns the secret bytes and has to wipe them; on failure they are wiped
// here.
base::Result<ExchangeKeyFile> ReadExchangeKey(const std::string& root, std::string_view relative) {
  auto full = BackupPath(root, relative);
  if (!full) return base::Fail(full.error());
  if (base::Error err = UnlinkedPath(*full)) return base::Fail(err);
  const std::string hex_folder = base::fsutil::DirPath(*full);
  const std::string exchange_folder = base::fsutil::DirPath(hex_folder);
  if (base::Error err = VerifyPrivatePath(exchange_folder, true)) return base::Fail(err);
  if (base::Error err = VerifyPrivatePath(hex_folder, true)) return base::Fail(err);
  if (base::Error err = VerifyPrivatePath(*full, false)) return base::Fail(err);

  const std::string inner = full->substr(exchange_folder.size() + 1);
  // Opened relative to the exchange folder with links refused, because the path could have changed
  // since the checks above.
  auto fd = OpenNoLinks(exchange_folder, inner, O_RDONLY);
  if (!fd) {
    if (base::Is(fd.error(), kLinkOnPath)) return base::Fail(kReparsePoint);
    return base::Fail(fd.error());
  }
  ExchangeKeyFile out;
  // One byte more than the limit, so that an oversized file fills the buffer and is refused by
  // size, not cut to a prefix that might pass. Sizing it once also avoids copies of the secret
  // left behind by a growing buffer.
  out.bytes.resize(kMaxDeviceKeysBytes + 1);
  std::size_t got = 0;
  while (got < out.bytes.size()) {
    const ssize_t n = ::read(fd->get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      Wipe(out.bytes);
      return base::Fail(ErrnoFailure("read " + *full, err));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  if (base::Error err = ValidateExchangeKey(out.bytes)) {
    Wipe(out.bytes);
    return base::Fail(err);
  }
  out.record = FileRecord{std::string(relative), static_cast<std::int64_t>(got),
                          base::crypto::Sha256Hex(out.bytes)};
  return out;
}

base::Result<std::optional<FileRecord>> CopyExchangeKey(const std::string& source_root,
                                                        const std::string& target_root,
                                                        const ExchangeIdentity& identity) {
  const std::string key_path = identity.KeyPath();
  if (key_path.empty()) return std::optional<FileRecord>();
  auto key = ReadExchangeKey(source_root, key_path);
  if (!key) {
    // A missing file is acceptable only while nothing is paired. With pairings present, a backup
    // without the key could not restore them, so it fails, as do other read errors in both cases.
    if (base::Is(key.error(), base::fsutil::kNotExist) && !identity.paired) {
      return std::optional<FileRecord>();
    }
    return base::Fail(
        base::Wrap(key.error(), std::string("read product exchange identity (paired=") +
                                    (identity.paired ? "true" : "false") + ")"));
  }
  const std::string exchange = base::fsutil::JoinPath({target_root, kExchangeFolder});
  const std::string hex = base::fsutil::DirPath(base::fsutil::JoinPath({target_root, key_path}));
  base::Error err = MakePrivateDirectory(exchange);
  if (!err) err = MakePrivateDirectory(hex);
  if (!err) err = WritePrivateFile(base::fsutil::JoinPath({target_root, key_path}), key->bytes);
  // The inner folder is synced before the outer one, so the file's entry is flushed before the
  // entry of the folder that holds it.
  if (!err) err = SyncDirectory(hex);
  if (!err) err = SyncDirectory(exchange);
  Wipe(key->bytes);
  if (err) return base::Fail(err);
  return std::optional<FileRecord>(key->record);
}

// The record is validated before its path is used to open a file, since it comes from the
// manifest. The key is then read again and its record compared with the stored one.
base::Error VerifyExchangeKey(const std::string& root, const std::optional<FileRecord>& record) {
  if (base::Error err = ValidateExchangeRecord(record)) return err;
  if (!record) return {};
  auto key = ReadExchangeKey(root, record->Path);
  if (!key) return key.error();
  Wipe(key->bytes);
  if (key->record != *record)
    return base::Error("product exchange device keys do not match manifest");
  return {};
}

// Checks the database against the manifest. A record must carry the path derived from the
// database's installation; a missing record is accepted only if the database has no pairings.
base::Error VerifyExchangeIdentity(const base::Context& ctx, base::pg::Tx& tx,
                                   const std::optional<FileRecord>& record) {
  auto identity = ReadExchangeIdentity(ctx, tx);
  if (!identity) return identity.error();
  if (record) {
    if (identity->KeyPath() != record->Path) {
      return base::Error("product exchange key path does not match the database installation");
    }
    return {};
  }
  if (identity->paired) {
    return base::Error(
        "backup has product exchange pairing but lacks device keys; recover the original keys "
        "before restoring");
  }
  return {};
}

base::Error RequireAbsentIdentity(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as an existing identity.
  // Errors other than ENOENT are passed on, because they do not show that the path is free.
  if (::lstat(path.c_str(), &st) == 0) {
    return base::Error("product exchange identity already exists; refusing to replace device keys");
  }
  if (errno == ENOENT) return {};
  return ErrnoFailure("lstat " + path, errno);
}

// Returns the staging directory, or an empty string when there is no key to restore. The caller
// then has to put the key file at the record's path inside it.
base::Result<std::string> PrepareExchangeRestore(const std::string& parent,
                                                 const std::optional<FileRecord>& record) {
  if (!record) return std::string();
  if (base::Error err = ValidateExchangeRecord(record)) return base::Fail(err);
  const std::string exchange = base::fsutil::JoinPath({parent, kExchangeFolder});
  if (base::Error err = MakePrivateDirectory(exchange)) return base::Fail(err);
  if (base::Error err = UnlinkedPath(exchange)) return base::Fail(err);
  if (base::Error err =
          RequireAbsentIdentity(base::fsutil::JoinPath({exchange, HexFolderOf(*record)}))) {
    return base::Fail(err);
  }
  // Staged under the same parent as the final folder, because the hard link made on publishing
  // cannot cross file systems.
  auto staging = MakeTempDirectory(parent, ".product-exchange.restore-");
  if (!staging) return base::Fail(staging.error());
  base::Error err = ProtectPrivateDirectory(*staging);
  const std::string staged_exchange = base::fsutil::JoinPath({*staging, kExchangeFolder});
  if (!err) err = MakePrivateDirectory(staged_exchange);
  if (!err)
    err = MakePrivateDirectory(base::fsutil::JoinPath({staged_exchange, HexFolderOf(*record)}));
  // The caller does not learn the path on failure, so the staging directory is removed here.
  if (err) {
    std::error_code ignored;
    std::filesystem::remove_all(*staging, ignored);
    return base::Fail(err);
  }
  return *staging;
}

// Expects a record that has been validated and a staging directory from PrepareExchangeRestore
// that already contains the key file.
base::Error PublishExchangeKey(const std::string& staging, const std::string& parent,
                               const FileRecord& record) {
  const std::string exchange = base::fsutil::JoinPath({parent, kExchangeFolder});
  if (base::Error err = UnlinkedPath(exchange)) return err;
  if (base::Error err = VerifyPrivatePath(exchange, true)) return err;
  const std::string hex = base::fsutil::JoinPath({exchange, HexFolderOf(record)});
  // The absence check made during preparation may be out of date by now, so the publish stops if
  // this folder cannot be created.
  if (base::Error err = CreatePrivateDirectory(hex)) {
    return base::Wrap(err, "refusing to replace product exchange identity");
  }
  const std::string from = base::fsutil::JoinPath({staging, record.Path});
  const std::string to = base::fsutil::JoinPath({parent, record.Path});
  // link fails when the target exists, whereas rename would replace it. The staged name remains,
  // so the staging directory still has to be removed afterwards.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return base::Wrap(ErrnoFailure("link", errno), "publish product exchange device keys");
  }
  if (base::Error err = SyncDirectory(hex)) return err;
  return SyncDirectory(exchange);
}

}  // namespace platform::backup
