/*
 * Loads one ONNX model and turns batches of token ids into unit-length vectors. Open first fills
 * the file-wide runtime table, since the later calls and the destructor go through it, then builds
 * the handles and checks the model's input and output names before a session object exists. Run
 * wraps the caller's buffers as tensors, runs the session, checks the output's type and shape, and
 * keeps the first token's state of each row, scaled to length one. A refused run or an output of
 * the wrong shape returns false.
 */
#include "native/embedding-helper/model_session.h"

#include <onnxruntime_c_api.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace embedding_helper {
namespace {

// Kept for the life of the process. The header we build against declares an older table; the
// table is append-only, so every entry we call sits at the same place in version 23's.
const OrtApi* api = nullptr;

// The message belongs to the status, so it is printed before the status is released. std::exit
// does not unwind the stack, so handles opened so far go with the process.
[[noreturn]] void DieOnStatus(const char* operation, OrtStatus* status) {
  const char* message = api->GetErrorMessage(status);
  std::fprintf(stderr, "%s: %s\n", operation,
               message != nullptr && *message != '\0' ? message : "unknown ONNX Runtime error");
  api->ReleaseStatus(status);
  std::exit(kExitRuntimeFailure);
}

// The runtime reports success as a null status, so there is nothing to release unless a call
// failed.
void Check(const char* operation, OrtStatus* status) {
  if (status != nullptr) DieOnStatus(operation, status);
}

[[noreturn]] void ContractMismatch() {
  std::fputs("MODEL_CONTRACT_MISMATCH\n", stderr);
  std::exit(kExitContractMismatch);
}

// Order matters: Open compares these names by index with the model's inputs, and Run pairs the
// same index with its three buffers.
constexpr const char* kInputNames[] = {"input_ids", "attention_mask", "token_type_ids"};
constexpr const char* kOutputName = "last_hidden_state";

// Compares a name the runtime allocated and frees it; a missing name compares as "".
bool NameIs(OrtAllocator* allocator, char* name, const char* expected) {
  bool same = std::strcmp(name != nullptr ? name : "", expected) == 0;
  if (name != nullptr) {
    if (OrtStatus* status = api->AllocatorFree(allocator, name)) api->ReleaseStatus(status);
  }
  return same;
}

}  // namespace

// Raw handles owned by one ModelSession. Each starts out null, which is what the destructor tests
// before releasing it.
struct ModelSession::Handles {
  OrtEnv* env = nullptr;
  OrtSessionOptions* options = nullptr;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
};

ModelSession::ModelSession(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}

// Released in the reverse order of creation, so the environment outlives the session made from it.
ModelSession::~ModelSession() {
  if (handles_->memory != nullptr) api->ReleaseMemoryInfo(handles_->memory);
  if (handles_->session != nullptr) api->ReleaseSession(handles_->session);
  if (handles_->options != nullptr) api->ReleaseSessionOptions(handles_->options);
  if (handles_->env != nullptr) api->ReleaseEnv(handles_->env);
}

std::unique_ptr<ModelSession> ModelSession::Open(const char* model_path) {
  api = OrtGetApiBase()->GetApi(kOrtApiVersion);
  if (api == nullptr) {
    std::fprintf(stderr, "GetApi: ONNX Runtime does not offer C API version %u\n", kOrtApiVersion);
    std::exit(kExitRuntimeFailure);
  }
  auto h = std::make_unique<Handles>();
  Check("CreateEnv",
        api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "varnestra-embedding-helper", &h->env));
  Check("CreateSessionOptions", api->CreateSessionOptions(&h->options));
  Check("DisableCpuMemArena", api->DisableCpuMemArena(h->options));
  Check("DisableMemPattern", api->DisableMemPattern(h->options));
  Check("CreateSession", api->CreateSession(h->env, model_path, h->options, &h->session));
  Check("CreateCpuMemoryInfo",
        api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &h->memory));

  OrtAllocator* allocator = nullptr;
  Check("GetAllocatorWithDefaultOptions", api->GetAllocatorWithDefaultOptions(&allocator));
  std::size_t inputs = 0, outputs = 0;
  Check("SessionGetInputCount", api->SessionGetInputCount(h->session, &inputs));
  Check("SessionGetOutputCount", api->SessionGetOutputCount(h->session, &outputs));
  if (inputs != 3 || outputs != 1) ContractMismatch();
  for (std::size_t i = 0; i < 3; ++i) {
    char* name = nullptr;
    Check("SessionGetInputName", api->SessionGetInputName(h->session, i, allocator, &name));
    if (!NameIs(allocator, name, kInputNames[i])) ContractMismatch();
  }
  char* name = nullptr;
  Check("SessionGetOutputName", api->SessionGetOutputName(h->session, 0, allocator, &name));
  if (!NameIs(allocator, name, kOutputName)) ContractMismatch();
  return std::unique_ptr<ModelSession>(new ModelSession(std::move(h)));
}

