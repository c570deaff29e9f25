// How a program finds its database and its program-data folder. In development mode the
// database URL comes from DATABASE_URL and no secret touches the disk; in installed mode the
// database is the product's own PostgreSQL on 127.0.0.1 and its password is a protected file
// under the program-data folder.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::runtimeconfig {

// The exact, case-sensitive value of VARNESTRA_RUNTIME_MODE that selects installed mode.
inline constexpr std::string_view kInstalledMode = "installed";

inline bool IsInstalledMode(std::string_view raw_mode) { return raw_mode == kInstalledMode; }

// The program-data root: VARNESTRA_PROGRAM_DATA_DIR when set (it must be an absolute path),
// else /var/lib, the Linux home of machine-wide program state.
base::Result<std::string> ProgramDataDir();

// <program data>/Velmaris/<install name>: the product's own folder below the root.
std::string InstallDir(std::string_view program_data_dir);

// The database URL for this runtime mode: in installed mode built from the product identity and
// the protected password file below install_dir; otherwise dev_url unchanged (required).
base::Result<std::string> DatabaseURL(const base::Context& ctx, std::string_view runtime_mode,
                                      std::string_view dev_url);
base::Result<std::string> DatabaseURLIn(const base::Context& ctx, std::string_view runtime_mode,
                                        std::string_view dev_url, std::string_view install_dir);

// The installed URL for a password: postgresql://<slug>_app:<password>@127.0.0.1:<port>/<slug>
// with the password percent-encoded for the user-information part.
std::string InstalledDatabaseURL(std::string_view password);

// The plain password of a decrypted password file: one trailing "\n", then one trailing "\r"
// dropped; refused when empty or still holding CR, LF or NUL.
base::Result<std::string> NormalizeDatabasePassword(std::string plain);

}  // namespace platform::runtimeconfig
