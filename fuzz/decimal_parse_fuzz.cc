// Prices, quantities and percentages arrive as decimal text from browsers, workbooks and peers.
// Whatever Parse accepts must print to text that parses back to the same value, and the
// arithmetic on two accepted values must undo itself exactly. The input is two texts split at the
// first line break.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/decimal/decimal.h"

namespace {

using base::decimal::Decimal;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckOne(const Decimal& d) {
  // Parse refuses what it could not read back: both plain forms of an accepted value fit its
  // input bound and return the same value, the fixed one at the same scale.
  const std::string text = d.String();
  Check(text.size() <= base::decimal::kMaxTextLength);
  auto shortest = base::decimal::Parse(text);
  Check(shortest && *shortest == d && shortest->String() == text);
  const std::string fixed_text = d.ToFixed(d.Scale());
  Check(fixed_text.size() <= base::decimal::kMaxTextLength);
  auto fixed = base::decimal::Parse(fixed_text);
  Check(fixed && *fixed == d && fixed->Scale() == d.Scale());
  Check((d - d).IsZero());
  auto one = base::decimal::Divide(d, Decimal::FromInt64(1));
  Check(one && *one == d.Round(base::decimal::kDivisionPlaces));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = input.find('\n');
  auto a = base::decimal::Parse(input.substr(0, cut));
  if (!a) return 0;
  CheckOne(*a);
  if (cut == std::string_view::npos) return 0;
  auto b = base::decimal::Parse(input.substr(cut + 1));
  if (!b) return 0;
  CheckOne(*b);
  Check((*a + *b) - *b == *a);
  Check((*a <=> *b) == (*a - *b <=> Decimal()));
  if (!b->IsZero()) {
    auto q = base::decimal::Divide(*a * *b, *b);
    Check(q && *q == a->Round(base::decimal::kDivisionPlaces));
  }
  return 0;
}
