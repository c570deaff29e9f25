// The company binding: the singleton row that binds this installation to a company on the
// maker's cloud services (no row: the LOCAL stage). PostgresBindingStore is its only writer (Bind,
// when a pairing is approved) and the common reader (Load, which validates what it returns).
// The store holds no mutable state and every BindingLoader is safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"

namespace platform::companyconnection {

inline const base::Error kBindingNotFound = base::Sentinel("company binding not found");
inline const base::Error& ErrCompanyBindingNotFound = kBindingNotFound;
inline const base::Error errCompanyBindingInvalid = base::Sentinel("company binding is invalid");
inline const base::Error ErrCompanyBindingMismatch = base::Sentinel("company binding mismatch");

struct CompanyBinding {
  std::string installation_id;  // canonical lower-case UUID text
  std::string organization_id;
  std::string organization_name;
  std::string hostname;
  std::string stage;  // "COMPANY_PENDING" or "ACTIVE"
  std::optional<std::string> tax_id = {};
};

// The maker account of the company's first administrator.
struct Administrator {
  std::string Subject;
  std::string Account;
  std::string DisplayName;
};

// What an approved pairing delivers; the input of Bind.
struct Activation {
  std::string InstallationID;
  std::string Product;
  std::string OrganizationID;
  std::string OrganizationName;
  std::string Hostname;
  std::string TunnelToken;
  std::string TaxID;  // empty or 8 digits
  std::string InstallationCredential;
  Administrator Admin;
};

class BindingLoader {
 public:
  virtual ~BindingLoader() = default;
  // The validated binding; kBindingNotFound when the installation is not bound,
  // errCompanyBindingInvalid when the stored row breaks a rule, other errors unchanged.
  virtual base::Result<CompanyBinding> Load(const base::Context& ctx) = 0;
};

// What the connector needs of the binding: the reader and the one writer.
class bindingStore : public BindingLoader {
 public:
  virtual base::Error Bind(const base::Context& ctx, const Activation& activation) = 0;
};

class PostgresBindingStore : public bindingStore {
 public:
  PostgresBindingStore(base::pg::Pool pool, base::Clock clock);
  base::Result<CompanyBinding> Load(const base::Context& ctx) override;
  // Binds the installation to the activation's company in one transaction, re-binding the same
  // installation and organisation (which empties the B2B gateway state) and making the first
  // company administrator. ErrCompanyBindingMismatch leaves everything unchanged.
  base::Error Bind(const base::Context& ctx, const Activation& activation) override;

 private:
  base::pg::Pool pool_;
  base::Clock clock_;
};

// One DNS label under the company domain, neither of the maker's own hosts.
bool validCompanyHostname(std::string_view hostname);
// The first administrator's subject, account and display name as the binding stores them.
bool validAdministrator(const Administrator& admin);
// A non-nil UUID whose canonical lower-case text is exactly text.
bool IsCanonicalUuid(std::string_view text);

}  // namespace platform::companyconnection
