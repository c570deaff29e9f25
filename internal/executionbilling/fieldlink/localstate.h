// Private state of the local links: owner-only folders and files that hold secrets (TLS
// identities, device keys, peer records), the self-signed TLS identity the local HTTPS servers
// present, and the 43-character link secrets.
//
// The product's rule is an owner-only access list that is never a reparse point, and files that
// are only ever created, never overwritten. On Linux the same guarantee is met by ownership and
// mode: a private folder or file belongs to the effective user, has mode 0700 (folder) or 0600
// (file) exactly, carries no POSIX ACL attribute, and is opened with O_NOFOLLOW, so that a
// symbolic link in its place is refused. Nothing is repaired: a path that fails the test stays as
// it is. The error texts are the product's own, Windows names included.
//
// Functions only; safe for concurrent use (the file system may change between two calls).
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/unique_fd.h"
#include "base/timeutil/time.h"

namespace executionbilling::fieldlink {

inline const base::Error kLanStateKind =
    base::Sentinel("field link state must not be a reparse point or unexpected file type");
inline const base::Error kLanStateNotPrivate =
    base::Sentinel("field link state must have a protected private Windows DACL");
inline const base::Error kLanPairingFileKind =
    base::Sentinel("pairing file must be regular and not a reparse point");
inline const base::Error kLanTlsFilesNotPrivate =
    base::Sentinel("field link TLS files must be private regular files");
inline const base::Error kLanTlsIncomplete =
    base::Sentinel("field link TLS state is incomplete; refusing identity replacement");
// Something already exists where a new private file was to be created.
inline const base::Error kLanFileExists = base::Sentinel("private file already exists");

// The TLS identity files inside a state folder.
inline constexpr std::string_view kLanCertificateFile = "certificate.pem";
inline constexpr std::string_view kLanPrivateKeyFile = "private-key.pem";
// The common name of every local TLS identity (the phone bootstrap server's too).
inline constexpr std::string_view kLanCertificateCommonName = "Velmaris local field link";

// Makes sure path is a private folder: missing parents are created plainly, the folder itself
// owner-only; then it is verified as lanWindowsVerify does.
base::Error lanPreparePrivateDirectory(const std::string& path);

// An error unless the existing path is of the expected kind (folder or regular file), not a
// symbolic link (kLanStateKind), and private (kLanStateNotPrivate). A path that cannot be opened
// gives the open error (base::fsutil::kNotExist when nothing is there).
base::Error lanWindowsVerify(const std::string& path, bool directory);

// A new private file at path open for writing (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600 whatever
// the umask). kLanFileExists when anything, a dangling link included, is at path. The caller
// writes, syncs and closes it, and removes it when it gives up.
base::Result<base::fsutil::UniqueFd> lanCreatePrivateFile(const std::string& path);

// Publishes bytes as a new private file at path, never replacing what is there: they are written
// to a private temporary file beside it, synced, linked (link(2)) to path and the folder synced.
// So path, when it appears, is always whole. kLanFileExists when path is taken. On every failure
// what this call created is removed again, path included when the folder sync failed.
base::Error lanWritePrivateFile(const std::string& path, std::string_view bytes);

// An existing private regular file open for reading. A folder or a symbolic link gives
// kLanPairingFileKind, a file that is not private kLanStateNotPrivate.
base::Result<base::fsutil::UniqueFd> lanOpenPrivateFile(const std::string& path);

// At most max bytes of an existing private regular file (lanOpenPrivateFile's errors);
// base::fsutil::kFileTooLarge when it holds more. Whatever was read is wiped on every failure.
base::Result<std::string> lanReadPrivateFile(const std::string& path, std::size_t max);

// A local TLS identity as loaded from (or just written to) its state folder. The files stay where
// they are, so a TLS server can load them by path.
struct LanCertificate {
  std::string certificate_der;
  std::string certificate_pem;
  std::string private_key_pem;  // secret: wiped when the value is destroyed
  std::string certificate_path;
  std::string private_key_path;
  base::Time not_after;

  LanCertificate() = default;
  LanCertificate(LanCertificate&&) noexcept = default;
  LanCertificate& operator=(LanCertificate&&) noexcept = default;
  ~LanCertificate();
};

// Loads the identity of the state folder, or creates it once when neither file exists: a new
// P-256 key and a self-signed certificate for ip (its one IP address entry; "" for none), valid
// from a minute before now until now plus ten calendar years. The key file is written first;
// when the certificate cannot be written the key file is removed again, so a failed attempt never
// leaves half an identity. One file without the other gives kLanTlsIncomplete; files that are not
// private regular files give kLanTlsFilesNotPrivate; a key that is not the certificate's, or a
// file that is not one PEM block, gives base::crypto's error.
base::Result<LanCertificate> lanCertificate(const std::string& folder, std::string_view ip,
                                            base::Time now);

// A new link secret: 32 random bytes as unpadded base64url, 43 characters.
base::Result<std::string> lanSecret();

}  // namespace executionbilling::fieldlink
