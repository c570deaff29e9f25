/*
 * Makes a private folder on construction and deletes it with its contents on destruction. mkdtemp
 * fills in the name in place; if it fails, path_ stays empty, which ok() reports and the
 * destructor takes as nothing to remove.
 */
#include "base/http/spill_folder.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/log/logger.h"

namespace base::http {

SpillFolder::SpillFolder(const std::string& root, std::string_view log_name) : log_name_(log_name) {
  std::string base = root;
  if (base.empty()) {
    const char* env = std::getenv("TMPDIR");
    base = env != nullptr && *env != '\0' ? env : "/tmp";
  }
  std::string tmpl = base + "/varnestra-upload-XXXXXX";
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = std::move(tmpl);
}

SpillFolder::~SpillFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (ec) base::log::Info("{}: remove spill folder: {}", log_name_, ec.message());
}

}  // namespace base::http
