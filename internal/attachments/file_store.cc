/*
 * Stores uploaded content on disk under random keys and opens it again for reading. Persist
 * streams content into a temporary file in its final folder, hashing as it goes, then renames it
 * to its key. OpenVersion goes from a database row through StoragePath to the same file, provided
 * a live quote still reaches the attachment. RemoveTemporaryFiles clears what interrupted writes
 * left. Persist writes no database row, so tying the file to one, or removing it, falls to the
 * caller.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/sha2.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/fsutil/pending_file.h"
#include "base/pg/row_scanner.h"
#include "base/unicode/unicode.h"
#include "internal/attachments/attachments.h"
#include "internal/attachments/stored_file.h"

namespace attachments {
namespace {

// Folders stay readable for the backup program's group; files are the service's alone.
constexpr mode_t kFolderMode = 0750;
constexpr mode_t kFileMode = 0600;
// RemoveTemporaryFiles knows Persist's leftovers by this prefix, so both must use it. KeyCharacter
// refuses the dot, so a stored file's name cannot begin this way.
constexpr std::string_view kTempPrefix = ".upload-";
constexpr std::size_t kCopyChunk = 256 * 1024;

// With no dot or slash allowed, a key cannot name a parent folder or add a path step of its own.
bool KeyCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_';
}

std::string NewStorageKey() {
  std::string key = base::uuid::NewV4().ToString();
  std::erase(key, '-');
  return key;
}

// Syncs the folders a write had to create, up to the first that existed, so that the new file's
// path survives a crash as the file does.
base::Error SyncCreatedFolders(const std::string& root, const std::string& first_level,
                               bool first_level_existed) {
  // The entry of a new second-level folder lives in the first-level one, and that of a new
  // first-level folder in the root, so the root needs a sync only in the second case.
  if (base::Error err = base::fsutil::SyncFolder(first_level)) return err;
  if (first_level_existed) return {};
  return base::fsutil::SyncFolder(root);
}

bool FolderExists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The entries of folder that are folders themselves, links not followed; none when it is missing.
base::Result<std::vector<std::filesystem::path>> Subfolders(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code kind_ec;
    // A link to a folder has the type symlink here and is left out, so the cleanup does not follow
    // it elsewhere.
    if (it->symlink_status(kind_ec).type() == fs::file_type::directory) out.push_back(it->path());
  }
  if (ec) {
    return base::Fail(
        base::Error("read attachment folder " + folder.string() + ": " + ec.message()));
  }
  return out;
}

}  // namespace

// Looks exactly two folders down, where StoragePath puts files. Age is not considered, so a
// Persist still copying in this directory would lose its temporary file: run it while no write is
// under way. The first error ends the work, with earlier removals already done.
base::Result<std::size_t> RemoveTemporaryFiles(std::string_view directory) {
  namespace fs = std::filesystem;
  std::size_t removed = 0;
  base::Result<std::vector<fs::path>> first = Subfolders(base::fsutil::CleanPath(directory));
  if (!first) return base::Fail(first.error());
  for (const fs::path& level : *first) {
    base::Result<std::vector<fs::path>> second = Subfolders(level);
    if (!second) return base::Fail(second.error());
    for (const fs::path& folder : *second) {
      // Listed whole before anything goes, since a listing need not survive removals under it.
      std::vector<fs::path> leftovers;
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code kind_ec;
        if (it->path().filename().string().starts_with(kTempPrefix) &&
            it->symlink_status(kind_ec).type() == fs::file_type::regular) {
          leftovers.push_back(it->path());
        }
      }
      if (ec) {
        return base::Fail(
            base::Error("read attachment folder " + folder.string() + ": " + ec.message()));
      }
      for (const fs::path& file : leftovers) {
        // remove gives false without an error when the file is already gone; that passes and is
        // still counted.
        if (!fs::remove(file, ec) && ec) {
          return base::Fail(base::Error("remove " + file.string() + ": " + ec.message()));
        }
        ++removed;
      }
    }
  }
  return removed;
}

// Both slash kinds count on every platform, as a client may send a Windows path. "C:\docs\a.pdf"
// and "C:a.pdf" both give "a.pdf", the drive being dropped first. A name that ends in a separator
// gives "".
std::string LastPathElement(std::string_view name) {
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    name.remove_prefix(2);
  }
  const std::size_t sep = name.find_last_of("/\\");
  if (sep != std::string_view::npos) name.remove_prefix(sep + 1);
  return std::string(name);
}

StoredFileGuard::~StoredFileGuard() {
  if (kept_ || path_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove(path_, ignored);
}

// The first two pairs of characters become folders, so "abcd" lies at ab/cd/abcd and a key needs
// at least four characters. A malformed key gets ErrNotFound, the same answer as an unknown
// version.
base::Result<std::string> Store::StoragePath(std::string_view key) const {
  if (key.size() < 4) return base::Fail(ErrNotFound);
  for (char c : key) {
    if (!KeyCharacter(c)) return base::Fail(ErrNotFound);
  }
  return base::fsutil::JoinPath({directory_, key.substr(0, 2), key.substr(2, 2), key});
}

base::Result<StoredFile> Store::Persist(std::string_view filename,
                                        base::http::BodyReader* content) {
  if (content == nullptr) return base::Fail(ErrInvalidInput);
  // Checked before anything is created, so a refused upload leaves no folder behind. The stored
  // path comes from the key, not from this name.
  if (base::unicode::TrimSpace(LastPathElement(filename)).empty()) {
    return base::Fail(ErrInvalidInput);
  }
  StoredFile stored;
  stored.storage_key = NewStorageKey();
  base::Result<std::string> path = StoragePath(stored.storage_key);
  if (!path) return base::Fail(path.error());
  stored.path = *std::move(path);
  const std::string second_level = base::fsutil::DirPath(stored.path);
  const std::string first_level = base::fsutil::DirPath(second_level);
  // Both are read before EnsureDir, which would make them true and hide that new folders need a
  // sync.
  const bool first_existed = FolderExists(first_level);
  const bool second_existed = first_existed && FolderExists(second_level);
  if (base::Error err = base::fsutil::EnsureDir(second_level, kFolderMode)) {
    return base::Fail(base::Wrap(err, "create attachment folder"));
  }

  base::Result<base::fsutil::PendingFile> file =
      base::fsutil::PendingFile::Create(second_level, kTempPrefix, kFileMode);
  if (!file) return base::Fail(base::Wrap(file.error(), "store attachment"));
  base::crypto::Sha256Hasher hasher;
  std::string buf(kCopyChunk, '\0');
  for (;;) {
    base::Result<std::size_t> n = content->Read(buf.data(), buf.size());
    // The reader's error goes back unwrapped, so the caller can tell it from a failure to store.
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    const std::string_view piece(buf.data(), *n);
    hasher.Update(base::encoding::ByteView(piece));
    if (base::Error err = file->Write(piece))
      return base::Fail(base::Wrap(err, "store attachment"));
    stored.size_bytes += static_cast<std::int64_t>(*n);
  }
  if (base::Error err = file->Commit(stored.storage_key)) {
    // A failed folder sync comes after the rename: the file must not outlive the failure.
    StoredFileGuard renamed(stored.path);
    return base::Fail(base::Wrap(err, "store attachment"));
  }
  if (!second_existed) {
    if (base::Error err = SyncCreatedFolders(directory_, first_level, first_existed)) {
      StoredFileGuard renamed(stored.path);
      return base::Fail(base::Wrap(err, "store attachment"));
    }
  }
  const base::crypto::Sha256Digest digest = hasher.Finish();
  stored.sha256 = base::encoding::HexEncode(base::encoding::ByteView(digest.data(), digest.size()));
  return stored;
}

base::Result<OpenedVersion> Store::OpenVersion(const base::Context& ctx,
                                               const base::uuid::Uuid& attachment_version_id) {
  // The link is matched by attachment, not by version, so an older version opens through a link to
  // a newer one. A quote version without a state row has a null s.deleted_at and counts as live; a
  // voided one also opens, since voided_at is not looked at. The columns must stay in
  // ScanVersion's order, with storage_key last.
  base::Result<base::pg::Rows> rows = pool_.Query(
      ctx,
      "SELECT v.id::text, v.version_no, v.original_filename, v.mime_type, v.size_bytes, v.sha256, "
      "v.created_at, v.storage_key FROM attachment_versions v "
      "JOIN attachments a ON a.id = v.attachment_id AND a.deleted_at IS NULL "
      "WHERE v.id = $1 AND EXISTS (SELECT 1 FROM quote_version_attachments l "
      "JOIN quote_versions qv ON qv.id = l.quote_version_id "
      "JOIN quote_cases c ON c.id = qv.quote_case_id AND c.deleted_at IS NULL "
      "LEFT JOIN quote_version_states s ON s.quote_version_id = qv.id "
      "WHERE l.attachment_id = v.attachment_id AND l.detached_at IS NULL "
      "AND s.deleted_at IS NULL)",
      attachment_version_id);
  if (!rows) return base::Fail(rows.error());
  if (rows->empty()) return base::Fail(ErrNotFound);
  base::pg::RowScanner s((*rows)[0]);
  OpenedVersion opened;
  opened.version = ScanVersion(s);
  const std::string key = s.Get<std::string>();
  if (base::Error err = s.Finish("attachment version")) return base::Fail(err);
  base::Result<std::string> path = StoragePath(key);
  if (!path) return base::Fail(path.error());
  // A link planted in the attachment folder could hand out any file the service may read.
  base::Result<base::fsutil::RegularFile> file =
      base::fsutil::OpenRegularFile(*path, base::fsutil::FinalLink::kRefuse);
  const std::string damaged =
      "attachment version " + opened.version.id.ToString() + " (stored file " + key;
  if (!file) {
    if (base::Is(file.error(), base::fsutil::kNotExist)) return base::Fail(ErrNotFound);
    if (base::Is(file.error(), base::fsutil::kNotRegular)) {
      return base::Fail(base::Wrap(kDamagedFile, damaged + " is not a regular file)"));
    }
    return base::Fail(base::Wrap(file.error(), "open attachment file"));
  }
  // Known before a byte goes out: a reader that found the end early could only cut its answer,
  // and a copy would store what is left as if it were whole.
  if (file->size < opened.version.size_bytes) {
    return base::Fail(base::Wrap(
        kDamagedFile, damaged + ", " + std::to_string(file->size) + " of " +
                          std::to_string(opened.version.size_bytes) + " bytes on disk)"));
  }
  opened.file = std::move(file->fd);
  return opened;
}

// Reads by position, not by name: a query must select these seven columns first, in this order.
// Later ones are left to the caller, as storage_key is in OpenVersion.
Version ScanVersion(base::pg::RowScanner& s) {
  Version v;
  v.id = s.Id();
  v.version_no = s.Get<std::int32_t>();
  v.original_filename = s.Get<std::string>();
  v.mime_type = s.Get<std::string>();
  v.size_bytes = s.Get<std::int64_t>();
  v.sha256 = s.Get<std::string>();
  v.created_at = s.Time();
  return v;
}

}  // namespace attachments
