#include "platform/embedding/embedding.h"

namespace platform::embedding {

base::Result<std::unique_ptr<Client>> New(const ClientOptions&) {
  return base::Fail(kNotAvailable);
}

}  // namespace platform::embedding
