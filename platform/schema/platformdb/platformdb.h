// The platform's shared tables (the ones every product of the maker keeps the same way) and
// their own migration set, recorded apart from the product's in platform_goose_db_version.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/conn.h"
#include "platform/schema/runner/runner.h"

namespace platform::schema::platformdb {

inline constexpr char kVersionTable[] = "platform_goose_db_version";

// Applies the platform migrations not yet applied on conn; returns the platform version.
base::Result<std::int64_t> Up(const base::Context& ctx, base::pg::Conn& conn,
                              schema::runner::ProgressLog log = nullptr);

}  // namespace platform::schema::platformdb
