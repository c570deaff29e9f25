// Applies a set of goose-format migrations to a PostgreSQL database, forward only. Each file runs
// in its own transaction together with the row that records it in the version table, so a file
// is either applied and recorded or neither.
//
// A Runner is used by one thread at a time: a program migrates once, at start.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/conn.h"
#include "platform/schema/runner/migration_file.h"

namespace platform::schema::runner {

// One line per applied file and a closing summary, for the program's log.
using ProgressLog = std::function<void(std::string_view line)>;

class Runner {
 public:
  // version_table: the table that records applied versions; it must be a plain identifier.
  static base::Result<Runner> Create(std::string_view version_table,
                                     std::span<const MigrationFile> migrations,
                                     ProgressLog log = nullptr);

  // Creates the version table (recording version 0) when it is missing, refuses to run when an
  // embedded version below the newest applied one was never applied, then applies every pending
  // file in ascending order. Returns the highest applied version afterwards.
  base::Result<std::int64_t> Up(const base::Context& ctx, base::pg::Conn& conn) const;

  // The highest applied version (0 when none), creating the version table when it is missing.
  base::Result<std::int64_t> Version(const base::Context& ctx, base::pg::Conn& conn) const;

 private:
  Runner(std::string table, std::span<const MigrationFile> migrations, ProgressLog log)
      : table_(std::move(table)), migrations_(migrations), log_(std::move(log)) {}

  base::Error EnsureVersionTable(const base::Context& ctx, base::pg::Conn& conn) const;
  base::Error ApplyOne(const base::Context& ctx, base::pg::Conn& conn,
                       const MigrationFile& file) const;
  void Log(std::string_view line) const;

  std::string table_;  // quoted
  std::span<const MigrationFile> migrations_;
  ProgressLog log_;
};

}  // namespace platform::schema::runner
