// The identity of the product a program belongs to: names and fixed ports from which database
// names, program-data folders, cookie names and format identifiers are derived. Set once at
// start by the product's own package, read everywhere after.
#pragma once

#include <string>

namespace platform::product {

struct Identity {
  std::string Code;          // upper case; the product value in connector and gateway messages
  std::string Slug;          // lower case; database user prefix, database name, cookie names
  std::string InstallName;   // display and folder name under the program-data folder
  std::string InternalName;  // compared with the product name recorded in a release
  int PublicOriginPort = 0;  // public-origin listener on 127.0.0.1
  int DatabasePort = 0;      // local PostgreSQL in installed mode; validated where it is used
};

// Validates and stores the identity. A program calls it once, before anything else; an
// incomplete identity stops the process with "product: incomplete identity".
void Configure(const Identity& identity);

// A copy of the stored identity. Stops the process with "product: Configure was not called"
// when no identity was stored, since every caller would derive wrong names from it.
Identity Current();

// The check of Configure, without its side effect.
bool Complete(const Identity& identity) noexcept;

}  // namespace platform::product
