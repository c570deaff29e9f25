/*
 * Writes a tiny ONNX model byte by byte, without the protobuf or ONNX libraries. The graph adds up
 * its integer inputs to x and computes x * w[k] + x * x * b[k] for each hidden component k. Since
 * w and b come from the two public weight functions, a test can work out the expected output
 * itself. The helpers nest Message values from the inside out, because a submessage's length is
 * written before its bytes.
 */
#include "tests/fakes/onnx_model.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vtest {
namespace {

// Just enough of the protobuf wire format for ModelProto: varints and length-delimited fields.
class Message {
 public:
  Message& Varint(int field, std::uint64_t v) {
    Key(field, 0);
    Raw(v);
    return *this;
  }
  Message& Bytes(int field, const std::string& bytes) {
    Key(field, 2);
    Raw(bytes.size());
    out_ += bytes;
    return *this;
  }
  Message& Sub(int field, const Message& m) { return Bytes(field, m.out_); }
  const std::string& str() const { return out_; }

 private:
  // A key is the field number shifted left by three, plus the wire type: field 8 with type 2 gives
  // 66.
  void Key(int field, int wire) { Raw(std::uint64_t(field) << 3 | wire); }
  // Emits seven bits at a time, lowest first, with the top bit set on all but the last byte: 300
  // becomes 0xAC 0x02. Zero still takes one byte.
  void Raw(std::uint64_t v) {
    while (v >= 0x80) {
      out_.push_back(char(v | 0x80));
      v >>= 7;
    }
    out_.push_back(char(v));
  }
  std::string out_;
};

constexpr int kFloat = 1, kInt64 = 7;  // TensorProto.DataType

Message Node(const std::string& op, std::vector<std::string> in, const std::string& out) {
  Message n;
  for (const auto& i : in) n.Bytes(1, i);
  n.Bytes(2, out).Bytes(3, out + "_node").Bytes(4, op);
  return n;
}

// A one-dimensional tensor. ONNX defines raw data as little-endian and memcpy keeps the host's
// order, so this relies on a little-endian host.
Message FloatTensor(const std::string& name, const std::vector<float>& values) {
  std::string raw(values.size() * 4, '\0');
  std::memcpy(raw.data(), values.data(), raw.size());
  return Message().Varint(1, values.size()).Varint(2, kFloat).Bytes(8, name).Bytes(9, raw);
}

Message Int64Tensor(const std::string& name, std::int64_t value) {
  std::string raw(8, '\0');
  std::memcpy(raw.data(), &value, 8);
  return Message().Varint(1, 1).Varint(2, kInt64).Bytes(8, name).Bytes(9, raw);
}

// A tensor value info with symbolic dimensions named by dims ("" for a fixed size given in sizes).
Message ValueInfo(const std::string& name, int elem, std::vector<std::string> dims,
                  std::vector<int> sizes = {}) {
  Message shape;
  for (std::size_t i = 0; i < dims.size(); ++i) {
    Message dim;
    if (dims[i].empty()) {
      // sizes is indexed in step with dims, so named dimensions need a placeholder there, such as
      // the zeros in {0, 0, hidden}.
      dim.Varint(1, std::uint64_t(sizes.at(i)));
    } else {
      dim.Bytes(2, dims[i]);
    }
    shape.Sub(1, dim);
  }
  Message tensor = Message().Varint(1, std::uint64_t(elem)).Sub(2, shape);
  return Message().Bytes(1, name).Sub(2, Message().Sub(1, tensor));
}

}  // namespace

// Runs from 0.5 to 2.0 and repeats every 7 components; k = 8 gives 0.75. The values are exact in
// binary, so they add no rounding of their own.
float OnnxModelWeight(int k) { return 0.5f + float(k % 7) * 0.25f; }
float OnnxModelSquareWeight(int k) { return float(k % 5) * 0.125f - 0.25f; }

std::string OnnxEmbeddingModel(const OnnxModelOptions& options) {
  Message graph;
  // Chains the inputs with Add: three inputs make sum1 = first + second, then sum2 = sum1 + third.
  // A single input needs no Add, and an empty list throws at at(0).
  std::string sum = options.inputs.at(0);
  for (std::size_t i = 1; i < options.inputs.size(); ++i) {
    std::string next = "sum" + std::to_string(i);
    graph.Sub(1, Node("Add", {sum, options.inputs[i]}, next));
    sum = next;
  }
  Message cast = Node("Cast", {sum}, "x");
  cast.Sub(5, Message().Bytes(1, "to").Varint(3, kFloat).Varint(20, 2));  // INT attribute
  graph.Sub(1, cast);
  // Axis -1 turns [batch, sequence] into [batch, sequence, 1], which then broadcasts against the
  // hidden-sized w and b.
  graph.Sub(1, Node("Unsqueeze", {"x", "last_axis"}, "x3"));
  graph.Sub(1, Node("Mul", {"x3", "x3"}, "x3sq"));
  graph.Sub(1, Node("Mul", {"x3", "w"}, "xw"));
  graph.Sub(1, Node("Mul", {"x3sq", "b"}, "xxb"));
  // For inputs summing to 5 and k = 8, w is 0.75 and b is 0.125, so the output is 3.75 + 3.125 =
  // 6.875.
  graph.Sub(1, Node("Add", {"xw", "xxb"}, "last_hidden_state"));
  if (options.second_output) graph.Sub(1, Node("Identity", {"x"}, "pooler_output"));
  graph.Bytes(2, "tiny_embedding");
  std::vector<float> w(options.hidden), b(options.hidden);
  for (int k = 0; k < options.hidden; ++k) {
    w[k] = OnnxModelWeight(k);
    b[k] = OnnxModelSquareWeight(k);
  }
  graph.Sub(5, FloatTensor("w", w))
      .Sub(5, FloatTensor("b", b))
      .Sub(5, Int64Tensor("last_axis", -1));
  for (const auto& in : options.inputs) graph.Sub(11, ValueInfo(in, kInt64, {"batch", "sequence"}));
  graph.Sub(12, ValueInfo("last_hidden_state", kFloat, {"batch", "sequence", ""},
                          {0, 0, options.hidden}));
  if (options.second_output)
    graph.Sub(12, ValueInfo("pooler_output", kFloat, {"batch", "sequence"}));
  // From opset 13 on, Unsqueeze takes its axes as an input tensor, which is why last_axis is an
  // initializer.
  Message opset = Message().Bytes(1, "").Varint(2, 13);
  return Message().Varint(1, 8).Sub(8, opset).Bytes(2, "varnestra-tests").Sub(7, graph).str();
}

void WriteOnnxEmbeddingModel(const std::string& path, const OnnxModelOptions& options) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << OnnxEmbeddingModel(options);
  out.close();
  // Tested after close(), so a failed final flush is caught too.
  if (!out) std::abort();
}

}  // namespace vtest
