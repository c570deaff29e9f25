/*
 * Brings a database's platform tables up to date over one connection, by parsing the embedded
 * migration files into a set and running it under its own version table.
 */
#include "platform/schema/platformdb/platformdb.h"

#include <vector>

#include "generated/platform_migrations.h"

namespace platform::schema::platformdb {

base::Result<std::int64_t> Up(const base::Context& ctx, base::pg::Conn& conn,
                              schema::runner::ProgressLog log) {
  std::vector<schema::runner::EmbeddedFile> files;
  for (const embedded::File& f : embedded::platform_migrations()) files.push_back({f.path, f.data});
  auto set = schema::runner::ParseSet(files);
  // ParseSet's errors already name the migration file, so they go out unwrapped, unlike the two
  // below.
  if (!set) return base::Fail(set.error());
  auto runner = schema::runner::Runner::Create(kVersionTable, *set, std::move(log));
  if (!runner) return base::Fail(base::Wrap(runner.error(), "create platform migration provider"));
  auto version = runner->Up(ctx, conn);
  if (!version) return base::Fail(base::Wrap(version.error(), "apply platform migrations"));
  return version;
}

}  // namespace platform::schema::platformdb
