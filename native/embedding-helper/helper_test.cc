// The helper program itself over tiny models made here: its command line, the model contract
// check and real runs through ONNX Runtime.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/proc/run.h"
#include "tests/fakes/onnx_model.h"

namespace {

std::string U32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = char(v >> (8 * i));
  return s;
}

std::uint32_t LoadU32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Goes through uint8_t because char may be signed: 0xff would otherwise widen to 0xffffffff and
  // overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(s[at + i])) << (8 * i);
  return v;
}

std::string I64(std::int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = char(std::uint64_t(v) >> (8 * i));
  return s;
}

std::string Frame(const std::string& payload) { return U32(payload.size()) + payload; }
const std::string kPing = Frame("\x02");
const std::string kReady = std::string("\x01\x00\x00\x00\x01", 5);
// The payload length 0x0f is 15: the zero type byte, a 4-byte code length of 0x0a and the ten
// letters. The explicit 9 keeps the zero bytes of the literal.
const std::string kRunFailed =
    std::string("\x0f\x00\x00\x00\x00\x0a\x00\x00\x00", 9) + "RUN_FAILED";

// Rows of token values; mask and types are written as given per cell.
struct Batch {
  // All three need the same shape, with at least one row and rows of equal length: Embed takes the
  // counts from ids alone.
  std::vector<std::vector<std::int64_t>> ids, mask, types;
};

std::string Embed(const Batch& b) {
  std::uint32_t rows = b.ids.size(), length = b.ids[0].size();
  std::string p = "\x01" + U32(rows) + U32(length);
  // Writes all ids, then all masks, then all types, each row by row, which is the order the frame
  // protocol expects.
  for (const auto* array : {&b.ids, &b.mask, &b.types})
    for (const auto& row : *array)
      for (std::int64_t v : row) p += I64(v);
  return Frame(p);
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("helper-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Model(const vtest::OnnxModelOptions& options = {}) {
    // The counter gives each model of a test its own file, so a later one does not overwrite an
    // earlier one.
    std::string path = dir_ / ("model-" + std::to_string(models_++) + ".onnx");
    vtest::WriteOnnxEmbeddingModel(path, options);
    return path;
  }

  // Runs the helper to its end with input as its whole standard input. If it could not be run, the
  // failure is recorded and a default result returned, so the caller's checks still have something
  // to read.
  base::proc::RunResult Helper(std::vector<std::string> args, const std::string& input) {
    base::proc::SpawnOptions options;
    options.path = VARNESTRA_EMBEDDING_HELPER;
    options.args = std::move(args);
    options.stdin_data = input;
    auto result = base::proc::Run(base::Context::Background(), options);
    EXPECT_TRUE(result.has_value());
    return result.value_or(base::proc::RunResult{});
  }

  std::filesystem::path dir_;
  int models_ = 0;
};

// One argument is the accepted count, so none and two are tried. The ping is there to show that
// nothing is answered: standard output stays empty.
TEST_F(HelperTest, WrongArgumentCountPrintsUsage) {
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    SCOPED_TRACE(args.size());
    auto r = Helper(args, kPing);
    EXPECT_EQ(r.exit_code, 64);
    EXPECT_EQ(r.stderr_data, "usage: varnestra-embedding-helper MODEL_ONNX\n");
    EXPECT_EQ(r.stdout_data, "");
  }
}

TEST_F(HelperTest, ModelOutsideTheContractIsRefusedBeforeAnyFrame) {
  struct Case {
    const char* name;
    vtest::OnnxModelOptions options;
  };
  // The names, their order and the number of inputs and outputs each matter: the reordered case
  // has the right three names and is still refused.
  const Case kCases[] = {
      {"fourth input",
       {.inputs = {"input_ids", "attention_mask", "token_type_ids", "position_ids"}}},
      {"reordered inputs", {.inputs = {"attention_mask", "input_ids", "token_type_ids"}}},
      {"second output", {.second_output = true}},
      {"two inputs", {.inputs = {"input_ids", "attention_mask"}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = Helper({Model(c.options)}, kPing);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.stderr_data, "MODEL_CONTRACT_MISMATCH\n");
    EXPECT_EQ(r.stdout_data, "");
  }
}

TEST_F(HelperTest, UnloadableModelEndsWithTheOperationsName) {
  auto r = Helper({(dir_ / "missing.onnx").string()}, kPing);
  EXPECT_EQ(r.exit_code, 2);
  // rfind with position 0 tests for a prefix; the text after the operation's name is left open.
  EXPECT_EQ(r.stderr_data.rfind("CreateSession: ", 0), 0u) << r.stderr_data;
  EXPECT_EQ(r.stdout_data, "");
}

TEST_F(HelperTest, PingIsAnsweredReady) {
  auto r = Helper({Model()}, kPing + kPing);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data, kReady + kReady);
}

