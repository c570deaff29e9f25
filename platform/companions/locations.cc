#include "platform/companions/locations.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/runtimeconfig/runtimeconfig.h"

namespace platform::companions {

namespace {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return CleanPath(joined);
}

std::string ExeSuffix(std::string_view os) { return os == "windows" ? ".exe" : ""; }

base::Result<std::string> AbsoluteExecutable(const ExecutableResolver& executable) {
  auto path = executable();
  if (!path) return path;
  if (path->empty() || path->front() != '/') return base::Fail(kExecutableNotAbsolute);
  return path;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

std::string DirPath(std::string_view path) {
  const std::string clean = CleanPath(path);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

base::Result<std::string> ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(std::string("resolve executable path: ") + std::strerror(errno));
  if (static_cast<std::size_t>(n) >= buf.size()) {
    return base::Fail("resolve executable path: path too long");
  }
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string Getenv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

base::Result<std::string> ConnectorCloudflaredExecutable(std::string_view runtime_mode,
                                                         const ExecutableResolver& executable,
                                                         std::string_view os) {
  if (!runtimeconfig::IsInstalledMode(runtime_mode)) return std::string();
  auto exe = AbsoluteExecutable(executable);
  if (!exe) return exe;
  return Join({DirPath(*exe), "..", "connector", "cloudflared" + ExeSuffix(os)});
}

base::Result<EmbeddingConfiguration> RuntimeEmbeddingClientOptions(
    std::string_view runtime_mode, const EnvironmentReader& env,
    const ExecutableResolver& executable, std::string_view os) {
  std::string root(TrimSpace(env("VARNESTRA_EMBEDDING_HELPER_DIR")));
  if (root.empty() && runtimeconfig::IsInstalledMode(runtime_mode)) {
    auto exe = AbsoluteExecutable(executable);
    if (!exe) return base::Fail(exe.error());
    root = Join({DirPath(DirPath(*exe)), "native", "varnestra-embedding-helper"});
  }
  EmbeddingConfiguration config;
  if (root.empty()) return config;
  config.options = EmbeddingClientOptionsFromRoot(root, os);
  config.root = std::move(root);
  config.configured = true;
  return config;
}

embedding::ClientOptions EmbeddingClientOptionsFromRoot(std::string_view root,
                                                        std::string_view os) {
  embedding::ClientOptions options;
  options.HelperPath = Join({root, "bin", "varnestra-embedding-helper" + ExeSuffix(os)});
  options.ModelPath = Join({root, "model", "bge_small_zh_int8_dynamic.onnx"});
  options.TokenizerDir = Join({root, "tokenizer"});
  return options;
}

TransferIOLocations TransferIO(const ExecutableResolver& executable,
                               std::string_view attachment_dir) {
  auto exe = AbsoluteExecutable(executable);
  if (!exe) return {};
  const std::string suffix = exe->ends_with(".exe") ? ".exe" : "";
  return {
      .helper_path = Join({DirPath(*exe), "varnestra-transfer-io" + suffix}),
      .state_dir = Join({DirPath(attachment_dir), "product-exchange", "transfer-io"}),
  };
}

}  // namespace platform::companions
