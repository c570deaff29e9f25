#include "platform/runtimeconfig/runtimeconfig.h"

#include <cstdlib>

#include "base/crypto/aead.h"
#include "base/encoding/hex.h"
#include "base/fsutil/files.h"
#include "base/unicode/unicode.h"
#include "platform/product/product.h"
#include "platform/runtimeconfig/machine_protector.h"

namespace platform::runtimeconfig {
namespace {

// Every failure of the installed password path reads the same, so that no path, cause or
// secret byte reaches a log.
const char kDatabaseSecretUnavailable[] = "installed database secret is unavailable";
// Far above any real password file; only keeps a wrong file from being read whole.
constexpr size_t kMaxPasswordFileBytes = 1 << 20;
constexpr size_t kMaxPasswordBytes = 1024;

bool KeepsInUserInfo(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (KeepsInUserInfo(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      base::encoding::AppendHexUpper(out, c);
    }
  }
  return out;
}

base::Result<std::string> ReadDatabasePassword(std::string_view install_dir) {
  const std::string name = "config/database.dpapi";
  auto blob =
      base::fsutil::ReadFileCapped(std::string(install_dir) + "/" + name, kMaxPasswordFileBytes);
  if (!blob || blob->empty()) return base::Fail(kDatabaseSecretUnavailable);
  auto protector = MachineProtector::Load(install_dir);
  if (!protector) return base::Fail(kDatabaseSecretUnavailable);
  auto plain = protector->Unprotect(name, *blob);
  if (!plain || plain->empty() || plain->size() > kMaxPasswordBytes) {
    return base::Fail(kDatabaseSecretUnavailable);
  }
  auto password = NormalizeDatabasePassword(std::move(*plain));
  if (!password) return base::Fail(kDatabaseSecretUnavailable);
  return password;
}

}  // namespace

base::Result<std::string> ProgramDataDir() {
  const char* dir = std::getenv("VARNESTRA_PROGRAM_DATA_DIR");
  if (dir == nullptr || *dir == '\0') return std::string("/var/lib");
  if (*dir != '/') return base::Fail("VARNESTRA_PROGRAM_DATA_DIR must be an absolute path");
  return std::string(dir);
}

std::string InstallDir(std::string_view program_data_dir) {
  return std::string(program_data_dir) + "/Velmaris/" + product::Current().InstallName;
}

base::Result<std::string> NormalizeDatabasePassword(std::string plain) {
  if (!plain.empty() && plain.back() == '\n') plain.pop_back();
  if (!plain.empty() && plain.back() == '\r') plain.pop_back();
  if (plain.empty() || plain.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    base::crypto::Wipe(plain);
    return base::Fail("database password is malformed");
  }
  return plain;
}

std::string InstalledDatabaseURL(std::string_view password) {
  const product::Identity id = product::Current();
  return "postgresql://" + EscapeUserInfo(id.Slug + "_app") + ":" + EscapeUserInfo(password) +
         "@127.0.0.1:" + std::to_string(id.DatabasePort) + "/" + id.Slug + "?sslmode=disable";
}

base::Result<std::string> DatabaseURLIn(const base::Context&, std::string_view runtime_mode,
                                        std::string_view dev_url, std::string_view install_dir) {
  if (!IsInstalledMode(runtime_mode)) {
    if (dev_url.empty()) return base::Fail(kDatabaseURLRequired);
    return std::string(dev_url);
  }
  if (!dev_url.empty()) return base::Fail("DATABASE_URL is not allowed in installed runtime mode");
  const int port = product::Current().DatabasePort;
  if (port < 1 || port > 65535) return base::Fail("product database port is not configured");
  auto password = ReadDatabasePassword(install_dir);
  if (!password) return base::Fail(password.error());
  std::string url = InstalledDatabaseURL(*password);
  base::crypto::Wipe(*password);
  return url;
}

base::Result<std::string> DatabaseURL(const base::Context& ctx, std::string_view runtime_mode,
                                      std::string_view dev_url) {
  if (IsInstalledMode(runtime_mode) && dev_url.empty()) {
    auto root = ProgramDataDir();
    if (!root) return base::Fail(kDatabaseSecretUnavailable);
    return DatabaseURLIn(ctx, runtime_mode, dev_url, InstallDir(*root));
  }
  return DatabaseURLIn(ctx, runtime_mode, dev_url, "");
}

base::Result<std::string> ToolDatabaseURL(const base::Context& ctx, const EnvironmentReader& env,
                                          const DatabaseURLResolver& resolve) {
  const std::string mode(base::unicode::TrimSpace(env("VARNESTRA_RUNTIME_MODE")));
  const std::string dev_url(base::unicode::TrimSpace(env("DATABASE_URL")));
  return resolve(ctx, mode, dev_url);
}

}  // namespace platform::runtimeconfig
