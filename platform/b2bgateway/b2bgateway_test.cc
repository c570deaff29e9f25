/*
 * Checks which configurations New accepts, with the exact message for a refusal, and that Run ends
 * with its context. Both tests start from ValidConfig, so a case states just the field it changes.
 */
#include "platform/b2bgateway/b2bgateway.h"

#include <gtest/gtest.h>

#include <future>
#include <string>

namespace platform::b2bgateway {
namespace {

Config ValidConfig() {
  Config c;
  c.connector_secrets = std::make_shared<companyconnection::MemorySecretStore>("{}");
  c.product = "VARNESTRA";
  return c;
}

TEST(New, ChecksEndpointProductAndSecretStore) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string error;  // empty: success
  };
  // The lower-case product row pins the comparison as case-sensitive.
  const Case kCases[] = {
      {"valid", [](Config&) {}, ""},
      {"rfq product", [](Config& c) { c.product = "RFQ"; }, ""},
      {"endpoint", [](Config& c) { c.activation_endpoint = "https://other.example"; },
       "invalid activation endpoint"},
      {"product", [](Config& c) { c.product = "varnestra"; },
       "b2b gateway product must be RFQ or VARNESTRA"},
      {"secrets", [](Config& c) { c.connector_secrets = nullptr; },
       "b2b gateway connector secret store is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config = ValidConfig();
    c.change(config);
    base::Result<std::shared_ptr<Client>> client = New(std::move(config));
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ((*client)->base_url(), companyconnection::kWebsiteOrigin);
    } else {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().Message(), c.error);
    }
  }
}

TEST(Run, ReturnsWhenTheContextIsCancelled) {
  base::Result<std::shared_ptr<Client>> client = New(ValidConfig());
  ASSERT_TRUE(client);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Run blocks, so it gets its own thread. The cancel may land before or after Run starts waiting,
  // and both orders must end it; a Run that missed it would hang in get() instead of failing. ctx
  // is captured by reference and outlives the thread because get() waits for it.
  std::future<void> done = std::async(std::launch::async, [&] { (*client)->Run(ctx); });
  cancel();
  done.get();
}

}  // namespace
}  // namespace platform::b2bgateway
