// The Voxtral model against the float64 reference: convolutions, encoder
// (batch and streaming), decoder and the language-model pass on the tiny
// 6-bit model loaded from its folder.
#include "voxtral/voxtral_realtime_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "ml/runtime.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/transforms.h"
#include "naive_voxtral.h"
#include "support/naive_ops.h"
#include "support/temp_env.h"
#include "support/tiny_voxtral.h"
#include "voxtral/voxtral_weights.h"

namespace mirel::voxtral {
namespace {

namespace naive = test::naive;
using testing::NaiveVoxtral;

// Largest |a - b| / (1 + |b|).
double worstDifference(const std::vector<double>& got, const std::vector<double>& want) {
  // The sizes are checked without stopping, because ASSERT cannot be used in a function that
  // returns a value; the loop then stays within the shorter list. Dividing by 1 + |b| makes the
  // measure absolute near zero and relative for large values: 0.001 against 0 gives 0.001, and 100
  // against 99 gives 0.01.
  EXPECT_EQ(got.size(), want.size());
  double worst = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.size()); ++i)
    worst = std::max(worst, std::abs(got[i] - want[i]) / (1 + std::abs(want[i])));
  return worst;
}

// The key alone decides the values, so a seed gives the same spectrogram on each run. Rows are the
// 128 mel bins, columns the frames.
mx::array randomMel(int frames, std::uint64_t seed) {
  return mx::random::uniform(-1.0f, 1.0f, {128, frames}, mx::float32, mx::random::key(seed));
}

// The reference takes one row per frame, the model one column per frame.
naive::Matrix melRows(const mx::array& mel) { return naive::toMatrix(mx::transpose(mel)); }

mx::array columns(const mx::array& mel, int begin, int end) { return mx::slice(mel, {0, begin}, {128, end}); }

// The tiny model, loaded once from a folder written for the suite.
class VoxtralModelTest : public ::testing::Test {
 protected:
  // The device is chosen before the first array is made. The reference gets its weights from the
  // same options and seed as the folder on disk, so both sides start from the same numbers. The
  // options must carry weights and the config a quantization, since both are dereferenced here.
  static void SetUpTestSuite() {
    ml::useCpuDevice();
    dir_ = new test::TempDir();
    options_ = new test::TinyVoxtralOptions(test::tinyVoxtralModel());
    test::writeTinyVoxtral(dir_->path() / "model", *options_);
    loaded_ = new LoadedVoxtral(loadVoxtralModel(dir_->path() / "model"));
    const auto& q = *loaded_->config.quantization;
    naive_ = new NaiveVoxtral(loaded_->config,
                              naive::floatWeights(test::tinyVoxtralCheckpoint(*options_, options_->weights->seed),
                                                  static_cast<int>(q.groupSize), static_cast<int>(q.bits)));
  }
  static void TearDownTestSuite() {
    delete naive_;
    delete loaded_;
    delete options_;
    delete dir_;
  }
  static const VoxtralRealtimeModel& model() { return *loaded_->model; }
  static const VoxtralConfig& config() { return loaded_->config; }

  // Shared by the whole suite, whose tests reach the model only through const accessors; a test
  // that needs other weights builds its own layer.
  static test::TempDir* dir_;
  static test::TinyVoxtralOptions* options_;
  static LoadedVoxtral* loaded_;
  static NaiveVoxtral* naive_;
};

test::TempDir* VoxtralModelTest::dir_ = nullptr;
test::TinyVoxtralOptions* VoxtralModelTest::options_ = nullptr;
LoadedVoxtral* VoxtralModelTest::loaded_ = nullptr;
NaiveVoxtral* VoxtralModelTest::naive_ = nullptr;

