// What the package's tests share: a database with a local user and the store over it, fixture
// rows written through SQL, and images made at test time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/image/encode.h"
#include "base/image/inspect.h"
#include "base/timeutil/clock.h"
#include "internal/printlayout/printlayout.h"
#include "tests/database/test_database.h"

namespace printlayout::testing {

// A background context has no deadline, so fixture SQL is not cut short by a request's end.
inline const base::Context kCtx = base::Context::Background();

// Copies by length, so NUL bytes inside an image are kept.
inline Bytes AsBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Failure to encode fails the running test and gives an empty string, so the caller needs no check
// of its own.
inline std::string Png(std::uint32_t w, std::uint32_t h) {
  auto png = base::image::EncodePng({.width = w, .height = h});
  EXPECT_TRUE(png);
  return png.value_or("");
}

inline std::string Jpeg(std::uint32_t w, std::uint32_t h) {
  auto jpeg = base::image::EncodeJpeg({.width = w, .height = h});
  EXPECT_TRUE(jpeg);
  return jpeg.value_or("");
}

// The presets once for every test: loading them runs their checks.
inline std::shared_ptr<const printdesign::builtInDefaultRegistry> Presets() {
  // A function-local static is initialised once, even with several threads. The shared_ptr is
  // allocated with new and never deleted, so the registry outlives the destruction of other
  // statics at exit.
  static const auto* presets = [] {
    auto loaded = printdesign::LoadBuiltInDefaults();
    EXPECT_TRUE(loaded) << loaded.error().Message();
    return new std::shared_ptr<const printdesign::builtInDefaultRegistry>(
        loaded ? std::make_shared<const printdesign::builtInDefaultRegistry>(std::move(*loaded))
               : nullptr);
  }();
  return *presets;
}

// One test's own database, user, clock and store. Check ok() before anything else: the accessors
// dereference pointers that are null when the database could not be made.
class PrintDatabase {
 public:
  // The size of the pool share that the store gets for reading asset lists.
  static constexpr int kHistoryReads = 2;

  // slots lets a test bound image decodes itself; null leaves the store to make its own gate. The
  // clock starts at a fixed second, so times taken from it do not depend on the machine.
  explicit PrintDatabase(std::shared_ptr<base::image::DecodeSlots> slots = nullptr)
      : db_(vtest::TestDatabase::Create()),
        clock_(base::Time::FromUnixSeconds(1'800'000'000), std::chrono::seconds(1)) {
    // Leaves store_ null, which ok() reports, since a constructor cannot return a failure.
    if (!db_) return;
    user_ = AddUser();
    store_ = std::make_shared<Store>(db_->pool(), db_->pool().Share(kHistoryReads),
                                     clock_.AsClock(), Presets(), std::move(slots));
  }

  bool ok() const { return db_ != nullptr && store_ != nullptr; }
  Store& store() { return *store_; }
  std::shared_ptr<Store> shared_store() { return store_; }
  base::pg::Pool& pool() { return db_->pool(); }
  const base::uuid::Uuid& user() const { return user_; }
  base::timeutil::SteppingClock& clock() { return clock_; }

  base::uuid::Uuid AddUser() {
    const base::uuid::Uuid id = base::uuid::NewV4();
    // The id is part of external_subject, so several users added by one test have different
    // subjects.
    auto added = pool().Exec(kCtx,
                             "INSERT INTO local_users (id, external_subject, display_name, "
                             "local_role, is_active, created_at, updated_at) "
                             "VALUES ($1, $2, 'User', 'MEMBER', true, now(), now())",
                             base::pg::Param::Uuid(id.ToString()), "tarnvik:" + id.ToString());
    EXPECT_TRUE(added) << added.error().Message();
    return id;
  }

  // The company binding row, as the company connection writes it; an empty tax id is NULL.
  void Bind(std::string_view name, std::string_view tax_id) {
    auto bound = pool().Exec(
        kCtx,
        "INSERT INTO company_binding (installation_id, organization_id, organization_name, "
        "hostname, stage, created_at, updated_at, tax_id) VALUES (gen_random_uuid(), "
        "gen_random_uuid(), $1, 'acme.example.com', 'ACTIVE', now(), now(), NULLIF($2, ''))",
        name, tax_id);
    EXPECT_TRUE(bound) << bound.error().Message();
  }

  // table is pasted in after FROM, so a WHERE clause may follow the name. Pass only text written
  // in the test.
  std::int64_t Count(std::string_view table) {
    auto row = pool().QueryRow(kCtx, "SELECT count(*) FROM " + std::string(table));
    EXPECT_TRUE(row) << row.error().Message();
    // A failed query gives -1, which no real count equals, so a check for 0 rows cannot pass by
    // accident.
    return row ? row->Get<std::int64_t>(0).value_or(-1) : -1;
  }

 private:
  std::unique_ptr<vtest::TestDatabase> db_;
  base::timeutil::SteppingClock clock_;
  base::uuid::Uuid user_;
  // Declared after db_, so this reference is dropped before the database goes. A holder of
  // shared_store() should likewise be declared after the PrintDatabase.
  std::shared_ptr<Store> store_;
};

}  // namespace printlayout::testing
