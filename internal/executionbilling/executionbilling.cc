#include "internal/executionbilling/executionbilling.h"

#include <utility>

#include "platform/standin/standin.h"

namespace executionbilling {

ListenerStatus ProductListener::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

void ProductListener::SetStatus(ListenerStatus status) {
  std::lock_guard lock(mu_);
  status_ = std::move(status);
}

void Handler::RestoreProductListener(const base::Context&, std::string_view) {
  listener_->SetStatus({"UNAVAILABLE", "TRANSFER_UNAVAILABLE"});
}

}  // namespace executionbilling
