// Reading of SQL migration files in the goose format: a five-digit version and a description in
// the file name, "-- +goose Up" / "-- +goose Down" sections, and "-- +goose StatementBegin" /
// "-- +goose StatementEnd" around statements that hold semicolons of their own. Only the Up
// section is ever applied.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"

namespace platform::schema::runner {

struct MigrationFile {
  std::int64_t version = 0;
  std::string name;                     // "00001_quote_save_tracer.sql"
  std::vector<std::string> statements;  // the Up section, one entry per statement
};

// The version of a file name "NNNNN_description.sql": the decimal integer before the first "_".
base::Result<std::int64_t> VersionOfName(std::string_view file_name);

// Splits the Up section of a file into statements. Outside StatementBegin/End a statement ends
// with a semicolon at the end of a line; a semicolon inside a string literal, a quoted name, a
// dollar-quoted body or a comment never ends one. Refuses a file without an Up section, an
// unclosed StatementBegin, an annotation it does not know, and text left after the last
// statement.
base::Result<std::vector<std::string>> SplitUpStatements(std::string_view content);

struct EmbeddedFile {
  std::string_view path;
  std::string_view data;
};

// Parses a set of embedded files into migrations in ascending version order. Only ".sql" files at
// the top of the set count; two files with one version are refused.
base::Result<std::vector<MigrationFile>> ParseSet(std::span<const EmbeddedFile> files);

}  // namespace platform::schema::runner
