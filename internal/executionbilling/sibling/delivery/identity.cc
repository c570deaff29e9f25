// The deliveries' view of the case store: its exchange identity and its field-report intake.
#include <memory>
#include <string>

#include "internal/executionbilling/exchange/device.h"
#include "internal/executionbilling/executionbilling.h"
#include "internal/executionbilling/ledger/ledger.h"
#include "internal/executionbilling/sibling/delivery/delivery.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling::sibling::delivery {

namespace authority = platform::localtransfer::authority;
namespace verification = platform::localtransfer::verification;

namespace {

// Both device store lookups below that need a company go through this conversion, so installation,
// organization and stage reach the pin and registration lookups unchanged.
platform::companyconnection::CompanyBinding DeliveryCompanyBinding(const DeliveryBinding& b) {
  platform::companyconnection::CompanyBinding out;
  out.installation_id = b.installation_id;
  out.organization_id = b.organization_id;
  out.stage = b.stage;
  return out;
}

// Keeps a reference to the store and no copy of keys or pins, so each call asks the store afresh.
// The store must outlive this object.
class StoreExchangeIdentity final : public ExchangeIdentity {
 public:
  explicit StoreExchangeIdentity(Store& store) : store_(store) {}

  base::Result<authority::Key> RegisteredExchangeKey(const base::Context& ctx,
                                                     const DeliveryBinding& binding) override {
    return store_.devices().registeredExchangeKey(ctx, DeliveryCompanyBinding(binding));
  }
  base::Result<exchange::exchangeDeviceKeys> LoadExchangeDeviceKeys(
      std::string_view installation_id) override {
    // The settings are read on each call, not once at construction. An empty device directory ends
    // in ErrForbidden before a path is built from the installation id alone.
    const exchange::DeviceSettings d = store_.devices().deviceSettings();
    if (d.device_dir.empty()) return base::Fail(ledger::ErrForbidden);
    return exchange::loadExchangeDeviceKeys(exchange::deviceRoot(d.device_dir, installation_id));
  }
  base::Result<std::vector<exchange::PairedTuvo>> PairedTuvoRecipients(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const base::uuid::Uuid& case_id) override {
    return store_.PairedTuvoRecipients(ctx, actor, case_id);
  }
  base::Result<authority::Key> ConfirmedTuvoPin(const base::Context& ctx,
                                                std::string_view recipient,
                                                const DeliveryBinding& binding) override {
    // A recipient in a non-canonical spelling stops here with ErrInvalid and never reaches the pin
    // lookup.
    if (!platform::companyconnection::IsCanonicalUuid(recipient)) {
      return base::Fail(ledger::ErrInvalid);
    }
    return store_.devices().confirmedTuvoPin(ctx, DeliveryCompanyBinding(binding), recipient);
  }

 private:
  Store& store_;
};

class StoreReportBatches final : public StoredReportBatches {
 public:
  explicit StoreReportBatches(Store& store) : exchange_(store) {}

  base::Result<std::vector<StoredReportRecord>> VerifiedRecords(
      const base::Context& ctx, base::pg::Tx& tx, const StoredReportBatch& batch) override {
    // The verifier is handed the caller's transaction for the length of this one check. Failure to
    // get a verifier is reported as ErrForbidden, whatever its cause.
    base::Result<verification::Verifier> verifier =
        exchange_.tuvoVerifierFor(ctx, sibling::kFieldReports, &tx);
    if (!verifier) return base::Fail(ledger::ErrForbidden);
    // The time passed is the batch's stored acceptance time, not the present one.
    base::Result<verification::Verified> verified = verifier->RevalidateStored(
        ctx, verification::Envelope{batch.header, batch.payload, batch.signature},
        batch.accepted_at);
    // Detached before the result is looked at, so the refusal on the next line also leaves the
    // verifier without a pointer to a transaction it does not own.
    sibling::UseTransaction(*verifier, nullptr);
    if (!verified) return base::Fail(ledger::ErrForbidden);
    const verification::Header h = verified->Header();
    // A batch that verifies must also belong to the row it was read from. An envelope for case A
    // filed under case B verifies, but its TargetScope is A's id and it is refused here.
    if (h.CompanyID != batch.company || h.Product != "tuvo" ||
        h.InstallationID != batch.installation || h.TargetScope != batch.case_id.ToString() ||
        h.MessageID != batch.message_id) {
      return base::Fail(ledger::ErrForbidden);
    }
    auto decoded = sibling::decodeTuvoReports(verified->Payload());
    // The payload names its case separately from the header, so it is compared as well.
    if (!decoded || decoded->first.CaseID != batch.case_id) {
      return base::Fail(ledger::ErrForbidden);
    }
    // Unlike the refusals above, this error is passed on unchanged.
    if (base::Error err =
            exchange_.validateTuvoReportCatalog(ctx, tx, h, decoded->first, decoded->second)) {
      return base::Fail(err);
    }
    std::vector<StoredReportRecord> out;
    // The two lists are read in step: the typed record gives id and revision, and the entry at the
    // same index gives the raw bytes that validateResultsSources compares and hashes.
    for (size_t i = 0; i < decoded->second.size() && i < decoded->first.Records.size(); ++i) {
      // The callback runs after this function has returned and its decoded batch is gone, so it
      // shares ownership of the record.
      auto record = std::make_shared<sibling::tuvoFieldRecord>(std::move(decoded->second[i]));
      out.push_back({record->ID, record->Revision, decoded->first.Records[i],
                     [record](const base::json::Value& report) {
                       return sibling::matchesTuvoReportProjection(report, *record);
                     }});
    }
    return out;
  }

 private:
  sibling::Exchange exchange_;
};

}  // namespace

std::shared_ptr<ExchangeIdentity> NewStoreExchangeIdentity(Store& store) {
  return std::make_shared<StoreExchangeIdentity>(store);
}

std::shared_ptr<StoredReportBatches> NewStoreReportBatches(Store& store) {
  return std::make_shared<StoreReportBatches>(store);
}

std::shared_ptr<SiblingDeliveries> NewStoreSiblingDeliveries(
    Store& store, std::shared_ptr<quoteaccess::Store> access) {
  // These settings are copied once, so the authority and transfer paths below stay as they were at
  // this call, while LoadExchangeDeviceKeys reads its directory each time.
  const exchange::DeviceSettings d = store.devices().deviceSettings();
  auto out = std::make_shared<SiblingDeliveries>(SiblingDeliveriesConfig{
      .pool = store.pool(),
      .clock = [&store] { return store.Now(); },
      .access = std::move(access),
      .get_case = [&store](
                      const base::Context& ctx, const base::uuid::Uuid& actor,
                      const base::uuid::Uuid& case_id) { return store.Get(ctx, actor, case_id); },
      .attachment_dir = store.attachmentDir(),
      .authority = d.authority,
      .identity = NewStoreExchangeIdentity(store),
      .transfer_io_path = d.transfer_io_path,
      .transfer_io_state_dir = d.transfer_io_state_dir,
      .send = nullptr,
  });
  // Without this step validateResultsSources has no batch checker and refuses each document with
  // ErrForbidden.
  out->SetStoredReportBatches(NewStoreReportBatches(store));
  return out;
}

}  // namespace executionbilling::sibling::delivery
