// Shared pieces of the product-exchange operations of this package (device, peers, listener,
// pairing window, phone bootstrap); not for other packages.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/crypto/x25519.h"
#include "base/pg/tx.h"
#include "internal/executionbilling/executionbilling.h"

namespace executionbilling::exchange {

// The binding's organisation id in canonical lower-case text, as the authority writes company
// ids.
std::string OrganizationText(const platform::companyconnection::CompanyBinding& b);
// The authority's record of the own signing key, matching both own keys, unrevoked and
// unexpired at now, of product "varnestra" for b's company and installation; its actor subject
// "installation:<id>" when installation_actor, else any non-empty one. ErrForbidden otherwise.
base::Result<platform::localtransfer::authority::Key> CheckRegisteredKey(
    const base::Context& ctx, const platform::localtransfer::authority::Client& client,
    const platform::companyconnection::CompanyBinding& b, const exchangeDeviceKeys& keys,
    base::Time now, bool installation_actor);
// In tx: the actor is an active administrator who is not the system administrator (row share-
// locked), and the binding row (share- or update-locked) still names b's installation and
// organisation, in stage ACTIVE when require_active. ErrForbidden otherwise.
base::Error LockAdminAndBinding(const base::Context& ctx, base::pg::Tx& tx,
                                const base::uuid::Uuid& actor,
                                const platform::companyconnection::CompanyBinding& b,
                                bool for_update, bool require_active);

// A transaction kept on a thread of its own, for an advisory lock that must stay held while the
// caller goes on using the pool (the caller check, the device view, saving in transactions of
// their own): a thread holding one connection never asks the pool for a second. Run hands one
// step to that thread and waits for it; the destructor rolls back unless Commit succeeded.
// Used by one caller thread at a time.
class SideTransaction {
 public:
  static base::Result<std::unique_ptr<SideTransaction>> Begin(const base::Context& ctx,
                                                              base::pg::Pool& pool);
  ~SideTransaction();
  SideTransaction(const SideTransaction&) = delete;
  SideTransaction& operator=(const SideTransaction&) = delete;

  base::Error Run(const std::function<base::Error(base::pg::Tx&)>& step);
  base::Error Commit(const base::Context& ctx);

 private:
  SideTransaction() = default;
  void Loop(base::Context ctx, base::pg::Pool pool);

  std::mutex mu_;
  // Guarded by mu_.
  std::condition_variable cv_;
  const std::function<base::Error(base::pg::Tx&)>* step_ = nullptr;
  bool stop_ = false, started_ = false, done_ = false;
  base::Error result_;

  // Constant once Begin started it.
  std::thread thread_;
};

inline const base::Error kSideTransactionEnded = base::Sentinel("transaction ended");

// A listening socket served by one accept loop. The loop closes it when it ends; Close from
// elsewhere only shuts it down, which wakes the loop, so a number the loop gave back is never
// touched.
struct AcceptSocket {
  std::mutex mu;
  // Guarded by mu.
  int fd = -1;

  void Close();
  // Closes the socket; the loop's end.
  void Release();
};

// Hands each connection accepted on s to serve, which owns it, until s is shut down or the
// accept fails for good, then releases s.
void AcceptUntilClosed(AcceptSocket& s, const std::function<void(int)>& serve);

// Whether the try-lock of sql (one boolean, with param as $1 unless empty) was obtained.
base::Result<bool> TryXactLock(const base::Context& ctx, SideTransaction& tx, std::string_view sql,
                               const std::string& param);

}  // namespace executionbilling::exchange
