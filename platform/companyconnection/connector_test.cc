#include "platform/companyconnection/connector.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::companyconnection {
namespace {

TEST(VelmarisBaseURL, OnlyTheDefaultEndpointInThisBuild) {
  const std::string default_endpoint =
      std::string(kDefaultConnectorOrigin) + std::string(kActivationPath);
  struct Case {
    std::string endpoint;
    bool ok;
  };
  const Case kCases[] = {
      {"", true},
      {default_endpoint, true},
      {default_endpoint + "/", false},
      {std::string(kDefaultConnectorOrigin), false},
      {"https://evil.example/api/connector/activate", false},
      {" " + default_endpoint, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.endpoint);
    base::Result<std::string> base_url = VelmarisBaseURL(c.endpoint);
    base::Result<std::string> origin = VelmarisConnectorOrigin(c.endpoint);
    ASSERT_EQ(base_url.has_value(), c.ok);
    ASSERT_EQ(origin.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*base_url, kWebsiteOrigin);
      EXPECT_EQ(*origin, kDefaultConnectorOrigin);
    } else {
      EXPECT_EQ(base_url.error().Message(), "invalid activation endpoint");
    }
  }
}

TEST(NewConnectorWithPublicOriginRouter, RefusesBadSettingsElseStartsLocal) {
  const base::Context ctx = base::Context::Background();
  auto secrets = std::make_shared<MemorySecretStore>(R"({"state":"idle"})");

  auto bad_endpoint =
      NewConnectorWithPublicOriginRouter(ctx, nullptr, "https://x/", "", {}, nullptr, secrets);
  ASSERT_FALSE(bad_endpoint);
  EXPECT_TRUE(base::Is(bad_endpoint.error(), kInvalidActivationEndpoint));

  auto no_secrets = NewConnectorWithPublicOriginRouter(ctx, nullptr, "", "", {}, nullptr, nullptr);
  ASSERT_FALSE(no_secrets);
  EXPECT_EQ(no_secrets.error().Message(), "connector secret store is required");

  auto connector = NewConnectorWithPublicOriginRouter(ctx, nullptr, "", "", {}, nullptr, secrets);
  ASSERT_TRUE(connector) << connector.error().Message();
  const ConnectorStatus status = (*connector)->Status();
  EXPECT_EQ(status.mode, "LOCAL");
  EXPECT_EQ(status.connector_state, "NOT_CONFIGURED");
  EXPECT_EQ(status.cloud_state, "");

  // Both return at once: nothing was started that would need stopping.
  (*connector)->Restore(ctx);
  auto [deadline, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
  EXPECT_FALSE((*connector)->Shutdown(deadline));
  EXPECT_FALSE((*connector)->Shutdown(deadline));
  cancel();
}

}  // namespace
}  // namespace platform::companyconnection
