/*
 * Wires the AI routes in two steps. The provider resource handlers are built straight from the
 * dependency record, then the four job handlers are added to the same result, all over one shared
 * inquiry service. Recovery runs between creating that service and building any handler, so a
 * failure there leaves the caller with nothing to mount.
 */
#include "cmd/varnestra-api/ai_handlers.h"

#include <utility>

#include "base/http/client.h"
#include "internal/ai/inquiry_service.h"

// Leaves inquiry, material, discount and itemNumbering unset; newAIRouteHandlers fills them in
// afterwards.
aiRouteHandlers newAIProviderResourceHandlers(const aiRouteDependencies& deps) {
  const platform::ai::ProviderConfigurationHandler configuration =
      platform::ai::NewProviderConfigurationHandler(deps.configuration, deps.users, {deps.secrets},
                                                    deps.agents);
  aiRouteHandlers h;
  // The configuration object ends with this function, so both routes keep their own copy of its
  // serve callable.
  h.providerConfiguration = configuration.serve;
  h.providerTests = configuration.serve;
  h.providerSchemas = platform::ai::NewProviderSchemasHandler(deps.users, ai::SchemaCatalog);
  h.providerModels = platform::ai::NewOmniRouteModelDiscoveryHandler(
      deps.users, platform::ai::NewOmniRouteCatalogClient());
  h.availability = platform::ai::NewAvailabilityHandler(
      deps.configuration, {{"lineAnswerRetrievalAvailable", deps.lineAnswerRetrievalAvailable}});
  return h;
}

base::Result<aiRouteHandlers> newAIRouteHandlers(const base::Context& ctx,
                                                 const aiRouteDependencies& deps) {
  auto service = ai::NewConfiguredInquiryService(deps.pool, deps.historyReads, deps.configuration,
                                                 deps.clock, {deps.secrets}, deps.agents);
  if (base::Error err = service->RecoverInterruptedJobs(ctx)) return base::Fail(err);
  aiRouteHandlers h = newAIProviderResourceHandlers(deps);
  h.inquiry = ai::NewInquiryHandler(service);
  h.material = ai::NewMaterialHandler(service);
  h.discount = ai::NewDiscountHandler(service);
  h.itemNumbering = ai::NewItemNumberingHandler(service);
  return h;
}