// A hidden size of 384 in place of 512 does not stop the helper at the start: each embed fails by
// itself, the ping is still answered and the exit code is 0.
TEST_F(HelperTest, EveryEmbedOfAnotherHiddenSizeFails) {
  Batch b{{{1, 2}}, {{1, 1}}, {{0, 0}}};
  auto r = Helper({Model({.hidden = 384})}, Embed(b) + Embed(b) + kPing);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_data, kRunFailed + kRunFailed + kReady);
}

TEST_F(HelperTest, RowWithAZeroFirstTokenFailsTheWholeBatch) {
  // The second row's first token sums to 0 + 0 + 0, so its state is the zero vector, which has no
  // unit form. The first row, with 3 + 1 + 0 = 4, would be fine alone but gets no vector either.
  Batch b{{{3, 1}, {0, 5}}, {{1, 1}, {0, 1}}, {{0, 0}, {0, 0}}};
  auto r = Helper({Model()}, Embed(b) + kPing);
  EXPECT_EQ(r.stdout_data, kRunFailed + kReady);
}

// The model's state of a token is x·w + x²·b with x the sum of the token's three inputs, so each
// row's expected vector follows from its first token alone.
TEST_F(HelperTest, RowsBecomeUnitVectorsOfTheirFirstTokenInRowOrder) {
  Batch b{{{2, 9, 9}, {-3, 1, 1}, {1, 0, 0}},
          {{1, 1, 1}, {1, 1, 0}, {1, 0, 0}},
          {{0, 1, 1}, {0, 0, 0}, {1, 0, 0}}};
  auto r = Helper({Model()}, Embed(b));
  ASSERT_EQ(r.exit_code, 0) << r.stderr_data;
  ASSERT_EQ(r.stdout_data.size(), 4u + 9u + 2048u * 3);
  // Offsets count from the start of the frame: 4 length bytes and the type put the row count at 5
  // and the dimension at 9.
  EXPECT_EQ(LoadU32(r.stdout_data, 5), 3u);
  EXPECT_EQ(LoadU32(r.stdout_data, 9), 512u);
  // Id, mask and type of each first token added up: 2+1+0, -3+1+0 and 1+1+1. Scaling to unit
  // length would hide the size of x if the state were x·w alone; the squared term keeps 3 and -2
  // distinguishable by more than their sign.
  const double firsts[] = {3, -2, 3};
  for (int row = 0; row < 3; ++row) {
    SCOPED_TRACE(row);
    double x = firsts[row];
    std::vector<double> expected(512);
    double sum = 0;
    for (int k = 0; k < 512; ++k) {
      expected[k] = x * vtest::OnnxModelWeight(k) + x * x * vtest::OnnxModelSquareWeight(k);
      sum += expected[k] * expected[k];
    }
    double got_sum = 0;
    for (int k = 0; k < 512; ++k) {
      float v;
      // The floats begin at 13, after the length and the 9-byte header, and a row takes 512 * 4 =
      // 2048 bytes.
      std::memcpy(&v, r.stdout_data.data() + 13 + 2048 * row + 4 * k, 4);
      EXPECT_NEAR(v, expected[k] / std::sqrt(sum), 1e-6) << k;
      got_sum += double(v) * v;
    }
    // Looser than the check of a single component, since the rounding errors of 512 squares add
    // up.
    EXPECT_NEAR(got_sum, 1.0, 1e-5);
  }
}

}  // namespace
