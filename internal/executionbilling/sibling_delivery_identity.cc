// The deliveries' view of the case store's exchange identity.
#include <memory>
#include <string>

#include "internal/executionbilling/exchange_device.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling_delivery.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling {

namespace authority = platform::localtransfer::authority;

namespace {

// Copies the three fields one by one and leaves the rest of the result at its defaults. The stage
// is passed on unchecked, whatever it holds, so refusing a stage is not this function's job.
platform::companyconnection::CompanyBinding DeliveryCompanyBinding(const DeliveryBinding& b) {
  platform::companyconnection::CompanyBinding out;
  out.installation_id = b.installation_id;
  out.organization_id = b.organization_id;
  out.stage = b.stage;
  return out;
}

// Keeps a reference to the store, not a copy, so the Store must outlive this object.
class StoreExchangeIdentity final : public ExchangeIdentity {
 public:
  explicit StoreExchangeIdentity(Store& store) : store_(store) {}

  base::Result<authority::Key> RegisteredExchangeKey(const base::Context& ctx,
                                                     const DeliveryBinding& binding) override {
    return store_.registeredExchangeKey(ctx, DeliveryCompanyBinding(binding));
  }
  base::Result<exchangeDeviceKeys> LoadExchangeDeviceKeys(
      std::string_view installation_id) override {
    // The settings are asked for on each call, not kept from construction.
    const DeviceSettings d = store_.deviceSettings();
    // An empty directory is refused before deviceRoot derives a path from it, so no keys are
    // looked up under a root that was never configured.
    if (d.device_dir.empty()) return base::Fail(ledger::ErrForbidden);
    return loadExchangeDeviceKeys(deviceRoot(d.device_dir, installation_id));
  }
  base::Result<std::vector<PairedTuvo>> PairedTuvoRecipients(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& case_id) override {
    return store_.PairedTuvoRecipients(ctx, actor, case_id);
  }
  base::Result<authority::Key> ConfirmedTuvoPin(const base::Context& ctx,
                                                std::string_view recipient,
                                                const DeliveryBinding& binding) override {
    // A recipient that is not a canonical UUID ends here as ErrInvalid, before the store is
    // called.
    if (!platform::companyconnection::IsCanonicalUuid(recipient)) {
      return base::Fail(ledger::ErrInvalid);
    }
    return store_.confirmedTuvoPin(ctx, DeliveryCompanyBinding(binding), recipient);
  }

 private:
  Store& store_;
};

}  // namespace

// Shared ownership covers the adapter alone: holding the returned pointer does not keep the store
// alive.
std::shared_ptr<ExchangeIdentity> NewStoreExchangeIdentity(Store& store) {
  return std::make_shared<StoreExchangeIdentity>(store);
}

}  // namespace executionbilling
