// How a program finds its database and its program-data folder. In development mode the
// database URL comes from DATABASE_URL and no secret touches the disk; in installed mode the
// database is the product's own PostgreSQL on 127.0.0.1 and its password is a protected file
// under the program-data folder.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"

namespace platform::runtimeconfig {

// The exact, case-sensitive value of VARNESTRA_RUNTIME_MODE that selects installed mode.
inline constexpr std::string_view kInstalledMode = "installed";

inline bool IsInstalledMode(std::string_view raw_mode) { return raw_mode == kInstalledMode; }

// Development mode without DATABASE_URL.
inline const base::Error kDatabaseURLRequired = base::Sentinel("DATABASE_URL is required");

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

// The value of an environment variable, empty when unset.
using EnvironmentReader = std::function<std::string(std::string_view name)>;
// DatabaseURL, or a substitute for it in a program's tests.
using DatabaseURLResolver = std::function<base::Result<std::string>(
    const base::Context&, std::string_view runtime_mode, std::string_view dev_url)>;

// The database URL of a command-line tool: resolve given VARNESTRA_RUNTIME_MODE and DATABASE_URL,
// both without surrounding white space (the server alone passes the raw mode). Read in that
// order; resolve's result unchanged.
base::Result<std::string> ToolDatabaseURL(const base::Context& ctx, const EnvironmentReader& env,
                                          const DatabaseURLResolver& resolve);

// The installed URL for a password: postgresql://<slug>_app:<password>@127.0.0.1:<port>/<slug>
// with the password percent-encoded for the user-information part.
std::string InstalledDatabaseURL(std::string_view password);

// The plain password of a decrypted password file: one trailing "\n", then one trailing "\r"
// dropped; refused when empty or still holding CR, LF or NUL.
base::Result<std::string> NormalizeDatabasePassword(std::string plain);

}  // namespace platform::runtimeconfig
