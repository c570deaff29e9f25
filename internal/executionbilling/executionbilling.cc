/*
 * Forwards the restore to the shared listener and returns nothing, so the caller cannot tell
 * whether it worked.
 */
#include "internal/executionbilling/executionbilling.h"

#include <utility>

#include "internal/executionbilling/exchange/listener.h"
#include "platform/standin/standin.h"

namespace executionbilling {

void Handler::RestoreProductListener(const base::Context& ctx, std::string_view attachment_dir) {
  listener_->RestoreProductListener(ctx, attachment_dir);
}

}  // namespace executionbilling
