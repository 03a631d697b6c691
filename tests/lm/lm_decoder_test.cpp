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

// The model's quantisation scales and biases widened to float32, the fused
// layers' too: what loading made of them before it kept them as stored.
void widenScales(CausalLM& model) {
  auto widen = [](ml::Module& m) {
    auto* layer = dynamic_cast<ml::Quantizable*>(&m);
    if (layer == nullptr || !layer->isQuantized()) return;
    for (auto& [name, slot] : m.parameters())
      if (name == "scales" || name == "biases") *slot = mx::astype(*slot, mx::float32);
  };
  model.forEachModule([&](const std::string&, ml::Module& m) { widen(m); });
  for (auto& layer : model.model.layers) {
    if (layer->self_attn.qkv) widen(*layer->self_attn.qkv);
    if (layer->mlp.gate_up) widen(*layer->mlp.gate_up);
  }
  model.evalParameters();
}

// A checkpoint's scales and biases stay as stored (float16 as converted GGUF
// files have them, bfloat16 as mlx-lm writes them): a step reads the
// checkpoint's bytes, and the decoder's logits and the graph's (a few tokens
// and a block) are exactly those of the same model with them widened.
TEST(LmDecoder, ScalesAsStoredGiveTheWidenedModelsLogits) {
  test::TempDir dir;
  for (mx::Dtype type : {mx::float16, mx::bfloat16})
    for (bool qwen : {false, true})
      for (int bits : {4, 8}) {
        SCOPED_TRACE(std::string(type == mx::float16 ? "float16" : "bfloat16") + (qwen ? ", qwen2, " : ", llama, ") +
                     std::to_string(bits) + " bits");
        test::TinyLmOptions o = qwen ? test::tinyQwen2() : test::tinyLlama();
        o.bits = bits;
        o.groupSize = 32;
        o.scaleType = type;
        const auto folder = dir.path() / ((type == mx::float16 ? "f16-" : "bf16-") + o.family + std::to_string(bits));
        test::writeTinyLm(folder, o);
        const auto stored = LanguageModel::load(folder), wide = LanguageModel::load(folder);
        widenScales(const_cast<CausalLM&>(wide->model()));

        // Bytes a step reads: the quantised tensors as stored, the other
        // floats (norms, biases) in float32 (stored in bfloat16 here, widened on
        // loading), and of the embedding table one row, or the whole table
        // beside it when it is the tied head.
        std::size_t want = 0, table = 0;
        for (const auto& [name, a] : test::tinyLmCheckpoint(o)) {
          const bool quantised = a.dtype() == mx::uint32 || name.ends_with(".scales") || name.ends_with(".biases");
          const std::size_t bytes = quantised ? a.nbytes() : a.size() * sizeof(float);
          want += bytes;
          if (name.starts_with("model.embed_tokens.")) table += bytes;
        }
        want = want - (o.tied ? 0 : table) + table / static_cast<std::size_t>(o.vocab);
        Decoder own(stored->model()), widened(wide->model());
        ASSERT_TRUE(own.usable());
        ASSERT_TRUE(widened.usable());
        EXPECT_EQ(own.weightBytesPerStep(), want);
        EXPECT_GT(widened.weightBytesPerStep(), want);
        EXPECT_EQ(stored->model().model.embed_tokens.scales().dtype(), type);

        for (int length : {5, 40}) {
          std::vector<int> prompt;
          for (int i = 0; i < length; ++i) prompt.push_back((i * 53 + 7) % o.vocab);
          const mx::array ids(prompt.data(), {1, length}, mx::int32);
          KVCaches a = stored->model().makeCaches(), b = wide->model().makeCaches();
          EXPECT_EQ(floats(stored->model().logits(stored->model().hidden(ids, a))),
                    floats(wide->model().logits(wide->model().hidden(ids, b))))
              << length << " tokens through the graph";
          for (int step = 0; step < 6; ++step) {
            const int id = (step * 37 + 11) % o.vocab;
            const std::span<float> x = own.step(id, a);
            const std::vector<float> got(x.begin(), x.end());
            const std::span<float> y = widened.step(id, b);
            EXPECT_EQ(got, std::vector<float>(y.begin(), y.end())) << "step " << step;
          }
        }
      }
}

}  // namespace
}  // namespace mirel::lm
