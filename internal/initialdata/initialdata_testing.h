// Shared by the package's tests: a migrated database with a configured administrator, a scratch
// attachment folder, and small readers of single values.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/pg/pool.h"
#include "tests/database/test_database.h"

namespace initialdata::testing {

inline constexpr char kAdminID[] = "11111111-1111-4111-8111-111111111111";
inline constexpr char kMemberID[] = "22222222-2222-4222-8222-222222222222";
inline constexpr char kTemplateJobID[] = "33333333-3333-4333-8333-333333333333";

// A company member, an item of the company's own, and a print template whose version an AI job
// made: the data around the demonstration that the reset and the removal must tell apart.
inline constexpr char kCompanyDataSQL[] = R"sql(
INSERT INTO local_users (id, external_subject, display_name, local_role, is_active,
  is_system_administrator, created_at, updated_at) VALUES
  ('22222222-2222-4222-8222-222222222222', 'tarnvik:member', '業務同仁', 'MEMBER', true, false,
   now(), now());
INSERT INTO items (id, code, name, item_kind, can_quote, can_use_as_bom_material,
  is_floating_price, is_active, created_at, created_by, updated_at, updated_by) VALUES
  ('44444444-4444-4444-8444-444444444444', 'OWN-001', '自有品項', 'LABOR', true, false, false,
   true, now(),
   '22222222-2222-4222-8222-222222222222', now(), '22222222-2222-4222-8222-222222222222');
INSERT INTO ai_jobs (id, task_type, status, contract_version, source_resource_type,
  source_resource_id, source_revision, input_snapshot_hash, request_document, created_at,
  finished_at, expires_at, requested_by) VALUES
  ('33333333-3333-4333-8333-333333333333', 'WEB_PRINT_CANDIDATE', 'SUCCEEDED', 'web-print-v1',
   'WEB_PRINT_TEMPLATE', '55555555-5555-4555-8555-555555555555', 0, 'sha256:x', '{}', now(),
   now(), now() + interval '1 day', '11111111-1111-4111-8111-111111111111');
INSERT INTO web_print_templates (id, name, is_system, created_by, created_at) VALUES
  ('55555555-5555-4555-8555-555555555555', '自訂版型', false,
   '11111111-1111-4111-8111-111111111111', now());
INSERT INTO web_print_template_versions (id, template_id, version_no, schema_version,
  html_template, css, content_sha256, source_ai_job_id, created_by, created_at) VALUES
  ('66666666-6666-4666-8666-666666666666', '55555555-5555-4555-8555-555555555555', 1,
   'varnestra-web-print-v1', '<p></p>', 'p{}', 'sha256:' || repeat('a', 64),
   '33333333-3333-4333-8333-333333333333', '11111111-1111-4111-8111-111111111111', now());
)sql";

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

// Writes bytes to path, making the folders above it.
inline void PutFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

class DemoDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override { FreshDatabase(); }

  // A new migrated database in place of the test's, for one case of a table.
  void FreshDatabase() {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    pool_ = db_->pool();
  }

  // Closes the test's own connections and waits until the server has let their sessions go, so
  // that an operation that needs the database to itself finds no other client.
  void Disconnect() {
    pool_.Close();
    db_->pool().Close();
    vtest::AwaitNoSessions(*db_);
  }
  // A fresh pool on the test database after Disconnect.
  void Reconnect() {
    auto opened = base::pg::Pool::Open(ctx_, db_->url());
    ASSERT_TRUE(opened) << opened.error().Message();
    pool_ = *opened;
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
    auto conn = pool_.Acquire(ctx_);
    ASSERT_TRUE(conn) << conn.error().Message();
    const base::Error err = conn->ExecScript(ctx_, sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  std::string Text(const std::string& sql) {
    auto row = pool_.QueryRow(ctx_, sql);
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
  base::pg::Pool pool_;
};

}  // namespace initialdata::testing
