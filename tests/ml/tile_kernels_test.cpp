// The tile kernels' users, the encoder's attention and the product of many
// rows, against double precision, over every instruction-set path this
// machine has, several thread counts and sizes off every tile and vector
// width.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "array_testing.h"
#include "ml/cpu/elementwise.h"
#include "ml/cpu/float_matmul.h"
#include "ml/cpu/isa.h"
#include "ml/cpu/kernel_pool.h"
#include "ml/cpu/tile_attention.h"
#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"

namespace mirel::ml {
namespace {

using namespace mirel::ml::testing;

// out[b, t, h*D + d] = sum_s softmax_s(scale * q_h[t] . k_h[s]) v_h[s, d].
std::vector<double> reference(const std::vector<double>& q, const std::vector<double>& k, const std::vector<double>& v,
                              int batch, int queries, int keys, int heads, int dims, double scale) {
  const int width = heads * dims;
  std::vector<double> out(static_cast<std::size_t>(batch) * queries * width);
  std::vector<double> p(static_cast<std::size_t>(keys));
  for (int b = 0; b < batch; ++b)
    for (int h = 0; h < heads; ++h)
      for (int t = 0; t < queries; ++t) {
        const double* qt = &q[(static_cast<std::size_t>(b) * queries + t) * width + h * dims];
        double top = -INFINITY, sum = 0;
        for (int s = 0; s < keys; ++s) {
          const double* ks = &k[(static_cast<std::size_t>(b) * keys + s) * width + h * dims];
          double dot = 0;
          for (int d = 0; d < dims; ++d) dot += qt[d] * ks[d];
          p[s] = scale * dot;
          top = std::max(top, p[s]);
        }
        for (int s = 0; s < keys; ++s) sum += p[s] = std::exp(p[s] - top);
        for (int d = 0; d < dims; ++d) {
          double acc = 0;
          for (int s = 0; s < keys; ++s) acc += p[s] * v[(static_cast<std::size_t>(b) * keys + s) * width + h * dims + d];
          out[(static_cast<std::size_t>(b) * queries + t) * width + h * dims + d] = acc / sum;
        }
      }
  return out;
}

class TileAttention : public ::testing::TestWithParam<cpu::Isa> {
 protected:
  void SetUp() override {
    useCpuDevice();
    if (!cpu::forceIsa(GetParam())) GTEST_SKIP() << "this CPU has no " << cpu::isaName(GetParam());
  }
  void TearDown() override {
    cpu::forceIsa(cpu::bestIsa());
    cpu::setKernelThreads(cpu::physicalCores());
  }
};

TEST_P(TileAttention, MatchesDoublePrecision) {
  struct Case {
    int batch, queries, keys, heads, dims;
  };
  const std::vector<Case> cases{
      {1, 150, 150, 6, 64},  // tiny.en's heads over a tenth of a window
      {2, 37, 53, 3, 8},     // two batches; keys off every tile width
      {1, 7, 1, 1, 5},       // one key; width off the vector size
      {1, 13, 100, 4, 24},   // rows off the six-row tile; a width of one and a half vectors
      {1, 200, 33, 2, 40},   // more queries than a block's rows
  };
  for (const auto& c : cases) {
    const int width = c.heads * c.dims;
    const auto qv = randomValues(static_cast<std::size_t>(c.batch) * c.queries * width, 1);
    const auto kv = randomValues(static_cast<std::size_t>(c.batch) * c.keys * width, 2);
    const auto vv = randomValues(static_cast<std::size_t>(c.batch) * c.keys * width, 3);
    // Scores of a few units: the softmax is neither flat nor one-hot.
    const double scale = 3.0 / std::sqrt(static_cast<double>(c.dims));
    const auto want = reference(qv, kv, vv, c.batch, c.queries, c.keys, c.heads, c.dims, scale);
    const mx::array q = floats(qv, {c.batch, c.queries, width});
    const mx::array k = floats(kv, {c.batch, c.keys, width});
    const mx::array v = floats(vv, {c.batch, c.keys, width});
    for (int threads : {1, 3, cpu::physicalCores()}) {
      cpu::setKernelThreads(threads);
      const mx::array got = cpu::tileAttention(q, k, v, c.heads, static_cast<float>(scale));
      ASSERT_EQ(got.shape(), q.shape());
      const auto d = compare(values(got), want);
      EXPECT_LT(d.worst, 2e-5) << c.batch << "x" << c.queries << " queries over " << c.keys << " keys, " << c.heads
                               << " heads of " << c.dims << ", " << threads << " threads: worst at " << d.at;
    }
  }
}

TEST_P(TileAttention, ReadsStridedInputs) {
  // Queries as a transposed view and keys as a slice of a wider projection:
  // the kernel reads them as their shapes say, not as their buffers lie.
  const int heads = 2, dims = 16, width = heads * dims, queries = 30, keys = 45;
  const mx::array qt = mx::random::normal({1, width, queries}, mx::float32, mx::random::key(4));
  const mx::array wide = mx::random::normal({1, keys, 2 * width}, mx::float32, mx::random::key(5));
  const mx::array v = mx::random::normal({1, keys, width}, mx::float32, mx::random::key(6));
  const mx::array q = mx::transpose(qt, {0, 2, 1});
  const mx::array k = mx::slice(wide, {0, 0, width}, {1, keys, 2 * width});
  mx::eval(q, k, v);
  const auto want = reference(values(q), values(k), values(v), 1, queries, keys, heads, dims, 0.25);
  EXPECT_LT(compare(values(cpu::tileAttention(q, k, v, heads, 0.25f)), want).worst, 2e-5);
}

TEST_P(TileAttention, ManyRowProductsMatchDoublePrecision) {
  struct Case {
    int rows, cols, out;
    bool bias;
  };
  const std::vector<Case> cases{
      {1500, 384, 384, true},  // an encoder projection of tiny.en
      {64, 1, 1, false},       // the fewest rows this path takes
      {97, 67, 130, true},     // rows off the task's block, outputs off every panel
      {130, 3, 300, true},
      {70, 5, 40, false},
  };
  for (const auto& c : cases) {
    const auto xv = randomValues(static_cast<std::size_t>(c.rows) * c.cols, 11);
    const auto wv = randomValues(static_cast<std::size_t>(c.out) * c.cols, 12);
    const auto bv = randomValues(static_cast<std::size_t>(c.out), 13);
    std::vector<double> want(static_cast<std::size_t>(c.rows) * c.out);
    for (int r = 0; r < c.rows; ++r)
      for (int o = 0; o < c.out; ++o) {
        double s = c.bias ? bv[o] : 0.0;
        for (int k = 0; k < c.cols; ++k) s += xv[static_cast<std::size_t>(r) * c.cols + k] * wv[static_cast<std::size_t>(o) * c.cols + k];
        want[static_cast<std::size_t>(r) * c.out + o] = s;
      }
    // Three axes, as the layers pass them.
    const mx::array x = floats(xv, {1, c.rows, c.cols}), w = floats(wv, {c.out, c.cols});
    const std::optional<mx::array> bias = c.bias ? std::optional(floats(bv, {c.out})) : std::nullopt;
    for (int threads : {1, 3, cpu::physicalCores()}) {
      cpu::setKernelThreads(threads);
      const mx::array got = cpu::floatMatmul(x, w, bias);
      ASSERT_EQ(got.shape(), (mx::Shape{1, c.rows, c.out}));
      // Sums of up to 384 terms of magnitude below 1 in float32.
      const auto d = compare(values(got), want);
      EXPECT_LT(d.worst, 2e-5) << c.rows << "x" << c.cols << " by " << c.out << ", " << threads
                               << " threads: worst at " << d.at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Isa, TileAttention, ::testing::Values(cpu::Isa::Portable, cpu::Isa::Avx2, cpu::Isa::Avx512),
                         [](const auto& info) { return cpu::isaName(info.param); });

TEST(TileAttentionInput, OtherTypesGoToMlxAndBadShapesAreRefused) {
  useCpuDevice();
  const int heads = 2, dims = 4, width = heads * dims;
  const auto qv = randomValues(5 * width, 7), kv = randomValues(6 * width, 8), vv = randomValues(6 * width, 9);
  const auto want = reference(qv, kv, vv, 1, 5, 6, heads, dims, 0.5);
  const mx::array q = floats(qv, {1, 5, width}), k = floats(kv, {1, 6, width}), v = floats(vv, {1, 6, width});
  const mx::array half = cpu::tileAttention(mx::astype(q, mx::float16), mx::astype(k, mx::float16),
                                            mx::astype(v, mx::float16), heads, 0.5f);
  EXPECT_EQ(half.dtype(), mx::float16);
  EXPECT_LT(compare(values(half), want).worst, 5e-3);

  EXPECT_THROW(cpu::tileAttention(q, k, v, 3, 0.5f), std::invalid_argument);  // 8 features in 3 heads
  EXPECT_THROW(cpu::tileAttention(q, k, mx::slice(v, {0, 0, 0}, {1, 5, width}), heads, 0.5f), std::invalid_argument);
  EXPECT_THROW(cpu::tileAttention(q, mx::zeros({1, 0, width}), mx::zeros({1, 0, width}), heads, 0.5f),
               std::invalid_argument);
  EXPECT_THROW(cpu::tileAttention(mx::reshape(q, {5, width}), k, v, heads, 0.5f), std::invalid_argument);
}

}  // namespace
}  // namespace mirel::ml

namespace mirel::ml {
namespace {

using namespace mirel::ml::testing;

// The residual add over the pool: exact sums, whatever the split or the
// inputs' layout; other shapes and types go to MLX's add.
TEST(ResidualAdd, SumsExactlyOverEveryLayout) {
  useCpuDevice();
  for (int n : {1, 17, 100003}) {
    const auto av = randomValues(static_cast<std::size_t>(n), 21), bv = randomValues(static_cast<std::size_t>(n), 22);
    const mx::array a = floats(av, {1, n}), b = floats(bv, {1, n});
    const auto want = values(mx::add(a, b));
    for (int threads : {1, 3, cpu::physicalCores()}) {
      cpu::setKernelThreads(threads);
      EXPECT_EQ(values(cpu::add(a, b)), want) << n << " values, " << threads << " threads";
    }
  }
  cpu::setKernelThreads(cpu::physicalCores());
  const mx::array m = floats(randomValues(300 * 40, 23), {300, 40});
  const mx::array t = mx::transpose(floats(randomValues(40 * 300, 24), {40, 300}));
  EXPECT_EQ(values(cpu::add(m, t)), values(mx::add(m, t))) << "a transposed view";
  const mx::array row = floats(randomValues(40, 25), {40});
  EXPECT_EQ(cpu::add(m, row).shape(), m.shape()) << "broadcast";
  EXPECT_EQ(values(cpu::add(m, row)), values(mx::add(m, row)));
  const mx::array half = cpu::add(mx::astype(m, mx::float16), mx::astype(t, mx::float16));
  EXPECT_EQ(half.dtype(), mx::float16);
}

}  // namespace
}  // namespace mirel::ml