TEST_F(VoxtralModelTest, StreamedConvolutionsEqualTheWholePassForAnyChunking) {
  // Each chunking adds up to the 9 input frames. Single frames and odd sizes make chunk borders
  // fall inside a stride as well as between strides.
  const std::vector<std::vector<int>> chunkings = {{9}, {2, 2, 2, 2, 1}, {3, 5, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 1}, {1, 8}};
  struct Conv {
    const char* name;
    const VoxtralCausalConv1d& conv;
    int in;
  } convs[] = {{"conv1", model().encoder.conv1, 128}, {"conv2", model().encoder.conv2, 64}};
  for (const auto& c : convs) {
    const mx::array x = mx::random::normal({1, 9, c.in}, mx::float32, 0, 1, mx::random::key(4));
    const mx::array whole = c.conv(x);
    // The whole pass itself: left padding only.
    const int left = c.conv.paddingTotal;
    // With no padding on the right, an output frame never depends on later input, which is what
    // lets a stream give final outputs.
    const naive::Matrix want = naive::conv1d(naive::toMatrix(mx::squeeze(x, 0)), c.conv.weight,
                                             naive::values(c.conv.bias), c.conv.stride, left, 0);
    ASSERT_EQ(whole.shape(1), want.rows) << c.name;
    EXPECT_LT(worstDifference(naive::values(whole), want.v), 1e-5) << c.name;
    for (const auto& chunks : chunkings) {
      SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(chunks.size()) + " chunks, first " +
                   std::to_string(chunks[0]));
      std::optional<mx::array> tail;
      std::vector<mx::array> outputs;
      int at = 0;
      for (int n : chunks) {
        // The tail returned by one step is an input of the next, and the first step has none. A
        // chunk too short to complete an output gives no y, but its tail must still be carried on
        // or that input would be lost.
        auto [y, next] = c.conv.streamingStep(mx::slice(x, {0, at, 0}, {1, at + n, c.in}), tail);
        if (y) outputs.push_back(*y);
        tail = next;
        at += n;
      }
      ASSERT_FALSE(outputs.empty());
      const mx::array streamed = mx::concatenate(outputs, 1);
      ASSERT_EQ(streamed.shape(), whole.shape());
      EXPECT_LT(worstDifference(naive::values(streamed), naive::values(whole)), 1e-5);
    }
  }
}

TEST_F(VoxtralModelTest, BatchEncodeGroupsFramesAndMatchesTheReference) {
  struct Case {
    // An odd count first loses one frame, the convolutions halve the rest, and the encoder frames
    // are grouped by four: 120 gives 60 frames and 15 embeddings; 9 gives 8, then 4, then 1. Seven
    // mel frames leave 3 encoder frames, too few for a group, so the result is empty but still 64
    // wide.
    int melFrames, embeddings;
  } cases[] = {{8, 1}, {9, 1}, {12, 1}, {120, 15}, {1, 0}, {2, 0}, {7, 0}};  // 12 mel: 6 frames, the first 2 dropped
  const mx::array mel = randomMel(120, 9);
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.melFrames) + " mel frames");
    const mx::array input = columns(mel, 0, c.melFrames);
    const mx::array got = model().encodeAudio(input);
    ASSERT_EQ(got.shape(), (mx::Shape{c.embeddings, 64}));
    EXPECT_LT(worstDifference(naive::values(got), naive_->encode(melRows(input)).v), 2e-4);
  }
  // An odd spectrogram loses its first frame.
  EXPECT_EQ(naive::values(model().encodeAudio(columns(mel, 0, 9))),
            naive::values(model().encodeAudio(columns(mel, 1, 9))));
}

TEST_F(VoxtralModelTest, StreamingBuffersFramesAndReusesItsCaches) {
  const mx::array mel = randomMel(14, 10);
  // Six mel frames make 3 encoder frames, one short of a group, so they wait in the buffer while
  // the caches already count them.
  auto first = model().encodeAudioStreaming(columns(mel, 0, 6), {});
  EXPECT_FALSE(first.embeddings);
  ASSERT_TRUE(first.state.downsampleBuffer);
  EXPECT_EQ(first.state.downsampleBuffer->shape(), (mx::Shape{3, 64}));
  ASSERT_EQ(first.state.encoderCache.size(), 2u);
  // Copied before first.state is moved from, so the caches can still be compared after the second
  // call.
  const auto caches = first.state.encoderCache;
  EXPECT_EQ(caches[0]->offset(), 3);

  // Eight more mel frames add 4 encoder frames to the 3 waiting: 7 in all, which is one group of 4
  // and 3 left over.
  auto second = model().encodeAudioStreaming(columns(mel, 6, 14), std::move(first.state));
  ASSERT_TRUE(second.embeddings);
  EXPECT_EQ(second.embeddings->shape(), (mx::Shape{1, 64}));
  ASSERT_TRUE(second.state.downsampleBuffer);
  EXPECT_EQ(second.state.downsampleBuffer->shape(), (mx::Shape{3, 64}));
  ASSERT_EQ(second.state.encoderCache.size(), 2u);
  // Equal handles mean that the caches were advanced in place, not replaced.
  for (std::size_t i = 0; i < caches.size(); ++i) EXPECT_EQ(second.state.encoderCache[i], caches[i]);
  EXPECT_EQ(caches[1]->offset(), 7);
  // The first 4 of the 7 frames: those of the first 8 mel frames (causal).
  EXPECT_EQ(naive_->encoderFrames(melRows(mel)).rows, 7);
  EXPECT_LT(worstDifference(naive::values(*second.embeddings), naive_->encode(melRows(columns(mel, 0, 8))).v), 2e-4);
}

