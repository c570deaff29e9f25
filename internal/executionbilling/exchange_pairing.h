// The LAN pairing window: the short period in which one phone of the sibling field-report product
// may pair with this server over the local network. At most one window per server; its mutex is
// taken after the product listener's, never before.
#pragma once

#include <memory>
#include <mutex>

namespace executionbilling {

class productPairing {
 public:
  productPairing();
  ~productPairing();
  productPairing(const productPairing&) = delete;
  productPairing& operator=(const productPairing&) = delete;

  std::mutex mu;
  // Ends the current window; the caller holds mu.
  void closeLocked();

  struct Window;
  std::shared_ptr<Window> window;  // null while no window is open
};

}  // namespace executionbilling
