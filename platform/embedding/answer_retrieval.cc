/*
 * Prepares the embedding client and the retrieval over it as a chain: locate the helper, check its
 * root folder, make the client, pass it to the retrieval factory. The first step that fails ends
 * the chain with an empty result. Separately, the availability check combines a flag fixed when it
 * is made with a provider configuration read on every call.
 */
#include "platform/embedding/answer_retrieval.h"

#include "base/fsutil/files.h"

namespace platform::embedding {

namespace {

base::Error CheckHelperRoot(const std::string& root) {
  auto kind = base::fsutil::StatKind(root);
  if (!kind) return kind.error();
  if (*kind != base::fsutil::FileKind::kDirectory) return base::Error("not a directory: " + root);
  return {};
}

}  // namespace

LineAnswerRetrieval NewRuntimeLineAnswerRetrieval(std::string_view runtime_mode,
                                                  const companions::EnvironmentReader& env,
                                                  const companions::ExecutableResolver& executable,
                                                  std::string_view os,
                                                  const embedding::ClientFactory& new_client,
                                                  const RetrievalFactory& new_retrieval,
                                                  base::log::Logger& log) {
  auto disabled = [&log](const base::Error& err) {
    log.Printf("REVIEW_REQUIRED embedding helper disabled: {}", err.Message());
    return LineAnswerRetrieval{};
  };
  auto config = companions::RuntimeEmbeddingClientOptions(runtime_mode, env, executable, os);
  if (!config) return disabled(config.error());
  // No configured helper is a normal state, so nothing is logged here.
  if (!config->configured) return {};
  if (base::Error err = CheckHelperRoot(config->root)) return disabled(err);

  auto made = new_client(config->options);
  if (!made) return disabled(made.error());
  // Shared ownership lets the factory keep its own reference beside the one returned to the
  // caller.
  std::shared_ptr<embedding::Client> client(std::move(*made));

  // The factory may still hold a reference after failing, so dropping ours would not be certain to
  // end the client; hence the explicit close.
  if (base::Error err = new_retrieval(client, kLineAnswerRetrievalOptions)) {
    // The retrieval's failure is what the operator needs to see; closing is best effort.
    (void)client->Close();
    log.Printf("REVIEW_REQUIRED line answer retrieval disabled: {}", err.Message());
    return {};
  }
  return {
      .client = std::move(client), .retrieval = true, .helper_path = config->options.HelperPath};
}

bool ReviewedAnswersUsable(const ProviderConfiguration& c) {
  // A bearer key counts with OPENAI_COMPATIBLE alone; OMNIROUTE and AGY_CLI pass only with "NONE".
  const bool authentication_usable =
      c.AuthenticationMode == "NONE" ||
      (c.AuthenticationMode == "BEARER_API_KEY" && c.Adapter == "OPENAI_COMPATIBLE" && c.HasAPIKey);
  const bool adapter_usable = c.Enabled && (c.Adapter == "OPENAI_COMPATIBLE" ||
                                            c.Adapter == "OMNIROUTE" || c.Adapter == "AGY_CLI");
  return adapter_usable && authentication_usable && !c.Endpoint.empty() && !c.Model.empty() &&
         c.StructuredTextVerifiedAt.has_value();
}

Availability ReviewRequiredAvailability(ProviderConfigurationReader read, bool retrieval_prepared) {
  return
      [read = std::move(read), retrieval_prepared](const base::Context& ctx) -> base::Result<bool> {
        auto config = read(ctx);
        // Checked before the flag, so a read error surfaces even when no retrieval was prepared.
        if (!config) return base::Fail(config.error());
        if (!retrieval_prepared) return false;
        return ReviewedAnswersUsable(*config);
      };
}

}  // namespace platform::embedding
