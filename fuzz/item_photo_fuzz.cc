// Feeds arbitrary bytes to the item photo inspection: the size and header checks, then the full
// PNG or JPEG decode of whatever passes them.
#include <cstddef>
#include <cstdint>

#include "base/context/context.h"
#include "internal/items/photo_inspection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static items::PhotoDecodeSlots slots;
  (void)items::inspectItemPhoto(base::Context::Background(), base::encoding::ByteView(data, size),
                                slots);
  return 0;
}
