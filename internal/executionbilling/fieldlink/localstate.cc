/*
 * Keeps a TLS identity on disk as two owner-only files in an owner-only folder, and makes random
 * secrets as text. Getting the identity first creates or checks the folder, then either loads the
 * pair of files that is there or, when both are absent, generates a pair and loads it back from
 * disk. Loading therefore follows one route for old and new files, through the same ownership,
 * mode and ACL checks. Those checks run on an open descriptor, not on a path, so the object that
 * was examined is the one that is read. Existing files and folders are refused when they fail a
 * check; their permissions are not repaired.
 */
#include "internal/executionbilling/fieldlink/localstate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto/aead.h"
#include "base/crypto/random.h"
#include "base/crypto/x509.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/fsutil/errors.h"
#include "base/fsutil/files.h"
#include "base/fsutil/path.h"
#include "base/fsutil/pending_file.h"

namespace executionbilling::fieldlink {
namespace {

// A PEM identity file is a few hundred bytes; anything far larger is not ours.
constexpr std::size_t kLocalStateMaxPemBytes = 64 * 1024;

base::Error LocalStateErrno(std::string_view stage, int err) {
  // ENOENT and EEXIST become wrapped sentinel errors that a caller can test with base::Is; other
  // codes survive as message text alone.
  if (err == ENOENT) return base::Wrap(base::fsutil::kNotExist, std::string(stage));
  if (err == EEXIST) return base::Wrap(kLanFileExists, std::string(stage));
  return base::Error(std::string(stage) + ": " + std::strerror(err));
}

constexpr const char* kLocalStateAclAttributes[] = {"system.posix_acl_access",
                                                    "system.posix_acl_default"};

// An ACL attribute could grant a principal beyond the owner, or hand one down to new entries.
bool LocalStateHasAcl(int fd) {
  for (const char* name : kLocalStateAclAttributes) {
    // With a size of zero fgetxattr returns the attribute's length, so any result of zero or more
    // means the attribute is present.
    if (::fgetxattr(fd, name, nullptr, 0) >= 0) return true;
  }
  return false;
}

// What this process just created gets exactly the private mode and no inherited ACL, as the
// product's private descriptor replaces whatever the parent would hand down.
base::Error LocalStateMakePrivate(int fd, mode_t mode) {
  // The mode given to open or mkdir is cut down by the umask, and a new folder can inherit the
  // set-group-ID bit from its parent. Setting the mode again on the descriptor makes it exact, as
  // LocalStateIsPrivate demands.
  if (::fchmod(fd, mode) != 0) return LocalStateErrno("set private mode", errno);
  for (const char* name : kLocalStateAclAttributes) {
    // ENODATA means there was no such ACL and ENOTSUP that the filesystem has none, so both
    // already are the wanted state.
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP) {
      return LocalStateErrno("remove acl", errno);
    }
  }
  return {};
}

bool LocalStateIsPrivate(int fd, const struct stat& info, bool directory) {
  const mode_t want = directory ? 0700 : 0600;
  // The mask 07777 includes the set-ID and sticky bits and the comparison is for equality, so a
  // folder with 02700 is refused, and so is a file with the stricter 0400.
  return info.st_uid == ::geteuid() && (info.st_mode & 07777) == want && !LocalStateHasAcl(fd);
}

// Opens path itself, a final symbolic link refused (ELOOP), without blocking on a FIFO.
int LocalStateOpenNoFollow(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

std::string LocalStateBaseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

base::Result<std::string> LocalStateReadPem(const std::string& path, std::string_view type) {
  base::Result<std::string> text = lanReadPrivateFile(path, kLocalStateMaxPemBytes);
  if (!text) {
    // An oversized file is reported as invalid PEM, so callers see one kind of error for content
    // that cannot be an identity.
    if (base::Is(text.error(), base::fsutil::kFileTooLarge)) {
      return base::Fail(base::Wrap(base::crypto::kInvalidPem, LocalStateBaseName(path)));
    }
    return base::Fail(text.error());
  }
  auto der = base::crypto::PemDecodeOne(type, *text);
  // Wiped before the decode result is looked at, so the file's text is cleared on failure too. For
  // a key the returned DER is still secret, and the caller has to wipe it.
  base::crypto::Wipe(*text);
  if (!der) return base::Fail(base::Wrap(der.error(), LocalStateBaseName(path)));
  return der;
}

// The identity from the two files, which must hold one PEM block each and belong together.
base::Result<LanCertificate> LocalStateLoadIdentity(const std::string& certificate_path,
                                                    const std::string& key_path) {
  auto certificate = LocalStateReadPem(certificate_path, "CERTIFICATE");
  if (!certificate) return base::Fail(certificate.error());
  auto key = LocalStateReadPem(key_path, "PRIVATE KEY");
  if (!key) return base::Fail(key.error());
  base::Error pair = base::crypto::CheckCertificateKeyPair(*certificate, *key);
  LanCertificate out;
  // The key is encoded and its DER wiped before the pair result is examined. An early return below
  // then leaves just the copy in out, which its destructor clears.
  out.private_key_pem = base::crypto::PemEncode("PRIVATE KEY", *key);
  base::crypto::Wipe(*key);
  if (pair) return base::Fail(base::Wrap(pair, "load field link TLS identity"));
  auto info = base::crypto::ParseCertificate(*certificate);
  if (!info) return base::Fail(info.error());
  out.certificate_pem = base::crypto::PemEncode("CERTIFICATE", *certificate);
  // The move empties certificate, so parsing and PEM encoding have to come before it.
  out.certificate_der = std::move(*certificate);
  out.certificate_path = certificate_path;
  out.private_key_path = key_path;
  out.not_after = base::Time::FromUnixSeconds(info->not_after);
  return out;
}

// The same moment ten calendar years on; 29 February moves to 1 March as timegm normalises it.
std::int64_t LocalStateTenYearsOn(std::int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm parts {};
  ::gmtime_r(&t, &parts);
  // tm_year counts from 1900, so 2028 is held as 128 and becomes 138, which is 2038. timegm reads
  // the fields as UTC, matching gmtime_r, so the local time zone has no influence.
  parts.tm_year += 10;
  return static_cast<std::int64_t>(::timegm(&parts));
}

base::Error LocalStateCreateIdentity(const std::string& certificate_path,
                                     const std::string& key_path, std::string_view ip,
                                     base::Time now) {
  const std::int64_t created = now.UnixSeconds();
  // The two times run from 60 seconds before now to ten calendar years after it, so a clock
  // slightly behind this one still falls inside the range.
  auto identity = base::crypto::MakeSelfSignedP256Server({std::string(kLanCertificateCommonName),
                                                          std::string(ip), created - 60,
                                                          LocalStateTenYearsOn(created)});
  if (!identity) return identity.error();
  std::string key_pem = base::crypto::PemEncode("PRIVATE KEY", identity->private_key_pkcs8);
  base::crypto::Wipe(identity->private_key_pkcs8);
  base::Error err = lanWritePrivateFile(key_path, key_pem);
  base::crypto::Wipe(key_pem);
  // The key is written first, so a failure here leaves no certificate to take back.
  if (err) return err;
  err = lanWritePrivateFile(certificate_path,
                            base::crypto::PemEncode("CERTIFICATE", identity->certificate_der));
  // A key without its certificate would make every later start refuse the folder.
  if (err) ::unlink(key_path.c_str());
  return err;
}

}  // namespace

// Also covers a partly filled identity that is dropped on an error return while loading.
LanCertificate::~LanCertificate() { base::crypto::Wipe(private_key_pem); }

base::Error lanPreparePrivateDirectory(const std::string& path) {
  if (path.empty()) return base::Error("private folder path is empty");
  struct stat info {};
  // lstat does not follow links, so a dangling symbolic link counts as present; it skips creation
  // and is refused by the final check. Other lstat failures also go on to that check, whose open
  // reports them.
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    const std::string parent = base::fsutil::DirPath(path);
    if (base::Error err = base::fsutil::EnsureDir(parent, 0777)) {
      return base::Wrap(err, "create parent folder");
    }
    if (::mkdir(path.c_str(), 0700) == 0) {
      int fd = LocalStateOpenNoFollow(path, O_RDONLY | O_DIRECTORY);
      if (fd < 0) return LocalStateErrno("open private folder", errno);
      base::fsutil::UniqueFd dir(fd);
      if (base::Error err = LocalStateMakePrivate(dir.get(), 0700)) {
        dir.Reset();
        ::rmdir(path.c_str());  // this call made it, so it takes it away again
        return err;
      }
    } else if (errno != EEXIST) {
      return LocalStateErrno("create private folder", errno);
    }
  }
  return lanWindowsVerify(path, true);
}

