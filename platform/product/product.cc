/*
 * Holds one process-wide identity behind a shared mutex: Configure checks and stores it, Current
 * hands out copies, and both stop the process with status 2 when their precondition fails.
 */
#include "platform/product/product.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace platform::product {
namespace {

std::shared_mutex mu;
Identity current;
bool configured = false;

// _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit flush.
[[noreturn]] void Fatal(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

bool Complete(const Identity& id) noexcept {
  return !id.Code.empty() && !id.Slug.empty() && !id.InstallName.empty() &&
         !id.InternalName.empty() && id.PublicOriginPort >= 1 && id.PublicOriginPort <= 65535;
}

void Configure(const Identity& identity) {
  if (!Complete(identity)) Fatal("product: incomplete identity");
  std::unique_lock lock(mu);
  current = identity;
  configured = true;
}

Identity Current() {
  std::shared_lock lock(mu);
  if (!configured) Fatal("product: Configure was not called");
  return current;
}

}  // namespace platform::product
