// The sentence-embedding model behind the helper, run through ONNX Runtime's C API: opened once
// with its contract checked, then one Run per EMBED request. Only the helper's one thread uses it.
//
// Open and the reads of a run's output end the process on a runtime failure (a line on standard
// error and status 2), and a model with other inputs or outputs ends it with status 3: the
// server starts a new helper rather than talk to one in an unknown state.
#pragma once

#include <memory>

#include "native/embedding-helper/frames.h"

namespace embedding_helper {

inline constexpr int kExitRuntimeFailure = 2;
inline constexpr int kExitContractMismatch = 3;

// The C API version the helper is written against; a runtime that does not serve it is refused.
inline constexpr unsigned kOrtApiVersion = 23;

class ModelSession final : public Session {
 public:
  // Returns only with a loaded model whose contract holds.
  static std::unique_ptr<ModelSession> Open(const char* model_path);
  ~ModelSession() override;

  bool Run(std::uint32_t rows, std::uint32_t sequence_length,
           std::span<const std::int64_t> input_ids, std::span<const std::int64_t> attention_mask,
           std::span<const std::int64_t> token_type_ids, std::vector<float>& vectors) override;

  struct Handles;

 private:
  explicit ModelSession(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> handles_;
};

}  // namespace embedding_helper
