// What differs between the two kinds of delivery in the statements they share: the tables, the
// send lock's prefix and the payload type. Every table name in a statement comes from here.
#pragma once

#include <string>
#include <string_view>

#include "base/pg/param.h"
#include "base/pg/row.h"
#include "base/timeutil/time.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"

namespace executionbilling::sibling::delivery {

struct DeliveryKind {
  std::string_view outbox;
  std::string_view deliveries;
  std::string_view lock_prefix;
  std::string_view payload_type;
  bool catalog;  // work catalogues count their items
};

inline constexpr DeliveryKind kCatalogDeliveries{"execution_work_catalog_outbox",
                                                 "execution_work_catalog_deliveries",
                                                 "work-catalog-send:", "WORK_PACKAGE", true};
inline constexpr DeliveryKind kResultsDeliveries{"execution_report_results_outbox",
                                                 "execution_report_results_deliveries",
                                                 "report-results-send:", "REPORT_RESULTS", false};

// "<prefix><outbox> <middle><deliveries><suffix>" and the like: statements of a kind.
inline std::string KindSql(const DeliveryKind& k, std::string_view text) {
  std::string out;
  out.reserve(text.size() + 80);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 8, "{outbox}") == 0) {
      out += k.outbox;
      i += 7;
    } else if (text.compare(i, 12, "{deliveries}") == 0) {
      out += k.deliveries;
      i += 11;
    } else {
      out += text[i];
    }
  }
  return out;
}

inline base::pg::Param DeliveryBytes(std::string_view bytes) {
  return base::pg::Param::Bytea(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
inline base::pg::Param DeliveryTime(base::Time t) {
  return base::pg::Param::Timestamptz(t.UnixMicros());
}
inline std::string DeliveryText(const base::pg::Bytes& b) {
  return std::string(b.begin(), b.end());
}

// The original a receipt of the attempt is checked against.
inline platform::localtransfer::receipt::Expected DeliveryExpected(const Delivery& d) {
  return {d.header, d.document, d.transport};
}

}  // namespace executionbilling::sibling::delivery
