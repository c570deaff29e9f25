// Test support: the quote access test database (users, cases, saved versions written straight into
// their tables) with an attachments store over it on a temporary attachment directory, and the
// means to look at what the store left on disk and in its tables.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "base/http/httptest.h"
#include "internal/attachments/attachments.h"
#include "internal/quoteaccess/quoteaccess_testing.h"

namespace attachments::testing {

// An upload's content held in memory.
inline Upload MemoryUpload(std::string filename, std::string content, std::string mime = "",
                           std::string display_name = "") {
  return Upload{.filename = std::move(filename),
                .mime_type = std::move(mime),
                .display_name = std::move(display_name),
                .content = std::make_unique<base::http::StringBodyReader>(std::move(content))};
}

// A multipart/form-data body with the boundary kBoundary: the file part "file" (skipped when
// filename is empty and content too) and, when given, the value "displayName".
inline constexpr std::string_view kBoundary = "Xk9boundary";
inline std::string MultipartBody(std::string_view filename, std::string_view content,
                                 std::string_view mime = "application/pdf",
                                 std::optional<std::string_view> display_name = std::nullopt) {
  std::string body;
  if (display_name) {
    body.append("--").append(kBoundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"displayName\"\r\n\r\n");
    body.append(*display_name).append("\r\n");
  }
  if (!filename.empty() || !content.empty()) {
    body.append("--").append(kBoundary).append("\r\n");
    body.append("Content-Disposition: form-data; name=\"file\"; filename=\"")
        .append(filename)
        .append("\"\r\n");
    if (!mime.empty()) body.append("Content-Type: ").append(mime).append("\r\n");
    body.append("\r\n").append(content).append("\r\n");
  }
  body.append("--").append(kBoundary).append("--\r\n");
  return body;
}

class AttachmentsDatabase : public quoteaccess::testing::QuoteAccessDatabase {
 public:
  AttachmentsDatabase() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "attachments-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    // The store makes its directory itself on the first write.
    root_ = tmpl + "/data/attachments";
    temp_ = tmpl;
    if (ok()) store_ = NewStore(pool(), root_, clock().AsClock());
  }
  ~AttachmentsDatabase() {
    std::error_code ignored;
    std::filesystem::remove_all(temp_, ignored);
  }

  const std::shared_ptr<Store>& attachments() const { return store_; }
  const std::string& root() const { return root_; }

  // Every regular file below the root, as paths relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> files;
    std::error_code ec;
    if (!std::filesystem::exists(root_, ec)) return files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (e.is_regular_file()) {
        files.insert(std::filesystem::relative(e.path(), root_).string());
      }
    }
    return files;
  }

  static std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The number of rows a query counts.
  std::int64_t Count(std::string_view count_sql) {
    base::Result<base::pg::Row> row = pool().QueryRow(ctx(), count_sql);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }
  // Rows in the three attachment tables, the idempotency records and the audit events together.
  std::int64_t Rows() {
    return Count(
        "SELECT (SELECT count(*) FROM attachments) + (SELECT count(*) FROM attachment_versions) + "
        "(SELECT count(*) FROM quote_version_attachments) + "
        "(SELECT count(*) FROM idempotency_records) + (SELECT count(*) FROM audit_events)");
  }

  // The storage key of a version, read from its row.
  std::string StorageKey(const base::uuid::Uuid& version) {
    base::Result<base::pg::Row> row = pool().QueryRow(
        ctx(), "SELECT storage_key FROM attachment_versions WHERE id = $1", version);
    EXPECT_TRUE(row) << row.error().Message();
    return row ? row->Get<std::string>(0).value_or("") : "";
  }

  // A statement that may change nothing (DDL, say).
  void Run(std::string_view sql) {
    base::Result<std::int64_t> done = pool().Exec(ctx(), sql);
    ASSERT_TRUE(done) << done.error().Message();
  }

 private:
  std::string temp_;
  std::string root_;
  std::shared_ptr<Store> store_;
};

}  // namespace attachments::testing
