// Tiny ONNX models written at test time, a few kilobytes of protobuf, that fulfil (or on purpose
// break) the embedding helper's model contract: three int64 inputs [R, S] summed per token, cast
// to float x, and last_hidden_state[r, t, k] = x·w[k] + x²·b[k]. The first token's x therefore
// decides the direction of a row's vector, and a row whose first token is all zeros comes out as
// a zero vector. No real model can be fetched here, and none is needed to test the plumbing.
#pragma once

#include <string>
#include <vector>

namespace vtest {

struct OnnxModelOptions {
  int hidden = 512;
  // Inputs in graph order; each must be a distinct name.
  std::vector<std::string> inputs = {"input_ids", "attention_mask", "token_type_ids"};
  bool second_output = false;
};

// The serialised ModelProto.
std::string OnnxEmbeddingModel(const OnnxModelOptions& options = {});

// w[k] and b[k] of the model above, for tests that compute the expected vectors.
float OnnxModelWeight(int k);
float OnnxModelSquareWeight(int k);

// Writes the model to path; aborts when the file cannot be written.
void WriteOnnxEmbeddingModel(const std::string& path, const OnnxModelOptions& options = {});

}  // namespace vtest
