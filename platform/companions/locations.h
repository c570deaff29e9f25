// Where the server finds the programs it starts: cloudflared for the company tunnel, the
// embedding helper with its model and tokenizer, and the transfer I/O pump with its state folder.
// In installed mode they lie beside the server's own executable (bin/ below the installation
// root); in development mode they come from the environment or are absent.
//
// The executable resolver, the environment reader and the operating-system name are parameters so
// that any layout can be computed; the server passes ExecutablePath, base::proc::Getenv and
// kOperatingSystem.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "base/fsutil/path.h"
#include "base/proc/environment.h"
#include "platform/embedding/embedding.h"

namespace platform::companions {

// The operating-system name of this build; "windows" adds ".exe" to the helper names.
inline constexpr std::string_view kOperatingSystem = "linux";

using ExecutableResolver = std::function<base::Result<std::string>()>;
// The value of an environment variable, empty when unset.
using EnvironmentReader = std::function<std::string(std::string_view name)>;

inline const base::Error kExecutableNotAbsolute =
    base::Sentinel("application executable path is not absolute");

// The running server's executable, from /proc/self/exe.
base::Result<std::string> ExecutablePath();

// Installed mode: <root>/connector/cloudflared beside bin/. Any other mode: the empty path (the
// connector then looks cloudflared up on the search path itself). Resolver errors unchanged.
base::Result<std::string> ConnectorCloudflaredExecutable(std::string_view runtime_mode,
                                                         const ExecutableResolver& executable,
                                                         std::string_view os);

struct EmbeddingConfiguration {
  std::string root;         // the helper root, empty when not configured
  bool configured = false;  // false in development mode without VARNESTRA_EMBEDDING_HELPER_DIR
  embedding::ClientOptions options;
};

// The helper root from VARNESTRA_EMBEDDING_HELPER_DIR (trimmed), else in installed mode
// <root>/native/varnestra-embedding-helper, else not configured.
base::Result<EmbeddingConfiguration> RuntimeEmbeddingClientOptions(
    std::string_view runtime_mode, const EnvironmentReader& env,
    const ExecutableResolver& executable, std::string_view os);

// The helper program, model and tokenizer below root; time limits left to the client.
embedding::ClientOptions EmbeddingClientOptionsFromRoot(std::string_view root, std::string_view os);

struct TransferIOLocations {
  std::string helper_path;  // bin/varnestra-transfer-io, ".exe" when the server's name has it
  std::string state_dir;    // <parent of the attachment directory>/product-exchange/transfer-io
};

// Set in every runtime mode; both empty when the executable path cannot be resolved.
TransferIOLocations TransferIO(const ExecutableResolver& executable,
                               std::string_view attachment_dir);

}  // namespace platform::companions