bool ModelSession::Run(std::uint32_t rows, std::uint32_t sequence_length,
                       std::span<const std::int64_t> input_ids,
                       std::span<const std::int64_t> attention_mask,
                       std::span<const std::int64_t> token_type_ids, std::vector<float>& vectors) {
  const std::int64_t shape[2] = {std::int64_t(rows), std::int64_t(sequence_length)};
  // Size in bytes of each input, not its element count: 2 rows of 3 tokens give 2 * 3 * 8 = 48.
  // The spans' own sizes are not consulted, so each must hold rows * sequence_length values.
  const std::size_t bytes = std::size_t(rows) * sequence_length * sizeof(std::int64_t);
  std::span<const std::int64_t> buffers[3] = {input_ids, attention_mask, token_type_ids};
  OrtValue* tensors[3] = {nullptr, nullptr, nullptr};
  auto release_inputs = [&] {
    for (OrtValue*& t : tensors) {
      if (t != nullptr) api->ReleaseValue(t);
      t = nullptr;
    }
  };
  for (int i = 0; i < 3; ++i) {
    // The runtime only reads the inputs; its signature is not const.
    void* data = const_cast<std::int64_t*>(buffers[i].data());
    // The tensor borrows the caller's buffer without copying it, so the spans must stay valid
    // until the run is over. On failure the tensors made so far are released; the rest are still
    // null.
    if (OrtStatus* status =
            api->CreateTensorWithDataAsOrtValue(handles_->memory, data, bytes, shape, 2,
                                                ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &tensors[i])) {
      api->ReleaseStatus(status);
      release_inputs();
      return false;
    }
  }
  OrtValue* output = nullptr;
  const OrtValue* inputs[3] = {tensors[0], tensors[1], tensors[2]};
  if (OrtStatus* status =
          api->Run(handles_->session, nullptr, kInputNames, inputs, 3, &kOutputName, 1, &output)) {
    api->ReleaseStatus(status);
    release_inputs();
    if (output != nullptr) api->ReleaseValue(output);
    return false;
  }
  release_inputs();

  OrtTensorTypeAndShapeInfo* info = nullptr;
  Check("GetTensorTypeAndShape", api->GetTensorTypeAndShape(output, &info));
  ONNXTensorElementDataType type{};
  Check("GetTensorElementType", api->GetTensorElementType(info, &type));
  std::size_t rank = 0;
  Check("GetDimensionsCount", api->GetDimensionsCount(info, &rank));
  std::int64_t dims[3] = {0, 0, 0};
  // dims has room for three entries, so it is filled only for rank 3; another rank leaves the
  // zeros and is refused below.
  if (rank == 3) Check("GetDimensions", api->GetDimensions(info, dims, 3));
  api->ReleaseTensorTypeAndShapeInfo(info);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT || rank != 3 || dims[0] != std::int64_t(rows) ||
      dims[1] < 1 || dims[2] != kDimension) {
    api->ReleaseValue(output);
    return false;
  }
  void* data = nullptr;
  Check("GetTensorMutableData", api->GetTensorMutableData(output, &data));
  const float* hidden = static_cast<const float*>(data);

  // The first token's state of each row; the output's own token count is the row stride.
  const std::size_t stride = std::size_t(dims[1]) * kDimension;
  vectors.resize(std::size_t(rows) * kDimension);
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = vectors.data() + r * kDimension;
    // Copies token 0 of row r. With 4 tokens per row in the output, row 1 starts at 1 * 4 *
    // kDimension in hidden but at 1 * kDimension in vectors.
    std::memcpy(row, hidden + r * stride, kDimension * sizeof(float));
    double sum = 0;
    for (std::size_t i = 0; i < kDimension; ++i) sum += double(row[i]) * double(row[i]);
    // Written as a negation so that a NaN sum fails too. Such a row has no direction to scale, and
    // vectors is cleared so that no half-filled batch is left behind.
    if (!(sum > 0)) {
      api->ReleaseValue(output);
      vectors.clear();
      return false;
    }
    // Rounded to float once, so every component is scaled by the same factor the server's
    // norm check expects.
    const float factor = float(1.0 / std::sqrt(sum));
    for (std::size_t i = 0; i < kDimension; ++i) row[i] *= factor;
  }
  api->ReleaseValue(output);
  return true;
}

}  // namespace embedding_helper
