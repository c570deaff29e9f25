/*
 * Works out companion program paths by joining strings onto the server's executable path, an
 * environment value or a given root; it does not check that the resulting files exist. Paths
 * derived from the executable first pass AbsoluteExecutable, which stops a relative location
 * before anything is joined to it. The cloudflared and embedding lookups hand a resolver error to
 * the caller, while TransferIO turns it into two empty strings.
 */
#include "platform/companions/locations.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fsutil/path.h"
#include "base/strings/strings.h"
#include "platform/runtimeconfig/runtimeconfig.h"

namespace platform::companions {

namespace {

std::string ExeSuffix(std::string_view os) { return os == "windows" ? ".exe" : ""; }

// Emptiness is tested before front(), which is undefined on an empty string.
base::Result<std::string> AbsoluteExecutable(const ExecutableResolver& executable) {
  auto path = executable();
  if (!path) return path;
  if (path->empty() || path->front() != '/') return base::Fail(kExecutableNotAbsolute);
  return path;
}

}  // namespace

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(std::string("resolve executable path: ") + std::strerror(errno));
  // readlink cuts a long target silently and adds no terminator, so a completely filled buffer is
  // the only hint of truncation. The longest accepted path is therefore 4095 bytes.
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return base::Fail("resolve executable path: path too long");
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

base::Result<std::string> ConnectorCloudflaredExecutable(std::string_view runtime_mode,
                                                         const ExecutableResolver& executable,
                                                         std::string_view os) {
  if (!runtimeconfig::IsInstalledMode(runtime_mode)) return std::string();
  auto exe = AbsoluteExecutable(executable);
  if (!exe) return exe;
  return base::fsutil::JoinPath(
      {base::fsutil::DirPath(*exe), "..", "connector", "cloudflared" + ExeSuffix(os)});
}

base::Result<EmbeddingConfiguration> RuntimeEmbeddingClientOptions(
    std::string_view runtime_mode, const EnvironmentReader& env,
    const ExecutableResolver& executable, std::string_view os) {
  std::string root(
      base::strings::Trim(env("VARNESTRA_EMBEDDING_HELPER_DIR"), base::strings::kAsciiSpace));
  // The resolver runs only when the variable is blank, so a set variable works even where the
  // executable cannot be resolved.
  if (root.empty() && runtimeconfig::IsInstalledMode(runtime_mode)) {
    auto exe = AbsoluteExecutable(executable);
    if (!exe) return base::Fail(exe.error());
    // DirPath twice climbs from /opt/v/bin/varnestra-api to /opt/v/bin and then to /opt/v.
    root = base::fsutil::JoinPath({base::fsutil::DirPath(base::fsutil::DirPath(*exe)), "native",
                                   "varnestra-embedding-helper"});
  }
  EmbeddingConfiguration config;
  if (root.empty()) return config;
  // Must come before the move below, because the options are built from a view of root.
  config.options = EmbeddingClientOptionsFromRoot(root, os);
  config.root = std::move(root);
  config.configured = true;
  return config;
}

embedding::ClientOptions EmbeddingClientOptionsFromRoot(std::string_view root,
                                                        std::string_view os) {
  embedding::ClientOptions options;
  options.HelperPath =
      base::fsutil::JoinPath({root, "bin", "varnestra-embedding-helper" + ExeSuffix(os)});
  options.ModelPath = base::fsutil::JoinPath({root, "model", "bge_small_zh_int8_dynamic.onnx"});
  options.TokenizerDir = base::fsutil::JoinPath({root, "tokenizer"});
  return options;
}

TransferIOLocations TransferIO(const ExecutableResolver& executable,
                               std::string_view attachment_dir) {
  auto exe = AbsoluteExecutable(executable);
  if (!exe) return {};
  // There is no operating-system parameter here, so the server's own file name decides the suffix.
  const std::string suffix = exe->ends_with(".exe") ? ".exe" : "";
  return {
      .helper_path =
          base::fsutil::JoinPath({base::fsutil::DirPath(*exe), "varnestra-transfer-io" + suffix}),
      .state_dir = base::fsutil::JoinPath(
          {base::fsutil::DirPath(attachment_dir), "product-exchange", "transfer-io"}),
  };
}

}  // namespace platform::companions
