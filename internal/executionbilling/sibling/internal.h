// Small shared pieces of the sibling exchange files; the exchange checks (exchangeDigest,
// canonicalReferenceID, opaqueID) are the exchange device's, and members of the case tree are
// read with ledger::tree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/pg/param.h"
#include "base/pg/row.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"

namespace executionbilling::sibling {

inline base::pg::Param SibBytes(std::string_view bytes) {
  return base::pg::Param::Bytea(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline std::string SibBytesOf(const base::pg::Row& row, size_t column) {
  base::Result<base::pg::Bytes> b = row.Get<base::pg::Bytes>(column);
  return b ? std::string(b->begin(), b->end()) : std::string();
}

inline base::Time SibTimeOf(const base::pg::Row& row, size_t column) {
  base::Result<base::pg::UnixMicros> t = row.Get<base::pg::UnixMicros>(column);
  return base::Time::FromUnixMicros(t ? t->value : 0);
}

}  // namespace executionbilling::sibling
