// A prompt evaluated in blocks (the quantised products by slices of
// dequantised weights and sgemm, attention in tiles of queries) against the
// same prompt one token a step (streamed products, attention over the cache
// in slices of time), at the width and heads of a 1B chat model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "mlx/ops.h"
#include "mlx/transforms.h"

#include "lm/language_model.h"
#include "ml/cpu/kernel_pool.h"
#include "support/temp_env.h"
#include "support/tiny_lm.h"

namespace mirel::lm {
namespace {

namespace mx = mlx::core;

// Logits [tokens, vocab] of `ids` fed in steps of the given sizes.
std::vector<float> logitsInSteps(const CausalLM& model, const std::vector<int>& ids, const std::vector<int>& steps) {
  KVCaches caches = model.makeCaches();
  std::vector<float> all;
  std::size_t at = 0;
  for (int n : steps) {
    const mx::array chunk(ids.data() + at, {1, n}, mx::int32);
    mx::array logits = mx::astype(model.logits(model.hidden(chunk, caches), n), mx::float32);
    mx::eval(logits);
    all.insert(all.end(), logits.data<float>(), logits.data<float>() + logits.size());
    at += static_cast<std::size_t>(n);
  }
  return all;
}

// Two layers at Llama 3.2 1B's width, heads and MLP (2048 wide, 32 query
// heads on 8 key/value heads of 64, MLP 8192, 4-bit groups of 64); the tiny
// tokenizer's vocabulary keeps the head small, and an untied head at the
// layers' scale keeps logits near 1, where 1e-3 is a tight bound. 150 tokens: a block of 130
// (three query tiles, the last one short) and one of 20 on top of its cache.
TEST(LmPrefill, BlocksGiveTheLogitsOfSingleStepsAtTheOneBillionWidth) {
  test::TempDir dir;
  test::TinyLmOptions o = test::tinyLlama();
  o.hidden = 2048;
  o.heads = 32;
  o.kvHeads = 8;
  o.intermediate = 8192;
  o.layers = 2;
  o.weightScale = 0.02f;
  o.tied = false;
  o.maxPositions = 1024;
  test::writeTinyLm(dir.path() / "m", o);
  const auto lm = LanguageModel::load(dir.path() / "m");
  std::vector<int> ids;
  for (int i = 0; i < 150; ++i) ids.push_back((i * 37 + 11) % o.vocab);
  for (int threads : {1, ml::cpu::physicalCores()}) {
    SCOPED_TRACE(threads);
    ml::cpu::setKernelThreads(threads);
    const std::vector<float> blocked = logitsInSteps(lm->model(), ids, {130, 20});
    const std::vector<float> single = logitsInSteps(lm->model(), ids, std::vector<int>(ids.size(), 1));
    ASSERT_EQ(blocked.size(), single.size());
    double worst = 0, largest = 0;
    for (std::size_t i = 0; i < blocked.size(); ++i) {
      worst = std::max(worst, static_cast<double>(std::fabs(blocked[i] - single[i])));
      largest = std::max(largest, static_cast<double>(std::fabs(single[i])));
    }
    EXPECT_LT(worst, 1e-3) << "largest logit " << largest;
    EXPECT_GT(largest, 0.1);  // logits that could show a difference
  }
}

}  // namespace
}  // namespace mirel::lm
