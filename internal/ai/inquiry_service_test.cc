#include "internal/ai/inquiry_service.h"

#include <gtest/gtest.h>

#include <string>

#include "base/uuid/uuid.h"
#include "tests/database/test_database.h"

namespace ai {
namespace {

constexpr std::int64_t kStartMicros = 1765000000000000;  // 2025-12-06
constexpr std::int64_t kNowMicros = 1765800000000000;

base::pg::Param At(std::int64_t micros) { return base::pg::Param::Timestamptz(micros); }

class RecoverInterruptedJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = vtest::TestDatabase::Create();
    ASSERT_TRUE(db_);
    user_ = base::uuid::NewV4().ToString();
    ASSERT_TRUE(db_->pool().Exec(ctx_,
                                 "INSERT INTO local_users (id, external_subject, display_name, "
                                 "local_role, created_at, updated_at) "
                                 "VALUES ($1, 'local:test', 'Tester', 'ADMIN', $2, $2)",
                                 user_, At(kStartMicros)));
  }

  std::string InsertJob(std::string_view status) {
    const std::string id = base::uuid::NewV4().ToString();
    const bool finished = status != "QUEUED" && status != "RUNNING";
    auto inserted = db_->pool().Exec(
        ctx_,
        "INSERT INTO ai_jobs (id, task_type, status, contract_version, source_resource_type, "
        "source_resource_id, source_revision, input_snapshot_hash, request_document, "
        "created_at, finished_at, expires_at) "
        "VALUES ($1, 'INQUIRY_DECOMPOSE', $2, 'v1', 'inquiry', $1, 0, 'h', '{}', $3, $4, $3)",
        id, status, At(kStartMicros), finished ? At(kStartMicros) : base::pg::Param());
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }

  std::string InsertUsage(std::string_view status, std::string_view failure_code) {
    const std::string id = base::uuid::NewV4().ToString();
    const bool finished = status != "PENDING";
    auto inserted = db_->pool().Exec(
        ctx_,
        "INSERT INTO ai_usage_ledger (id, actor_id, logical_job_id, task_type, "
        "contract_version, provider, configured_model, status, metadata_status, failure_code, "
        "started_at, finished_at) "
        "VALUES ($1, $2, $1, 'INQUIRY_DECOMPOSE', 'v1', 'openai', 'm', $3, $4, $5, $6, $7)",
        id, user_, status, status == "SUCCEEDED" ? base::pg::Param("REPORTED") : base::pg::Param(),
        failure_code.empty() ? base::pg::Param() : base::pg::Param(failure_code), At(kStartMicros),
        finished ? At(kStartMicros) : base::pg::Param());
    EXPECT_TRUE(inserted) << inserted.error().Message();
    return id;
  }

  struct State {
    std::string status;
    std::optional<std::string> code;
    std::optional<base::pg::UnixMicros> finished_at;
  };

  State Read(std::string_view table, std::string_view code_column, const std::string& id) {
    // The table and column come from the test's own fixed list below, never from input.
    const std::string sql = "SELECT status, " + std::string(code_column) + ", finished_at FROM " +
                            std::string(table) + " WHERE id = $1";
    auto row = db_->pool().QueryRow(ctx_, sql, base::pg::Param::Uuid(id));
    EXPECT_TRUE(row) << row.error().Message();
    if (!row) return {};
    return {*row->Get<std::string>(0), *row->Get<std::optional<std::string>>(1),
            *row->Get<std::optional<base::pg::UnixMicros>>(2)};
  }

  base::Context ctx_ = base::Context::Background();
  std::unique_ptr<vtest::TestDatabase> db_;
  std::string user_;
};

TEST_F(RecoverInterruptedJobsTest, FailsOpenJobsAndMarksPendingUsageUncertain) {
  struct JobCase {
    std::string status, want_status;
    std::optional<std::string> want_code;
    std::int64_t want_finished;
  };
  const JobCase kJobs[] = {
      {"QUEUED", "FAILED", "SERVICE_RESTARTED", kNowMicros},
      {"RUNNING", "FAILED", "SERVICE_RESTARTED", kNowMicros},
      {"SUCCEEDED", "SUCCEEDED", std::nullopt, kStartMicros},
      {"CANCELLED", "CANCELLED", std::nullopt, kStartMicros},
  };
  struct UsageCase {
    std::string status, failure_code, want_status, want_code;
    std::int64_t want_finished;
  };
  const UsageCase kUsage[] = {
      {"PENDING", "", "UNKNOWN", "RESULT_UNCERTAIN", kNowMicros},
      {"SUCCEEDED", "", "SUCCEEDED", "", kStartMicros},
      {"FAILED", "PROVIDER_TIMEOUT", "FAILED", "PROVIDER_TIMEOUT", kStartMicros},
  };
  std::vector<std::string> job_ids, usage_ids;
  for (const JobCase& c : kJobs) job_ids.push_back(InsertJob(c.status));
  for (const UsageCase& c : kUsage) usage_ids.push_back(InsertUsage(c.status, c.failure_code));

  InquiryService service(db_->pool(), nullptr,
                         base::timeutil::FixedClock(base::Time::FromUnixMicros(kNowMicros)), {},
                         nullptr);
  base::Error err = service.RecoverInterruptedJobs(ctx_);
  ASSERT_FALSE(err) << err.Message();

  for (size_t i = 0; i < std::size(kJobs); ++i) {
    SCOPED_TRACE("job " + kJobs[i].status);
    const State got = Read("ai_jobs", "error_code", job_ids[i]);
    EXPECT_EQ(got.status, kJobs[i].want_status);
    EXPECT_EQ(got.code, kJobs[i].want_code);
    EXPECT_EQ(got.finished_at, base::pg::UnixMicros{kJobs[i].want_finished});
  }
  for (size_t i = 0; i < std::size(kUsage); ++i) {
    SCOPED_TRACE("usage " + kUsage[i].status);
    const State got = Read("ai_usage_ledger", "failure_code", usage_ids[i]);
    EXPECT_EQ(got.status, kUsage[i].want_status);
    EXPECT_EQ(got.code.value_or(""), kUsage[i].want_code);
    EXPECT_EQ(got.finished_at, base::pg::UnixMicros{kUsage[i].want_finished});
  }
}

TEST_F(RecoverInterruptedJobsTest, ChangesNothingWhenEitherUpdateFails) {
  const std::string job = InsertJob("RUNNING");
  const std::string usage = InsertUsage("PENDING", "");
  // A job that cannot take the failed state makes the second update fail after the first ran.
  ASSERT_TRUE(db_->pool().Exec(ctx_,
                               "ALTER TABLE ai_jobs ADD CONSTRAINT test_no_failed "
                               "CHECK (status <> 'FAILED') NOT VALID"));

  InquiryService service(db_->pool(), nullptr,
                         base::timeutil::FixedClock(base::Time::FromUnixMicros(kNowMicros)), {},
                         nullptr);
  EXPECT_TRUE(service.RecoverInterruptedJobs(ctx_));

  EXPECT_EQ(Read("ai_jobs", "error_code", job).status, "RUNNING");
  EXPECT_EQ(Read("ai_usage_ledger", "failure_code", usage).status, "PENDING");
}

TEST(InquiryHandlers, RoutesRegisterWithoutConflict) {
  EXPECT_TRUE(NewInquiryHandler(nullptr));
  EXPECT_TRUE(NewMaterialHandler(nullptr));
  EXPECT_TRUE(NewDiscountHandler(nullptr));
  EXPECT_TRUE(NewItemNumberingHandler(nullptr));
}

}  // namespace
}  // namespace ai
