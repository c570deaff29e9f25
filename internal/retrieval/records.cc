#include "internal/retrieval/records.h"

#include <cmath>

#include "base/unicode/unicode.h"
#include "base/uuid/uuid.h"

namespace retrieval {

base::Error Wrapped(const base::Error& kind, std::string_view detail) {
  return base::WithMessage(kind, kind.Message() + ": " + std::string(detail));
}

base::Result<std::string> CanonicalTenantKey(std::string_view key) {
  key = base::unicode::TrimSpace(key);
  if (key == kTenantUnbound) return std::string(kTenantUnbound);
  if (key.starts_with(kTenantCompanyPrefix)) {
    auto id = base::uuid::ParseAnyForm(key.substr(kTenantCompanyPrefix.size()));
    if (id && !id->IsNil()) return std::string(kTenantCompanyPrefix) + id->ToString();
  }
  return base::Fail(Wrapped(ErrInvalidInput, "tenant key"));
}

base::Error CheckVector(std::span<const float> vector, int dimension) {
  if (dimension <= 0 || vector.size() != static_cast<std::size_t>(dimension)) {
    return ErrEmbeddingDimension;
  }
  // A component that is not finite leaves the sum infinite or NaN, so one test at the end covers
  // every component (a float squared never overflows a double).
  double sum = 0;
  for (float v : vector) sum += double{v} * double{v};
  if (!std::isfinite(sum) || std::fabs(sum - 1) > 0.01) return ErrEmbeddingVector;
  return {};
}

base::Result<std::vector<float>> ValidateVector(const std::vector<float>& vector, int dimension) {
  if (base::Error err = CheckVector(vector, dimension)) return base::Fail(err);
  return vector;
}

}  // namespace retrieval
