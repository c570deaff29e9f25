// Private to the attachments package: what the file store and the mutations share about stored
// files and version rows.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/pg/row_scanner.h"
#include "internal/attachments/attachments.h"

namespace attachments {

// The commit guard of a written file: deletes it when the operation ends unless Keep was called
// after its transaction committed. A replay, a refusal and a failed commit all leave no file.
class StoredFileGuard {
 public:
  explicit StoredFileGuard(std::string path) : path_(std::move(path)) {}
  StoredFileGuard(const StoredFileGuard&) = delete;
  StoredFileGuard& operator=(const StoredFileGuard&) = delete;
  ~StoredFileGuard();
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// The last element of an uploaded file's name: both '/' and '\' separate, and a leading drive
// ("C:") goes.
std::string LastPathElement(std::string_view name);

// id, version_no, original_filename, mime_type, size_bytes, sha256, created_at, in that order.
Version ScanVersion(base::pg::RowScanner& s);

}  // namespace attachments
