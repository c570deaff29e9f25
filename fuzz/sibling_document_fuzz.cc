// Field-report batches and daily journals arrive from the sibling product as signed payloads.
// What the strict readers accept is stored byte for byte: each record's bytes and the journal's
// snapshot bytes must be a part of the input that reads back as the value the reader decoded,
// or the stored hash would not be the hash of what was projected into the case.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "internal/executionbilling/sibling/exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace sibling = executionbilling::sibling;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto same_part = [&](std::string_view part, const base::json::Value& decoded) {
    if (part.empty() || input.find(part) == std::string_view::npos) std::abort();
    auto again = base::json::Parse(part, {.max_bytes = part.size(), .max_depth = 64});
    if (!again || !(*again == decoded)) std::abort();
  };
  if (auto batch = sibling::decodeTuvoReports(input)) {
    const auto& [b, records] = *batch;
    if (b.Records.size() != records.size() || records.empty() || records.size() > 500) {
      std::abort();
    }
    for (size_t i = 0; i < records.size(); ++i) same_part(b.Records[i], records[i].Element);
  }
  if (auto journal = sibling::decodeTuvoJournal(input)) {
    same_part(journal->SnapshotBytes, journal->Snapshot);
  }
  return 0;
}
