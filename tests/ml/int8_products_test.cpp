// Quantised products whose inputs may be rounded to eight bits
// (InputRounding::int8) against a float64 product over the stored weights.
//
// Bound: rounding moves each input by at most half its group's step, max |x|
// over the group / 254, so an output may move by that times the sum of
// |scale * q| over the group, summed over the groups; plus the float32
// sums' own error, 2e-5 of the sum of |x| (|scale * q| + |bias|), and 1e-6.
// Where the instruction set has no integer kernel the product is exactly
// the unrounded one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "array_testing.h"
#include "ml/cpu/isa.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/cpu/quantized_matmul.h"
#include "ml/linear.h"
#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"

namespace mirel::ml {
namespace {

using namespace mirel::ml::testing;
using cpu::InputRounding;

struct Stored {
  mx::array packed, scales, biases;  // as a checkpoint holds them
  int rows, cols, groupSize, bits;
};

Stored randomMatrix(int rows, int cols, int groupSize, int bits, mx::Dtype scaleType, std::uint64_t seed) {
  const mx::array w = mx::random::normal({rows, cols}, mx::float32, 0.0f, 0.5f, mx::random::key(seed));
  auto q = mx::quantize(w, groupSize, bits);
  Stored s{q[0], mx::astype(q[1], scaleType), mx::astype(q[2], scaleType), rows, cols, groupSize, bits};
  mx::eval(s.packed, s.scales, s.biases);
  return s;
}

// Code k of row n: bits [k * bits, k * bits + bits) of the row's
// little-endian stream.
int code(const std::vector<std::uint32_t>& packed, const Stored& w, int n, int k) {
  const std::size_t rowWords = static_cast<std::size_t>(w.cols) * w.bits / 32;
  const std::size_t bit = static_cast<std::size_t>(k) * w.bits;
  const std::uint32_t* row = packed.data() + n * rowWords;
  std::uint64_t window = row[bit / 32];
  if (bit / 32 + 1 < rowWords) window |= static_cast<std::uint64_t>(row[bit / 32 + 1]) << 32;
  return static_cast<int>((window >> (bit % 32)) & ((1u << w.bits) - 1));
}

struct Reference {
  std::vector<double> y, bound;  // [m, N]
};

Reference reference(const mx::array& input, const Stored& w) {
  const std::vector<double> x = values(input), scales = values(w.scales), biases = values(w.biases);
  const std::vector<std::uint32_t> packed = words(w.packed);
  const int m = static_cast<int>(x.size() / w.cols), groups = w.cols / w.groupSize;
  Reference r{std::vector<double>(static_cast<std::size_t>(m) * w.rows),
              std::vector<double>(static_cast<std::size_t>(m) * w.rows)};
  for (int i = 0; i < m; ++i) {
    const double* xi = x.data() + static_cast<std::size_t>(i) * w.cols;
    for (int n = 0; n < w.rows; ++n) {
      double sum = 0, rounding = 0, magnitude = 0;
      for (int g = 0; g < groups; ++g) {
        const double s = scales[static_cast<std::size_t>(n) * groups + g], b = biases[static_cast<std::size_t>(n) * groups + g];
        double top = 0, scaled = 0;
        for (int k = g * w.groupSize; k < (g + 1) * w.groupSize; ++k) {
          const double q = code(packed, w, n, k);
          sum += xi[k] * (s * q + b);
          magnitude += std::abs(xi[k]) * (std::abs(s * q) + std::abs(b));
          top = std::max(top, std::abs(xi[k]));
          scaled += std::abs(s * q);
        }
        rounding += top / 254 * scaled;
      }
      r.y[static_cast<std::size_t>(i) * w.rows + n] = sum;
      r.bound[static_cast<std::size_t>(i) * w.rows + n] = rounding + 2e-5 * magnitude + 1e-6;
    }
  }
  return r;
}

// Inputs whose groups differ in size by up to four decades, one group all
// zeros: a scale per row rather than per group would lose the small ones.
mx::array inputs(int rows, int cols, int groupSize, std::uint64_t seed) {
  std::vector<double> factor(static_cast<std::size_t>(cols));
  for (int k = 0; k < cols; ++k) {
    const int g = k / groupSize;
    factor[k] = g == 1 ? 0.0 : std::pow(10.0, g % 5 - 2);
  }
  return mx::multiply(mx::random::normal({rows, cols}, mx::float32, mx::random::key(seed)),
                      floats(factor, {cols}));
}

// Largest |got - want| / bound; at most 1 passes.
double worstExcess(const mx::array& got, const Reference& want) {
  const std::vector<double> g = values(got);
  if (g.size() != want.y.size()) return INFINITY;
  double worst = 0;
  for (std::size_t i = 0; i < g.size(); ++i) {
    const double e = std::abs(g[i] - want.y[i]) / want.bound[i];
    if (!(e <= worst)) worst = std::isnan(e) ? INFINITY : e;
  }
  return worst;
}

class Int8Products : public ::testing::Test {
 protected:
  void SetUp() override { useCpuDevice(); }
  void TearDown() override {
    cpu::forceIsa(cpu::bestIsa());
    cpu::setKernelThreads(cpu::physicalCores());
  }
};

// Every bit width, group size and scale type; 1 to 16 rows (two passes of
// up to eight past eight); widths of an odd number of groups (the last pair
// half empty) and of a model's; 13 outputs, so passes of several weight
// rows leave a remainder and the last rows end at the matrix's end.
TEST_F(Int8Products, RoundedInputsStayWithinTheirRoundingOfAFloat64Product) {
  if (!cpu::isaSupported(cpu::Isa::Avx512Vnni)) GTEST_SKIP() << "this CPU has no byte dot products";
  cpu::forceIsa(cpu::Isa::Avx512Vnni);
  struct Shape {
    int groupSize, cols;
  };
  const std::vector<Shape> shapes{{32, 32 * 9}, {32, 1024}, {64, 64 * 5}, {64, 1280}, {128, 128 * 3}, {128, 1024}};
  int seed = 0;
  for (int bits : {2, 3, 4, 5, 6, 8})
    for (const Shape& shape : shapes)
      for (mx::Dtype type : {mx::float32, mx::float16, mx::bfloat16}) {
        const Stored w = randomMatrix(13, shape.cols, shape.groupSize, bits, type, 100 + ++seed);
        for (int rows = 1; rows <= 16; ++rows) {
          const mx::array x = inputs(rows, shape.cols, shape.groupSize, 1000 + seed * 16 + rows);
          const Reference want = reference(x, w);
          for (int threads : {1, cpu::physicalCores()}) {
            cpu::setKernelThreads(threads);
            const mx::array got = cpu::quantizedMatmul(x, w.packed, w.scales, w.biases, w.groupSize, bits,
                                                       std::nullopt, InputRounding::int8);
            ASSERT_EQ(got.shape(), (mx::Shape{rows, 13}));
            EXPECT_LE(worstExcess(got, want), 1.0)
                << bits << " bits, " << shape.cols << " columns in groups of " << shape.groupSize << ", "
                << (type == mx::float32 ? "float32" : type == mx::float16 ? "float16" : "bfloat16") << " scales, "
                << rows << " rows, " << threads << " threads";
          }
        }
      }
}

// The bound is not loose enough to hide the rounding being skipped or
// misplaced: the rounded product differs from the exact one, by less than
// the bound, and the exact one lies well within it too.
TEST_F(Int8Products, RoundingChangesTheProductByLessThanItsBound) {
  if (!cpu::isaSupported(cpu::Isa::Avx512Vnni)) GTEST_SKIP() << "this CPU has no byte dot products";
  cpu::forceIsa(cpu::Isa::Avx512Vnni);
  const Stored w = randomMatrix(64, 1280, 64, 6, mx::bfloat16, 7);
  const mx::array x = mx::random::normal({4, 1280}, mx::float32, mx::random::key(8));
  const Reference want = reference(x, w);
  const mx::array exact = cpu::quantizedMatmul(x, w.packed, w.scales, w.biases, 64, 6);
  const mx::array rounded =
      cpu::quantizedMatmul(x, w.packed, w.scales, w.biases, 64, 6, std::nullopt, InputRounding::int8);
  EXPECT_LE(worstExcess(rounded, want), 1.0);
  EXPECT_LE(worstExcess(exact, want), 0.05);
  EXPECT_NE(values(rounded), values(exact));
  EXPECT_GT(worstExcess(rounded, want), 0.01);
}

// Forced to an instruction set without the integer kernel, past the
// streamed rows (a block of 40 goes to the dequantised product) or on
// inputs narrower than 256 (where it would cost more than it saves),
// rounding is never applied: the same values as the exact product, with a
// bias.
TEST_F(Int8Products, WithoutTheIntegerKernelTheProductIsTheExactOne) {
  const mx::array bias = mx::random::normal({37}, mx::float32, mx::random::key(10));
  for (int cols : {192, 320}) {
    const Stored w = randomMatrix(37, cols, 64, 6, mx::bfloat16, 9);
    for (cpu::Isa isa : {cpu::Isa::Portable, cpu::Isa::Avx2, cpu::Isa::Avx512, cpu::Isa::Avx512Vnni}) {
      if (!cpu::forceIsa(isa)) continue;
      for (int rows : {1, 4, 40}) {
        if (isa == cpu::Isa::Avx512Vnni && rows < 40 && cols >= 256) continue;  // rounded: the tests above
        const mx::array x = mx::random::normal({rows, cols}, mx::float32, mx::random::key(11 + rows));
        const mx::array exact = cpu::quantizedMatmul(x, w.packed, w.scales, w.biases, 64, 6, bias);
        const mx::array rounded =
            cpu::quantizedMatmul(x, w.packed, w.scales, w.biases, 64, 6, bias, InputRounding::int8);
        EXPECT_EQ(values(rounded), values(exact)) << cpu::isaName(isa) << ", " << cols << " columns, " << rows
                                                  << " rows";
      }
    }
  }
}

// A Linear layer passes its setting on: off, its product is the exact one;
// on, the rounded one (with its bias added).
TEST_F(Int8Products, LinearLayersRoundOnlyWhenAllowed) {
  Linear layer(256, 24, /*bias=*/true);
  layer.quantize({64, 6});
  const mx::array x = mx::random::normal({4, 256}, mx::float32, mx::random::key(12));
  const mx::array exact = cpu::quantizedMatmul(x, layer.weight(), layer.scales(), layer.quantBiases(), 64, 6,
                                               layer.bias());
  const mx::array rounded = cpu::quantizedMatmul(x, layer.weight(), layer.scales(), layer.quantBiases(), 64, 6,
                                                 layer.bias(), InputRounding::int8);
  if (cpu::activeIsa() == cpu::Isa::Avx512Vnni) EXPECT_NE(values(rounded), values(exact));
  EXPECT_FALSE(layer.int8Inputs());
  EXPECT_EQ(values(layer(x)), values(exact));
  layer.setInt8Inputs(true);
  EXPECT_EQ(values(layer(x)), values(rounded));
}

// Layers applied together give what each gives alone: quantised ones of one
// setting (rounded or not, as they say) in one operation, and a set with a
// float layer or a layer of other settings one by one.
TEST_F(Int8Products, LayersAppliedTogetherEqualEachOnItsOwn) {
  Linear q(256, 48, true), k(256, 16, false), v(256, 16, true), plain(256, 8, true), coarse(256, 8, false);
  for (Linear* l : {&q, &k, &v}) l->quantize({64, 6});
  coarse.quantize({64, 4});
  const mx::array x = mx::random::normal({1, 4, 256}, mx::float32, mx::random::key(13));
  const std::vector<std::vector<const Linear*>> sets{{&q, &k, &v}, {&q, &plain}, {&k, &coarse}, {&v}};
  for (bool int8 : {false, true}) {
    for (Linear* l : {&q, &k, &v, &plain, &coarse}) l->setInt8Inputs(int8);
    for (const auto& set : sets) {
      const std::vector<mx::array> together = applyTogether(x, set);
      ASSERT_EQ(together.size(), set.size());
      for (std::size_t i = 0; i < set.size(); ++i)
        EXPECT_EQ(values(together[i]), values((*set[i])(x))) << "set of " << set.size() << ", layer " << i
                                                             << (int8 ? ", rounded" : "");
    }
  }
}

}  // namespace
}  // namespace mirel::ml