base::Error lanWindowsVerify(const std::string& path, bool directory) {
  // O_DIRECTORY is left out so that an object of the wrong kind still opens and gets kLanStateKind
  // from the fstat below.
  int fd = LocalStateOpenNoFollow(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ELOOP) return kLanStateKind;
    return LocalStateErrno("open private state", errno);
  }
  base::fsutil::UniqueFd handle(fd);
  struct stat info {};
  if (::fstat(handle.get(), &info) != 0) return LocalStateErrno("stat private state", errno);
  const bool kind_ok = directory ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode);
  if (!kind_ok) return kLanStateKind;
  if (!LocalStateIsPrivate(handle.get(), info, directory)) return kLanStateNotPrivate;
  return {};
}

base::Result<base::fsutil::UniqueFd> lanCreatePrivateFile(const std::string& path) {
  // O_EXCL guarantees that the file is new, so removing it after a failure cannot delete somebody
  // else's.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(LocalStateErrno("create private file", errno));
  base::fsutil::UniqueFd file(fd);
  if (base::Error err = LocalStateMakePrivate(file.get(), 0600)) {
    file.Reset();
    ::unlink(path.c_str());
    return base::Fail(err);
  }
  return file;
}

base::Error lanWritePrivateFile(const std::string& path, std::string_view bytes) {
  const std::string folder = base::fsutil::DirPath(path);
  // The temporary file sits in the target's folder because link cannot cross filesystems. For
  // "/a/key.pem" the name is "/a/.key.pem.tmp-" followed by 16 hex digits.
  const std::string temp = folder + "/." + LocalStateBaseName(path) + ".tmp-" +
                           base::encoding::HexEncode(base::crypto::RandomBytes(8));
  auto file = lanCreatePrivateFile(temp);
  if (!file) return file.error();
  base::Error err = base::fsutil::WriteAll(file->get(), bytes);
  if (err) err = base::Wrap(err, "write private file");
  // The contents are synced before the final name exists, so a crash should not leave that name on
  // a half-written file.
  if (!err && ::fsync(file->get()) != 0) err = LocalStateErrno("sync private file", errno);
  // Release hands the descriptor over so that the result of close can be checked without UniqueFd
  // closing it a second time.
  const int fd = file->Release();
  if (::close(fd) != 0 && !err) err = LocalStateErrno("close private file", errno);
  // link(2), unlike rename(2), fails when the name is taken: a file that is there is never
  // replaced.
  if (!err && ::link(temp.c_str(), path.c_str()) != 0) {
    err = LocalStateErrno("publish private file", errno);
  }
  // Recorded before err is reused for the folder sync. If link failed because the name was taken,
  // linked is false and the existing file stays; if link worked but the sync fails, linked is true
  // and the new name is removed.
  const bool linked = !err;
  ::unlink(temp.c_str());
  if (!err) err = base::fsutil::SyncFolder(folder);
  if (err && linked) ::unlink(path.c_str());
  return err;
}

