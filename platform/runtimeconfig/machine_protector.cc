#include "platform/runtimeconfig/machine_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/crypto/aead.h"
#include "base/crypto/random.h"
#include "base/fsutil/files.h"
#include "base/fsutil/unique_fd.h"
#include "platform/product/product.h"

namespace platform::runtimeconfig {
namespace {

constexpr std::string_view kMagic = "VMP1";
constexpr size_t kKeyBytes = base::crypto::kXChaCha20Poly1305KeyBytes;
constexpr size_t kNonceBytes = base::crypto::kXChaCha20Poly1305NonceBytes;

const base::Error kKeyUnavailable = base::Sentinel("machine protection key is unavailable");
const base::Error kProtectFailed = base::Sentinel("machine protection failed");

std::string AssociatedData(std::string_view name) {
  // The product slug keeps another product's blobs (same account, same key) from opening here.
  return product::Current().Slug + "-machine-secret/1\n" + std::string(name);
}

std::string RandomString(size_t n) {
  std::vector<std::uint8_t> bytes = base::crypto::RandomBytes(n);
  std::string out(bytes.begin(), bytes.end());
  std::fill(bytes.begin(), bytes.end(), 0);
  return out;
}

std::string KeyPath(std::string_view install_dir) {
  return std::string(install_dir) + "/config/protection.key";
}

// Reads a key file that only this account can read or change; anything else is refused rather
// than trusted, since a readable key would expose every protected file.
base::Result<std::string> ReadKeyFile(const std::string& path, bool check_owner) {
  base::fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return base::Fail(kKeyUnavailable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != kKeyBytes) {
    return base::Fail(kKeyUnavailable);
  }
  if (check_owner && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    return base::Fail(kKeyUnavailable);
  }
  std::string key(kKeyBytes, '\0');
  size_t got = 0;
  while (got < key.size()) {
    ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      base::crypto::Wipe(key);
      return base::Fail(kKeyUnavailable);
    }
    got += static_cast<size_t>(n);
  }
  return key;
}

base::Error CreateKeyFile(std::string_view install_dir) {
  if (base::fsutil::EnsureDir(std::string(install_dir) + "/config", 0700)) return kKeyUnavailable;
  const std::string path = KeyPath(install_dir);
  base::fsutil::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return errno == EEXIST ? base::Error() : kKeyUnavailable;
  std::string key = RandomString(kKeyBytes);
  bool ok = ::write(fd.get(), key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
            ::fsync(fd.get()) == 0;
  base::crypto::Wipe(key);
  if (!ok) {
    ::unlink(path.c_str());
    return kKeyUnavailable;
  }
  return {};
}

}  // namespace

base::Result<MachineProtector> MachineProtector::Load(std::string_view install_dir) {
  if (const char* creds = std::getenv("CREDENTIALS_DIRECTORY"); creds && *creds) {
    // systemd hands the service its credential in a private folder it owns; the file mode is
    // its business, so only the size and type are checked there.
    std::string path = std::string(creds) + "/" + product::Current().Slug + "-protection-key";
    if (::access(path.c_str(), F_OK) == 0) {
      auto key = ReadKeyFile(path, /*check_owner=*/false);
      if (!key) return base::Fail(key.error());
      return MachineProtector(std::move(*key));
    }
  }
  auto key = ReadKeyFile(KeyPath(install_dir), /*check_owner=*/true);
  if (!key) return base::Fail(key.error());
  return MachineProtector(std::move(*key));
}

base::Result<MachineProtector> MachineProtector::LoadOrCreate(std::string_view install_dir) {
  if (const char* creds = std::getenv("CREDENTIALS_DIRECTORY"); !(creds && *creds)) {
    if (base::Error err = CreateKeyFile(install_dir)) return base::Fail(err);
  }
  return Load(install_dir);
}

MachineProtector::~MachineProtector() { base::crypto::Wipe(key_); }

base::Result<std::string> MachineProtector::Protect(std::string_view name,
                                                    std::string_view plain) const {
  std::string nonce = RandomString(kNonceBytes);
  auto sealed = base::crypto::XChaCha20Poly1305Seal(key_, nonce, plain, AssociatedData(name));
  if (!sealed) return base::Fail(kProtectFailed);
  std::string blob;
  blob.reserve(kMagic.size() + nonce.size() + sealed->size());
  blob.append(kMagic).append(nonce).append(*sealed);
  return blob;
}

base::Result<std::string> MachineProtector::Unprotect(std::string_view name,
                                                      std::string_view blob) const {
  if (blob.size() < kMagic.size() + kNonceBytes || !blob.starts_with(kMagic)) {
    return base::Fail(kProtectFailed);
  }
  std::string_view nonce = blob.substr(kMagic.size(), kNonceBytes);
  std::string_view sealed = blob.substr(kMagic.size() + kNonceBytes);
  auto plain = base::crypto::XChaCha20Poly1305Open(key_, nonce, sealed, AssociatedData(name));
  if (!plain) return base::Fail(kProtectFailed);
  return plain;
}

}  // namespace platform::runtimeconfig
