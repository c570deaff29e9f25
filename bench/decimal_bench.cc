// Division to 16 places and multiplication of base::decimal, beside the same operations on
// boost::multiprecision::cpp_dec_float_50. The float type neither keeps the written scale nor
// rounds the quotient at the 16th place, so its figures are a floor for what a general decimal
// library costs, not a like-for-like replacement.
#include <benchmark/benchmark.h>

#include <boost/multiprecision/cpp_dec_float.hpp>
#include <string>
#include <vector>

#include "base/decimal/decimal.h"

namespace {

using base::decimal::Decimal;
using Float50 = boost::multiprecision::cpp_dec_float_50;

struct Operands {
  std::string a;
  std::string b;
};

// Money-sized operands (the common case) and the wide ones that discount stages produce.
const Operands kSmall = {"12345.6789", "1.05"};
const Operands kWide = {"1234567890123.4567890123456789012345", "987654.3210987654321"};

const Operands& Pick(const benchmark::State& state) { return state.range(0) == 0 ? kSmall : kWide; }

void BM_DecimalDivide16(benchmark::State& state) {
  const Operands& o = Pick(state);
  const Decimal a = *base::decimal::Parse(o.a);
  const Decimal b = *base::decimal::Parse(o.b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(base::decimal::Divide(a, b));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_DecimalMultiply(benchmark::State& state) {
  const Operands& o = Pick(state);
  const Decimal a = *base::decimal::Parse(o.a);
  const Decimal b = *base::decimal::Parse(o.b);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a * b);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CppDecFloat50Divide(benchmark::State& state) {
  const Operands& o = Pick(state);
  const Float50 a(o.a);
  const Float50 b(o.b);
  for (auto _ : state) {
    Float50 q = a / b;
    benchmark::DoNotOptimize(q);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CppDecFloat50Multiply(benchmark::State& state) {
  const Operands& o = Pick(state);
  const Float50 a(o.a);
  const Float50 b(o.b);
  for (auto _ : state) {
    Float50 p = a * b;
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}

// Argument 0: money-sized operands; 1: wide operands.
BENCHMARK(BM_DecimalDivide16)->Arg(0)->Arg(1);
BENCHMARK(BM_CppDecFloat50Divide)->Arg(0)->Arg(1);
BENCHMARK(BM_DecimalMultiply)->Arg(0)->Arg(1);
BENCHMARK(BM_CppDecFloat50Multiply)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
