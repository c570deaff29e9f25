// The product's schema: its embedded migration set, the newest version in it, and the whole
// forward migration of a database (product set, then platform set).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "platform/schema/runner/runner.h"

namespace platform::schema::migrations {

inline constexpr char kVersionTable[] = "goose_db_version";

// The highest version among the embedded product migrations; what a database must be at for
// the server to report ready.
base::Result<std::int64_t> LatestVersion();
// The same rule over any file tree: folders and names not ending in ".sql" are skipped.
base::Result<std::int64_t> LatestVersionOf(std::span<const schema::runner::EmbeddedFile> files);

// Brings the database at url up to the newest schema and returns its product version. Runs hold
// a session advisory lock, so two runs at once apply each file once: the second waits, then
// finds nothing to do.
base::Result<std::int64_t> Up(const base::Context& ctx, std::string_view url,
                              schema::runner::ProgressLog log = nullptr);

}  // namespace platform::schema::migrations
