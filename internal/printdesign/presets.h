// The five built-in print presets: the system's own print designs, listed first among the print
// templates, nameable as the company's default and served by key. They are never stored; they
// are built, validated and rendered once at start, and a preset that fails stops the program
// before it serves anything (a defect of the build, not of any input).
//
// The registry is immutable once loaded and safe for concurrent use.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"
#include "internal/printdesign/design.h"

namespace printdesign {

// A key that names no preset (keys match exactly, letter case included).
inline const base::Error ErrDefaultNotFound = base::Sentinel("built-in default not found");

struct builtInDefaultEntry {
  std::string description;
  PrintSpec spec;
};

// An entry as the preset list shows it.
struct BuiltInDefaultInfo {
  std::string Name;  // the key
  std::string Description;
};

class builtInDefaultRegistry {
 public:
  using Entries = std::map<std::string, builtInDefaultEntry, std::less<>>;

  // The entry under exactly this key, or ErrDefaultNotFound. The pointer lives as long as the
  // registry.
  base::Result<const builtInDefaultEntry*> Lookup(std::string_view key) const;
  // True when key names a preset.
  bool Contains(std::string_view key) const { return entries_.contains(key); }
  // Every entry, in byte order of the key.
  const Entries& entries() const noexcept { return entries_; }
  // Every entry as {Name, Description}, in byte order of the key.
  std::vector<BuiltInDefaultInfo> Infos() const;

 private:
  friend base::Result<builtInDefaultRegistry> LoadBuiltInDefaults();
  explicit builtInDefaultRegistry(Entries entries) : entries_(std::move(entries)) {}

  Entries entries_;
};

// Start-up: builds the five presets, validates and renders each, and only then hands out the
// registry. The first failure reads "built-in default <key> failed ValidateSpec: <error>" (or
// "failed RenderSpec: …"); the program must not serve after one.
//
// In the test build (never in a delivered one) the environment variable
// VARNESTRA_TEST_INVALID_PRINT_PRESET may name a preset whose page margin is spoiled before the
// check, so that a test can watch start-up stop.
base::Result<builtInDefaultRegistry> LoadBuiltInDefaults();

// The start-up check of one preset: success, or the error above for key.
base::Error CheckBuiltInDefault(std::string_view key, const PrintSpec& spec);

}  // namespace printdesign
