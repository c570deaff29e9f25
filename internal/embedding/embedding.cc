/*
 * Fails each client creation with kNotAvailable, whatever the options hold.
 */
#include "internal/embedding/embedding.h"

namespace embedding {

base::Result<std::unique_ptr<Client>> New(const ClientOptions&) {
  return base::Fail(kNotAvailable);
}

}  // namespace embedding
