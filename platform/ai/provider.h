// The single provider configuration row (ai_provider_configuration): which adapter, endpoint and
// model the installation uses, how it authenticates, whether it passed the structured-text test
// and whether it is enabled. ProviderConfigurationStore is the table's only writer; every write
// is one statement that succeeds only while the row still carries the updated_at the caller read
// and the acting user still holds the right to change provider settings.
// The store is safe for concurrent use; it holds no lock of its own.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "base/json/value.h"
#include "base/pg/pool.h"
#include "base/timeutil/clock.h"
#include "base/uuid/uuid.h"
#include "platform/ai/agent_processes.h"
#include "platform/ai/model.h"

namespace platform::ai {

inline constexpr std::string_view kOmniRouteEndpoint = "http://127.0.0.1:20128/v1";
inline constexpr std::string_view kAGYEndpoint = "local://agy";

struct ProviderConfiguration {
  bool Enabled = false;
  std::string Adapter;
  std::string Endpoint;
  std::string Model;
  std::string AuthenticationMode;
  bool DisableThinking = false;
  bool HasAPIKey = false;
  std::optional<base::Time> StructuredTextVerifiedAt = {};
  std::optional<base::Time> StructuredImageVerifiedAt = {};
  std::optional<base::Time> UpdatedAt = {};
  std::optional<base::uuid::Uuid> UpdatedBy = {};
};

// The JSON object of the row, absent values as null, timestamps in RFC 3339.
base::json::Value ProviderConfigurationJSON(const ProviderConfiguration& c);

// The identity of a configuration, the five fields a test verifies.
struct ProviderConfigurationUpdate {
  std::string Adapter;
  std::string Endpoint;
  std::string Model;
  std::string AuthenticationMode;
  bool DisableThinking = false;
  friend bool operator==(const ProviderConfigurationUpdate&,
                         const ProviderConfigurationUpdate&) = default;
};

ProviderConfigurationUpdate IdentityOf(const ProviderConfiguration& c);

// ErrUnsupportedProviderAdapter or ErrUnsupportedAuthenticationMode.
base::Error ValidateProviderIdentity(const ProviderConfigurationUpdate& u);

class ProviderConfigurationReader {
 public:
  virtual ~ProviderConfigurationReader() = default;
  virtual base::Result<ProviderConfiguration> Read(const base::Context& ctx) = 0;
};

class ProviderConfigurationRepository : public ProviderConfigurationReader {
 public:
  // expected: the UpdatedAt of the row the caller read (nullopt for the untouched seeded row).
  // Each answers the row after the change, ErrProviderConfigurationChanged when no row changed.
  virtual base::Result<ProviderConfiguration> DisableCurrent(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const ProviderConfigurationUpdate& identity, bool hasAPIKey,
      std::optional<base::Time> expected) = 0;
  virtual base::Result<ProviderConfiguration> SaveStructuredTextVerified(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const ProviderConfigurationUpdate& identity, bool hasAPIKey,
      std::optional<base::Time> expected) = 0;
  virtual base::Result<ProviderConfiguration> EnableVerified(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const ProviderConfigurationUpdate& identity, std::optional<base::Time> expected) = 0;
};

class ProviderConfigurationStore : public ProviderConfigurationRepository {
 public:
  // An empty clock means the system clock.
  explicit ProviderConfigurationStore(base::pg::Pool pool, base::Clock clock = {});
  base::Result<ProviderConfiguration> Read(const base::Context& ctx) override;
  base::Result<ProviderConfiguration> DisableCurrent(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor,
                                                     const ProviderConfigurationUpdate& identity,
                                                     bool hasAPIKey,
                                                     std::optional<base::Time> expected) override;
  base::Result<ProviderConfiguration> SaveStructuredTextVerified(
      const base::Context& ctx, const base::uuid::Uuid& actor,
      const ProviderConfigurationUpdate& identity, bool hasAPIKey,
      std::optional<base::Time> expected) override;
  base::Result<ProviderConfiguration> EnableVerified(const base::Context& ctx,
                                                     const base::uuid::Uuid& actor,
                                                     const ProviderConfigurationUpdate& identity,
                                                     std::optional<base::Time> expected) override;

 private:
  base::Result<ProviderConfiguration> Write(const base::Context& ctx, std::string_view sql,
                                            const base::uuid::Uuid& actor,
                                            const ProviderConfigurationUpdate& identity,
                                            bool hasAPIKey, std::optional<base::Time> expected);
  base::pg::Pool pool_;
  base::Clock clock_;
};

}  // namespace platform::ai
