// The one verifier of every inbound sibling document: pinned to this installation of the bound
// company, to the sibling product, to one payload type and to an existing case, with the
// authority vouching for the key and the send.
#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "base/pg/pool.h"
#include "internal/executionbilling/sibling/exchange.h"
#include "platform/companyconnection/binding.h"

namespace executionbilling::sibling {
namespace {

using verification::ErrRejected;

// The binding through the binding store, or, for a caller inside a transaction (whose thread may
// not lease a second connection of the pool), read in that transaction.
base::Result<platform::companyconnection::CompanyBinding> ActiveBinding(const base::Context& ctx,
                                                                        base::pg::Pool pool,
                                                                        base::Clock clock,
                                                                        base::pg::Tx* tx) {
  base::Result<platform::companyconnection::CompanyBinding> b;
  if (tx == nullptr) {
    platform::companyconnection::PostgresBindingStore bindings(std::move(pool), std::move(clock));
    b = bindings.Load(ctx);
  } else {
    base::Result<base::pg::Row> row = tx->QueryRow(
        ctx,
        "SELECT stage,installation_id::text,organization_id::text FROM company_binding WHERE "
        "singleton");
    if (!row) return base::Fail(ErrRejected);
    b.emplace();
    b->stage = row->Get<std::string>(0).value_or("");
    b->installation_id = row->Get<std::string>(1).value_or("");
    b->organization_id = row->Get<std::string>(2).value_or("");
  }
  if (!b || b->stage != "ACTIVE") return base::Fail(ErrRejected);
  return b;
}

}  // namespace

// The authority as a sibling verifier sees it: keys come from the device authority unchanged,
// and a send is allowed only from the sibling product, to this binding, for an existing case.
class tuvoBoundAuthority final : public verification::Resolver, public verification::Authorizer {
 public:
  tuvoBoundAuthority(base::pg::Pool pool, base::Clock clock,
                     std::shared_ptr<const platform::localtransfer::authority::Client> authority,
                     verification::Identity recipient)
      : pool_(std::move(pool)),
        clock_(std::move(clock)),
        authority_(std::move(authority)),
        recipient_(std::move(recipient)) {}

  base::Result<verification::TrustedKey> Resolve(const base::Context& ctx,
                                                 std::string_view key_id) const override {
    return authority_->Resolve(ctx, key_id);
  }

  base::Error Check(const base::Context& ctx, const verification::Identity& source,
                    std::string_view actor, std::string_view scope,
                    std::string_view kind) const override {
    if (source.Product != "tuvo" || (kind != kFieldReports && kind != kDailyJournal)) {
      return ErrRejected;
    }
    // Read again: a binding changed since the verifier was built must not pass.
    base::pg::Tx* tx = tx_.load();
    base::Result<platform::companyconnection::CompanyBinding> b =
        ActiveBinding(ctx, pool_, clock_, tx);
    if (!b || b->organization_id != recipient_.CompanyID ||
        b->installation_id != recipient_.InstallationID) {
      return ErrRejected;
    }
    if (!exchange::canonicalReferenceID(scope)) return ErrRejected;
    constexpr std::string_view kExists =
        "SELECT EXISTS(SELECT 1 FROM execution_billing_cases WHERE id=$1)";
    base::Result<base::pg::Row> exists =
        tx != nullptr ? tx->QueryRow(ctx, kExists, base::pg::Param::Uuid(scope))
                      : pool_.QueryRow(ctx, kExists, base::pg::Param::Uuid(scope));
    if (!exists || !exists->Get<bool>(0).value_or(false)) return ErrRejected;
    return authority_->Check(ctx, source, actor, scope, kind);
  }

  // Reads of later checks run in this transaction until it is cleared (nullptr).
  void UseTransaction(base::pg::Tx* tx) const { tx_.store(tx); }

 private:
  // A handle; its statements are not const.
  mutable base::pg::Pool pool_;
  mutable std::atomic<base::pg::Tx*> tx_{nullptr};
  base::Clock clock_;
  std::shared_ptr<const platform::localtransfer::authority::Client> authority_;
  verification::Identity recipient_;
};

exchange::DeviceSettings Exchange::Device() const { return store_.devices().deviceSettings(); }

base::Time Exchange::Now() const { return store_.clock()(); }

base::Result<verification::Verifier> Exchange::tuvoVerifierFor(const base::Context& ctx,
                                                               std::string_view payload_type,
                                                               base::pg::Tx* tx) const {
  std::shared_ptr<const platform::localtransfer::authority::Client> authority = Device().authority;
  if (authority == nullptr) return base::Fail(ErrRejected);
  if (payload_type != kFieldReports && payload_type != kDailyJournal) {
    return base::Fail(ErrRejected);
  }
  base::Result<platform::companyconnection::CompanyBinding> b =
      ActiveBinding(ctx, store_.pool(), store_.clock(), tx);
  if (!b) return base::Fail(ErrRejected);
  base::Result<base::uuid::Uuid> org = base::uuid::Parse(b->organization_id);
  verification::Identity recipient{.CompanyID = org ? org->ToString() : b->organization_id,
                                   .Product = "varnestra",
                                   .InstallationID = b->installation_id,
                                   .KeyID = "",
                                   .KeyGeneration = 0};
  auto bound = std::make_shared<tuvoBoundAuthority>(store_.pool(), store_.clock(),
                                                    std::move(authority), recipient);
  bound->UseTransaction(tx);
  verification::Verifier v;
  v.Resolver = bound;
  v.Authorizer = bound;
  v.Recipient = std::move(recipient);
  v.AllowedPayloadTypes = {std::string(payload_type)};
  v.Now = store_.clock();
  return v;
}

void UseTransaction(const verification::Verifier& verifier, base::pg::Tx* tx) {
  if (auto bound = std::dynamic_pointer_cast<const tuvoBoundAuthority>(verifier.Authorizer)) {
    bound->UseTransaction(tx);
  }
}

}  // namespace executionbilling::sibling
