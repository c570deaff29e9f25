// Shared by the package's tests: a migrated database with a configured administrator, a scratch
// attachment folder, and small readers of single values.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/pg/pool.h"
#include "tests/database/test_database.h"

namespace initialdata::testing {

inline constexpr char kAdminID[] = "11111111-1111-4111-8111-111111111111";

// A folder below the system's temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "demo-data-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class DemoDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
  }

  // The administrator as the first setup leaves it: active ADMIN, system administrator,
  // "local:admin", with a password and session version 1.
  void AddAdmin() {
    Exec(
        "INSERT INTO local_users (id, external_subject, display_name, local_role, is_active, "
        "is_system_administrator, phone, email, created_at, updated_at) VALUES ('" +
        std::string(kAdminID) +
        "', 'local:admin', '示範管理員', 'ADMIN', true, true, '02-1234-5678', "
        "'admin@example.invalid', now(), now())");
    Exec(
        "INSERT INTO local_admin_credentials (singleton, user_id, password_hash, "
        "session_version, created_at, updated_at) VALUES (true, '" +
        std::string(kAdminID) + "', 'hash', 1, now(), now())");
  }

  void Exec(const std::string& sql) {
    auto done = db_->pool().Exec(ctx_, sql);
    ASSERT_TRUE(done.has_value()) << sql << ": " << done.error().Message();
  }
  std::string Text(const std::string& sql) {
    auto row = db_->pool().QueryRow(ctx_, sql);
    EXPECT_TRUE(row.has_value()) << sql << ": " << row.error().Message();
    if (!row) return "";
    auto v = row->Get<std::optional<std::string>>(0);
    EXPECT_TRUE(v.has_value()) << sql;
    return v && *v ? **v : "<null>";
  }
  std::int64_t Count(const std::string& table) {
    return std::stoll(Text("SELECT count(*)::text FROM " + table));
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<vtest::TestDatabase> db_;
};

}  // namespace initialdata::testing
