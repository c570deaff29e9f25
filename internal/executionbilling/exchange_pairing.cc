/*
 * Ends the pairing window by dropping its shared pointer; the destructor takes mu first, as
 * closeLocked requires.
 */
#include "internal/executionbilling/exchange_pairing.h"

namespace executionbilling {

struct productPairing::Window {};

productPairing::productPairing() = default;

productPairing::~productPairing() {
  std::lock_guard lock(mu);
  closeLocked();
}

void productPairing::closeLocked() { window.reset(); }

}  // namespace executionbilling