base::Result<base::fsutil::UniqueFd> lanOpenPrivateFile(const std::string& path) {
  int fd = LocalStateOpenNoFollow(path, O_RDONLY);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(kLanPairingFileKind);
    return base::Fail(LocalStateErrno("open private file", errno));
  }
  base::fsutil::UniqueFd file(fd);
  struct stat info {};
  if (::fstat(file.get(), &info) != 0)
    return base::Fail(LocalStateErrno("stat private file", errno));
  if (!S_ISREG(info.st_mode)) return base::Fail(kLanPairingFileKind);
  if (!LocalStateIsPrivate(file.get(), info, false)) return base::Fail(kLanStateNotPrivate);
  // O_NONBLOCK only kept the open from hanging on a FIFO; reads of the file need not see it.
  if (::fcntl(file.get(), F_SETFL, 0) != 0) return base::Fail(LocalStateErrno("open", errno));
  return file;
}

base::Result<std::string> lanReadPrivateFile(const std::string& path, std::size_t max) {
  base::Result<base::fsutil::UniqueFd> fd = lanOpenPrivateFile(path);
  if (!fd) return base::Fail(fd.error());
  // Sized up front so that no reallocation leaves a copy of secret bytes in freed memory.
  std::string out(max + 1, '\0');
  std::size_t got = 0;
  // One byte beyond max is requested to detect excess. With max 4, a 4-byte file stops at end of
  // file with got 4 and is accepted, while a longer one fills all 5 bytes and is refused. Short
  // reads add up across passes.
  while (got < out.size()) {
    const ssize_t n = ::read(fd->get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::crypto::Wipe(out);
      return base::Fail(base::Error("read " + path + ": " + std::strerror(errno)));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max) {
    base::crypto::Wipe(out);
    return base::Fail(base::fsutil::kFileTooLarge);
  }
  out.resize(got);
  return out;
}

base::Result<LanCertificate> lanCertificate(const std::string& folder, std::string_view ip,
                                            base::Time now) {
  if (base::Error err = lanPreparePrivateDirectory(folder)) return base::Fail(err);
  const std::string certificate_path = folder + "/" + std::string(kLanCertificateFile);
  const std::string key_path = folder + "/" + std::string(kLanPrivateKeyFile);
  auto certificate_kind = base::fsutil::LstatKind(certificate_path);
  auto key_kind = base::fsutil::LstatKind(key_path);
  // True just for a confirmed missing file. Any other lookup failure, such as denied access, does
  // not count as absent, so it cannot lead to a new identity being generated.
  auto absent = [](const base::Result<base::fsutil::FileKind>& kind) {
    return !kind && base::Is(kind.error(), base::fsutil::kNotExist);
  };
  if (certificate_kind && key_kind) {
    // Whatever fails here, the caller gets one error for the pair. Loading repeats the checks on
    // the descriptors it reads from.
    if (lanWindowsVerify(certificate_path, false) || lanWindowsVerify(key_path, false)) {
      return base::Fail(kLanTlsFilesNotPrivate);
    }
    return LocalStateLoadIdentity(certificate_path, key_path);
  }
  // One file without its partner is an error and is left as found. Past this point both are
  // absent, the one case in which ip and now are used.
  if (!absent(certificate_kind) || !absent(key_kind)) return base::Fail(kLanTlsIncomplete);
  if (base::Error err = LocalStateCreateIdentity(certificate_path, key_path, ip, now)) {
    return base::Fail(err);
  }
  return LocalStateLoadIdentity(certificate_path, key_path);
}

base::Result<std::string> lanSecret() {
  // 32 random bytes become 43 characters of unpadded URL-safe Base64. The raw bytes are wiped
  // here; clearing the returned text is up to the caller.
  std::vector<std::uint8_t> bytes = base::crypto::RandomBytes(32);
  std::string secret = base::encoding::Base64RawUrlEncode(bytes);
  base::crypto::Wipe(bytes);
  return secret;
}

}  // namespace executionbilling::fieldlink