TEST_F(VoxtralModelTest, StreamingStepsEqualTheBatchPassBeyondTheWindow) {
  const mx::array mel = randomMel(120, 11);
  const mx::array batch = model().encodeAudio(mel);
  ASSERT_EQ(batch.shape(), (mx::Shape{15, 64}));
  VoxtralEncoderStream stream;
  std::vector<mx::array> parts;
  int at = 0;
  // The pieces add up to 120. The piece of 7 is odd, yet it must not lose its first frame as a
  // batch would, because the single frame after it completes the pair.
  for (int n : {8, 7, 1, 104}) {
    auto step = model().encodeAudioStreaming(columns(mel, at, at + n), std::move(stream));
    if (step.embeddings) parts.push_back(*step.embeddings);
    stream = std::move(step.state);
    at += n;
  }
  // 120 mel frames give 60 encoder frames, which divide evenly into 15 groups, so nothing may be
  // left waiting.
  EXPECT_FALSE(stream.downsampleBuffer);
  const mx::array streamed = mx::concatenate(parts, 0);
  ASSERT_EQ(streamed.shape(), batch.shape());
  EXPECT_LT(worstDifference(naive::values(streamed), naive::values(batch)), 1e-4);
}

TEST_F(VoxtralModelTest, TimeEmbeddingOfNoDelayIsOnesThenZeros) {
  const std::vector<double> t = naive::values(model().timeCondition(0));
  ASSERT_EQ(t.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(t[i], i < 32 ? 1.0 : 0.0) << i;
  EXPECT_LT(worstDifference(naive::values(model().timeCondition(6)), naive_->timeEmbedding(6).v), 1e-5);
}

TEST_F(VoxtralModelTest, LogitsMatchTheReferenceWholeAndStepByStep) {
  const std::vector<int> tokens = {1, 32, 32, 100, 7, 250, 33, 40};
  const int length = static_cast<int>(tokens.size());
  // One audio row per token, without the batch dimension that ids has. That is why the slices
  // below cut audio along axis 0 and ids along axis 1.
  const mx::array audio = mx::random::normal({length, 64}, mx::float32, 0, 0.5f, mx::random::key(12));
  const mx::array tCond = model().timeCondition(6);
  const naive::Matrix want = naive_->logits(tokens, naive::toMatrix(audio), 6);
  const mx::array ids(tokens.begin(), {1, length}, mx::int32);

  const mx::array whole = model().languageModel(ids, audio, tCond, nullptr);
  ASSERT_EQ(whole.shape(), (mx::Shape{1, length, static_cast<int>(config().vocabSize)}));
  EXPECT_LT(worstDifference(naive::values(whole), want.v), 1e-3);

  // A prefill of 5 then single positions, and single positions throughout.
  for (int prefill : {5, 1}) {
    SCOPED_TRACE("prefill " + std::to_string(prefill));
    // Each run needs fresh caches: used ones would already stand at offset 8 and continue from
    // there.
    auto caches = model().makeDecoderCaches();
    std::vector<mx::array> parts;
    for (int at = 0; at < length;) {
      // With a prefill of 5 the steps are 5, 1, 1, 1; with a prefill of 1 they are eight single
      // positions.
      const int n = at == 0 ? prefill : 1;
      parts.push_back(model().languageModel(mx::slice(ids, {0, at}, {1, at + n}),
                                            mx::slice(audio, {at, 0}, {at + n, 64}), tCond, &caches));
      at += n;
    }
    EXPECT_EQ(caches[0]->offset(), length);
    EXPECT_LT(worstDifference(naive::values(mx::concatenate(parts, 1)), want.v), 1e-3);
  }
}

// A decoder layer's gain is linear_out(...): zero weights leave the plain
// pre-norm layer h + mlp(ffn_norm(h)).
TEST_F(VoxtralModelTest, ZeroGainLeavesAPlainPreNormLayer) {
  // A copy, so the shared config keeps its quantization. Without quantization the layer holds
  // plain weights, and linear_out can be given a float matrix of zeros.
  VoxtralConfig c = config();
  c.quantization.reset();
  VoxtralDecoderLayer layer(c);
  layer.ada_norm.linear_out.weight() = mx::zeros({64, 32});
  const mx::array x = mx::random::normal({1, 5, 64}, mx::float32, 0, 1, mx::random::key(13));
  // The expected value runs the layer's own parts in the same order, so the results can be
  // compared exactly.
  const mx::array h = mx::add(x, layer.attention(layer.attn_norm(x), 0, nullptr));
  const mx::array plain = mx::add(h, layer.mlp(layer.ffn_norm(h)));
  EXPECT_EQ(naive::values(layer(x, model().timeCondition(3), nullptr)), naive::values(plain));
}

// Attention before o_proj (set to the identity) against the reference: query
// heads share key/value heads in runs, and a single position at cache offset
// P is rotated at P.
TEST_F(VoxtralModelTest, GroupedQueryAttentionSharesHeadsAndRotatesAtTheOffset) {
  // With 4 query heads, 4 key/value heads pair off one to one, while a single one serves all four.
  for (int kvHeads : {4, 1}) {
    for (int offset : {0, 5, 20}) {
      SCOPED_TRACE(std::to_string(kvHeads) + " key/value heads, offset " + std::to_string(offset));
      VoxtralSelfAttention attention({64, 4, kvHeads, 16, 1000000.0f, 64, false});
      attention.o_proj.weight() = mx::eye(64);
      const int length = offset + 1;
      const mx::array x = mx::random::normal({1, length, 64}, mx::float32, 0, 1, mx::random::key(14 + offset));
      ml::RotatingKVCache cache(64);
      // Fills the cache with the positions before the last one; at offset 0 there are none and the
      // slice would be empty.
      if (offset > 0) attention(mx::slice(x, {0, 0, 0}, {1, offset, 64}), 0, &cache);
      const mx::array last = attention(mx::slice(x, {0, offset, 0}, {1, length, 64}), 0, &cache);

      const naive::Matrix xs = naive::toMatrix(mx::squeeze(x, 0));
      // The reference recomputes the whole sequence without a cache. Queries and keys are rotated
      // by position, values are not, and the mask lets a position see itself and what came before
      // it.
      naive::Matrix q = naive::linear(xs, naive::toMatrix(attention.q_proj.weight()));
      naive::Matrix k = naive::linear(xs, naive::toMatrix(attention.k_proj.weight()));
      const naive::Matrix v = naive::linear(xs, naive::toMatrix(attention.v_proj.weight()));
      naive::ropeInterleaved(q, 4, 16, 1000000.0);
      naive::ropeInterleaved(k, kvHeads, 16, 1000000.0);
      const naive::Matrix context = naive::attention(q, k, v, 4, kvHeads, [](int i, int j) { return j <= i; });
      // Rows are 64 wide (4 heads of 16), so the last 64 values belong to the final position, the
      // only one the cached call returned.
      std::vector<double> want(context.v.end() - 64, context.v.end());
      EXPECT_LT(worstDifference(naive::values(last), want), 1e-4);
    }
  }
}

// The encoder's layers let their products round the inputs to eight bits
// (a streaming step's few frames then take the integer kernel); the
// adapter's single row and the decoder keep theirs.
TEST_F(VoxtralModelTest, OnlyTheEncoderLayersRoundTheirInputs) {
  auto projections = [](const VoxtralSelfAttention& a, const VoxtralSwiGLU& mlp) {
    return std::vector<const ml::Linear*>{&a.q_proj, &a.k_proj, &a.v_proj, &a.o_proj,
                                          &mlp.gate_proj, &mlp.up_proj, &mlp.down_proj};
  };
  for (const auto& layer : model().encoder.layers)
    for (const ml::Linear* l : projections(layer->attention, layer->mlp)) EXPECT_TRUE(l->int8Inputs());
  for (const auto& layer : model().language_model.layers)
    for (const ml::Linear* l : projections(layer->attention, layer->mlp)) EXPECT_FALSE(l->int8Inputs());
  EXPECT_FALSE(model().adapter.w_in.int8Inputs());
  EXPECT_FALSE(model().adapter.w_out.int8Inputs());
}

}  // namespace
}  // namespace mirel::voxtral
