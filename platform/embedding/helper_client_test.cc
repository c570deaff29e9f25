// The client against the real helper program over tiny generated models.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "platform/embedding/embedding.h"
#include "tests/fakes/onnx_model.h"

namespace platform::embedding {
namespace {

namespace fs = std::filesystem;

// Writes a generated ONNX model and a six-line vocabulary into a fresh directory per test, then
// lets NewClient run the real helper on them.
class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "embedding-real-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    std::ofstream(dir_ / "vocab.txt") << "[PAD]\n[UNK]\n[CLS]\n[SEP]\n水\n泥\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The model file is written before the client, whose helper is given its path; a second call
  // overwrites the same file.
  std::unique_ptr<Client> Make(const vtest::OnnxModelOptions& model) {
    const std::string path = (dir_ / "model.onnx").string();
    vtest::WriteOnnxEmbeddingModel(path, model);
    auto c = NewClient({.HelperPath = VARNESTRA_EMBEDDING_HELPER,
                        .ModelPath = path,
                        .TokenizerDir = dir_.string()});
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    return c ? std::move(*c) : nullptr;
  }

  fs::path dir_;
};

TEST_F(HelperClientTest, UnitVectorsPerText) {
  auto client = Make({});
  // The rows differ in length: with [CLS] and [SEP] they hold 4, 3 and 5 ids, so the first two are
  // padded to 5.
  auto r = client->Embed(base::Context::Background(), kModePassage, {"水泥", "泥", "水水水"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  for (const auto& v : *r) {
    ASSERT_EQ(v.size(), 512u);
    double sum = 0;
    // Summed in double so that float rounding over 512 squares stays well below the 1e-5
    // tolerance.
    for (float f : v) sum += double{f} * f;
    EXPECT_NEAR(sum, 1.0, 1e-5);
  }
  EXPECT_FALSE(client->Close());
}

TEST_F(HelperClientTest, ModelFaultsReachTheCaller) {
  struct Case {
    vtest::OnnxModelOptions model;
    std::string want;
  };
  vtest::OnnxModelOptions hidden384;
  // 384 differs from the 512 of kDimension, and the call must fail with RUN_FAILED instead of
  // returning shorter vectors.
  hidden384.hidden = 384;
  vtest::OnnxModelOptions fourth;
  fourth.inputs.push_back("position_ids");
  const Case kCases[] = {
      {hidden384, "embedding helper protocol error: RUN_FAILED"},
      // The helper refuses the model before any frame and exits: whichever the client notices
      // first, the helper's exit or the broken pipe, fails the call.
      {fourth, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    auto client = Make(c.model);
    auto r = client->Embed(base::Context::Background(), kModeQuery, {"水泥"});
    ASSERT_FALSE(r.has_value());
    // With no expected text only the failure itself is checked, not its kind.
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

}  // namespace
}  // namespace platform::embedding
