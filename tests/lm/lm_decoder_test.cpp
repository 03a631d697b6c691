// The graph-free decoding step against the graph's own step on the same
// caches' history: logits, and the keys and values it leaves in the caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "mlx/ops.h"
#include "mlx/transforms.h"

#include "lm/decoder.h"
#include "lm/language_model.h"
#include "ml/quantization.h"
#include "support/temp_env.h"
#include "support/tiny_lm.h"

namespace mirel::lm {
namespace {

namespace mx = mlx::core;

std::vector<float> floats(const mx::array& a) {
  mx::array f = mx::astype(mx::reshape(a, {-1}), mx::float32);
  mx::eval(f);
  return {f.data<float>(), f.data<float>() + f.size()};
}

double maxDiff(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, double(std::fabs(a[i] - b[i])));
  return m;
}

LanguageModelConfig smallConfig(bool qwen) {
  LanguageModelConfig c;
  c.family = qwen ? ModelFamily::qwen2 : ModelFamily::llama;
  c.hiddenSize = 128;
  c.layers = 2;
  c.heads = 6;
  c.kvHeads = 2;
  c.headDim = 32;  // heads * headDim wider than the model, as some checkpoints have it
  c.intermediateSize = 192;
  c.vocabSize = 300;
  c.maxPositions = 256;
  c.ropeTheta = qwen ? 1000000 : 500000;
  if (!qwen) c.ropeScaling = RopeScaling{8, 1, 4, 64};
  c.tieWordEmbeddings = !qwen;
  c.attentionBias = qwen;
  c.rmsNormEps = qwen ? 1e-6 : 1e-5;
  return c;
}

// Both families, quantised at 4 and 8 bits and float, with q/k/v and gate/up
// apart and then joined (as loading leaves them); caches that grow every 8
// positions, so steps cross their regrowth.
TEST(LmDecoder, StepsGiveTheGraphsLogitsAndCaches) {
  const std::vector<int> prompt = {5, 77, 280, 12, 260};
  for (bool qwen : {false, true})
    for (int bits : {4, 8, 0}) {
      const LanguageModelConfig config = smallConfig(qwen);
      CausalLM model(config);
      if (bits > 0) ml::quantize(model, {32, bits});
      model.evalParameters();
      for (bool joined : {false, true}) {
        SCOPED_TRACE(std::string(qwen ? "qwen2" : "llama") + ", " + std::to_string(bits) + " bits" +
                     (joined ? ", joined" : ", apart"));
        if (joined) model.fuseProjections();
        Decoder decoder(model);
        ASSERT_TRUE(decoder.usable());
        KVCaches graphCaches(model.model.layers.size(), ml::KVCache(8)), ownCaches = graphCaches;
        // The prompt through the graph into both, then one token a step each way.
        const mx::array ids(prompt.data(), {1, static_cast<int>(prompt.size())}, mx::int32);
        mx::eval(model.hidden(ids, graphCaches));
        mx::eval(model.hidden(ids, ownCaches));
        for (int step = 0; step < 20; ++step) {
          const int id = (step * 37 + 11) % config.vocabSize;
          const std::vector<float> want =
              floats(model.logits(model.hidden(mx::array(&id, {1, 1}, mx::int32), graphCaches)));
          const std::span<float> got = decoder.step(id, ownCaches);
          ASSERT_LT(maxDiff(got, want), 1e-5) << "step " << step;
        }
        for (std::size_t i = 0; i < ownCaches.size(); ++i) {
          ASSERT_EQ(ownCaches[i].offset(), graphCaches[i].offset());
          // What each holds, read back by appending nothing.
          const mx::Shape none{1, config.kvHeads, 0, config.headDim};
          const auto [k1, v1] = ownCaches[i].updateAndFetch(mx::zeros(none), mx::zeros(none));
          const auto [k2, v2] = graphCaches[i].updateAndFetch(mx::zeros(none), mx::zeros(none));
          EXPECT_LT(maxDiff(floats(k1), floats(k2)), 1e-5) << "layer " << i;
          EXPECT_LT(maxDiff(floats(v1), floats(v2)), 1e-5) << "layer " << i;
        }
      }
    }
}

// From empty caches the decoder alone gives the graph's logits of a prompt
// fed one token at a time; refusals leave the caches as they were.
TEST(LmDecoder, StartsOnEmptyCachesAndRefusesBadInput) {
  test::TempDir dir;
  const auto o = test::tinyLlama();
  test::writeTinyLm(dir.path() / "m", o);
  const auto lm = LanguageModel::load(dir.path() / "m");
  const CausalLM& model = lm->model();
  Decoder decoder(model);
  ASSERT_TRUE(decoder.usable());
  KVCaches graph = model.makeCaches(), own = model.makeCaches();
  const std::vector<int> ids = {1, 42, 7, 300, 299, 5};
  for (int id : ids) {
    const std::vector<float> want = floats(model.logits(model.hidden(mx::array(&id, {1, 1}, mx::int32), graph)));
    EXPECT_LT(maxDiff(decoder.step(id, own), want), 1e-5);
  }
  EXPECT_THROW(decoder.step(o.vocab, own), std::invalid_argument);
  EXPECT_THROW(decoder.step(-1, own), std::invalid_argument);
  KVCaches tooFew(1);
  EXPECT_THROW(decoder.step(3, tooFew), std::invalid_argument);
  EXPECT_EQ(own[0].offset(), static_cast<int>(ids.size()));
}

}  // namespace
}  // namespace mirel::lm
