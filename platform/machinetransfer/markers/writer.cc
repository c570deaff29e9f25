/*
 * Publishes marker files beside an attachment directory and removes them again. Enter and
 * FreezeSource go through WriteIdempotent, which tries to create the marker and asks the matching
 * reader only when the name is taken. PersistRetired looks first and compares the stored bytes,
 * because its marker carries data. Creation ends in WriteAtomicSourceMarker, whose order matters:
 * write, flush, link, drop the temporary name, sync the folder.
 */
#include "platform/machinetransfer/markers/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/fsutil/pending_file.h"
#include "base/fsutil/unique_fd.h"
#include "base/json/writer.h"
#include "platform/machinetransfer/markers/transfer.h"

namespace platform::machinetransfer::markers {
namespace {

// EEXIST and ENOENT become kinds that callers can test with base::Is; WriteIdempotent relies on
// kMarkerExists to tell a taken name from a real failure. Other codes keep only the stage and the
// system's text.
base::Error MarkerErrno(std::string_view stage, int err) {
  if (err == EEXIST) return base::Wrap(kMarkerExists, std::string(stage));
  if (err == ENOENT) return base::Wrap(base::fsutil::kNotExist, std::string(stage));
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

// Writes, flushes and closes; the first failure wins.
base::Error FinishMarkerFile(base::fsutil::UniqueFd fd, std::string_view bytes) {
  base::Error err = base::fsutil::WriteAll(fd.get(), bytes);
  if (!err && ::fsync(fd.get()) != 0) err = MarkerErrno("sync marker", errno);
  // Release gives up ownership before the close, so the destructor of fd cannot close the same
  // number twice.
  const int raw = fd.Release();
  if (::close(raw) != 0 && !err) err = MarkerErrno("close marker", errno);
  return err;
}

// The marker's own kind when something is at its name already.
using Reader = base::Result<bool> (*)(const base::Context&, std::string_view);

base::Error WriteIdempotent(std::string_view attachment_dir, std::string_view suffix,
                            std::string_view bytes, Reader present, const base::Error& unavailable,
                            std::string_view stage) {
  auto path = MarkerPath(attachment_dir, suffix);
  if (!path) return path.error();
  base::Error err = WriteAtomicSourceMarker(*path, bytes);
  if (!err) return {};
  if (!base::Is(err, kMarkerExists)) return base::Wrap(err, std::string(stage));
  auto found = present(base::Context::Background(), attachment_dir);
  if (!found) return found.error();
  // The reader accepted what is there, so the marker counts as set whoever wrote it. False without
  // an error means the name was taken at the link but the reader reports no marker.
  if (*found) return {};
  return unavailable;
}

}  // namespace

// PersistRetired compares this text byte for byte, so a changed member order or name would make
// markers already on disk look like another transfer's.
std::string EncodeSourceBinding(const SourceBinding& b) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("transferId").String(b.TransferID);
  w.Key("installationId").String(b.InstallationID);
  w.Key("backupDigest").String(b.BackupDigest);
  w.Key("targetEncryptionPublicKey").String(b.TargetEncryptionPublicKey);
  w.Key("targetProofPublicKey").String(b.TargetProofPublicKey);
  w.Key("proofNonce").String(b.ProofNonce);
  w.EndObject();
  return w.str();
}

base::Error WriteAtomicSourceMarker(const std::string& path, std::string_view bytes) {
  const std::string folder = base::fsutil::DirPath(path);
  // The temporary file shares the marker's folder because a hard link cannot cross filesystems.
  // Eight random bytes give 16 hex digits, which keeps concurrent writers apart.
  const std::string temp =
      base::fsutil::JoinPath({folder, ".varnestra-source-marker-" +
                                          base::encoding::HexEncode(base::crypto::RandomBytes(8))});
  const int raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) return MarkerErrno("create marker", errno);
  // Declared only once open has succeeded, so a file that another writer holds under this name is
  // not unlinked.
  struct TempName {
    const std::string& name;
    ~TempName() { ::unlink(name.c_str()); }
  } cleanup{temp};
  base::fsutil::UniqueFd fd(raw);
  // The umask must not widen or narrow what the server and the tool expect to read.
  if (::fchmod(fd.get(), 0600) != 0) return MarkerErrno("create marker", errno);
  if (base::Error err = FinishMarkerFile(std::move(fd), bytes)) return err;
  // Unlike rename, link fails with EEXIST when the name is taken, which MarkerErrno reports as
  // kMarkerExists.
  if (::link(temp.c_str(), path.c_str()) != 0) return MarkerErrno("link marker", errno);
  if (::unlink(temp.c_str()) != 0) return MarkerErrno("remove temporary marker", errno);
  // The new name must survive a crash as surely as the content does.
  return base::fsutil::SyncFolder(folder);
}

base::Error Enter(std::string_view attachment_dir) {
  return WriteIdempotent(attachment_dir, kQuarantineSuffix, "quarantined\n", &Active,
                         kQuarantineUnavailable, "create transfer quarantine");
}

base::Error FreezeSource(std::string_view attachment_dir) {
  // Checked before the write, so a source found retired gains no freeze marker; a failure to read
  // the retired marker stops the freeze too.
  auto retired = SourceRetired(base::Context::Background(), attachment_dir);
  if (!retired) return retired.error();
  if (*retired) return kRetiredSourceCannotFreeze;
  return WriteIdempotent(attachment_dir, kSourceFreezeSuffix, "frozen\n", &SourceFrozen,
                         kSourceFreezeUnavailable, "create source freeze");
}

base::Error PersistRetired(std::string_view attachment_dir, const SourceBinding& binding) {
  auto path = MarkerPath(attachment_dir, kSourceRetiredSuffix);
  if (!path) return path.error();
  const std::string json = EncodeSourceBinding(binding);
  auto kind = base::fsutil::LstatKind(*path);
  if (!kind) {
    if (base::Is(kind.error(), base::fsutil::kNotExist))
      return WriteAtomicSourceMarker(*path, json);
    return kind.error();
  }
  if (*kind != base::fsutil::FileKind::kRegular) return kInvalidSourceRetiredMarker;
  // Equal content fits the cap. Longer content is either read and found unequal or too large to
  // read, and both give kRetiredForAnotherTransfer.
  auto held = base::fsutil::ReadFileCapped(*path, json.size() + 1);
  if (!held) {
    if (base::Is(held.error(), base::fsutil::kFileTooLarge)) return kRetiredForAnotherTransfer;
    return held.error();
  }
  if (*held != json) return kRetiredForAnotherTransfer;
  return {};
}

base::Error RemoveMarker(std::string_view attachment_dir, std::string_view suffix) {
  auto path = MarkerPath(attachment_dir, suffix);
  if (!path) return path.error();
  auto kind = base::fsutil::LstatKind(*path);
  if (!kind) {
    if (base::Is(kind.error(), base::fsutil::kNotExist)) return {};
    return kind.error();
  }
  if (*kind != base::fsutil::FileKind::kRegular) return kInvalidSourceMarker;
  if (::unlink(path->c_str()) != 0) return MarkerErrno("remove marker", errno);
  return {};
}

}  // namespace platform::machinetransfer::markers
