// The installation's exchange identity as the case store keeps it: the device settings given at
// start, the caller check that every product-exchange operation starts and ends with, the company
// exchange device's registration with the authority (device-keys.json, the pending proof in
// execution_exchange_device_pairings) and the peer files of the paired sibling installations
// below the device folder.
//
// Safe for concurrent use: the settings sit behind their own lock; everything else lives in the
// database and the files, and every operation runs on the caller's thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "internal/executionbilling/exchange/device.h"
#include "internal/executionbilling/exchange/peers.h"
#include "internal/quoteaccess/quoteaccess.h"
#include "platform/companyconnection/binding.h"
#include "platform/localtransfer/authority/authority.h"
#include "platform/localtransfer/pairing/offer.h"

namespace executionbilling::exchange {

// Given once the authority client exists (after the execution-billing store is built).
struct DeviceSettings {
  std::shared_ptr<platform::localtransfer::authority::Client> authority;
  std::string device_dir;     // <parent of the attachment directory>/product-exchange
  std::string device_origin;  // the base URL of the maker's services
  std::string transfer_io_path = {};
  std::string transfer_io_state_dir = {};
};

class DeviceStore {
 public:
  DeviceStore(base::pg::Pool pool, base::Clock clock, std::shared_ptr<quoteaccess::Store> access);

  void SetDeviceSettings(DeviceSettings settings);
  DeviceSettings deviceSettings();
  // Configured: an authority client and a device directory.
  bool deviceConfigured();

  // The company exchange device (GET …/device; POST …/pairings with start, …/refresh without).
  base::Result<CompanyDeviceState> CompanyDevice(const base::Context& ctx,
                                                 const base::uuid::Uuid& actor);
  base::Result<CompanyDeviceState> ChangeCompanyDevice(const base::Context& ctx, bool start,
                                                       const base::uuid::Uuid& actor);
  // The caller check of every product-exchange operation: an active administrator who may
  // manage company settings, then the binding as loaded (its errors unchanged).
  base::Result<platform::companyconnection::CompanyBinding> deviceBinding(
      const base::Context& ctx, const base::uuid::Uuid& actor);
  // The caller check again, still ACTIVE with the same installation and organisation; every
  // failure is ErrForbidden.
  base::Error checkDeviceBinding(const base::Context& ctx, const base::uuid::Uuid& actor,
                                 const platform::companyconnection::CompanyBinding& expected);
  // The device view behind the three routes, completing a pending proof when asked.
  base::Result<CompanyDeviceState> companyDevice(
      const base::Context& ctx, bool complete, const base::uuid::Uuid& actor,
      const platform::companyconnection::CompanyBinding& b);
  // The authority's current record of the own device key, checked against device-keys.json and
  // the binding; ErrForbidden unless it matches (an unreadable key file's error unchanged).
  base::Result<platform::localtransfer::authority::Key> registeredExchangeKey(
      const base::Context& ctx, const platform::companyconnection::CompanyBinding& b);

  // Paired sibling installations (peer files below the device folder).
  base::Result<pairingSetup> pairingConfig(const base::Context& ctx,
                                           const platform::companyconnection::CompanyBinding& b);
  base::Result<std::string> pairedDirectory(std::string_view installation_id);
  base::Error saveTuvoPair(const base::Context& ctx, const base::uuid::Uuid& actor,
                           const platform::companyconnection::CompanyBinding& b,
                           const platform::localtransfer::pairing::PairRecord& record);
  base::Error RemoveTuvoPair(const base::Context& ctx, const base::uuid::Uuid& actor,
                             std::string_view id_text);
  base::Result<std::vector<PairedTuvo>> pairedTuvo(
      const base::Context& ctx, const platform::companyconnection::CompanyBinding& b);
  // The authority's current key of a confirmed peer; ErrForbidden when it is not one.
  base::Result<platform::localtransfer::authority::Key> confirmedTuvoPin(
      const base::Context& ctx, const platform::companyconnection::CompanyBinding& b,
      std::string_view peer_id);
  // The keys of every confirmed peer; ErrForbidden when there is none.
  base::Result<std::vector<platform::localtransfer::authority::Key>> confirmedTuvoPins(
      const base::Context& ctx, const base::uuid::Uuid& actor, std::string_view installation_id);

 private:
  base::Time Now() const { return clock_(); }

  // Constant after construction.
  base::pg::Pool pool_;
  base::Clock clock_;
  std::shared_ptr<quoteaccess::Store> access_;

  std::mutex mu_;
  DeviceSettings device_;  // guarded by mu_
};

}  // namespace executionbilling::exchange
