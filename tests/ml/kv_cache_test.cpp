// The KV cache: incremental decoding gives the logits of one full pass.
#include <gtest/gtest.h>

#include <cmath>

#include "array_testing.h"
#include "mlx/ops.h"
#include "mlx/transforms.h"
#include "ml/embedding.h"
#include "ml/kv_cache.h"
#include "ml/layer_norm.h"
#include "ml/linear.h"
#include "ml/runtime.h"

namespace mirel::ml {
namespace {

using namespace mirel::ml::testing;

// A one-block causal decoder: token and learned position embeddings,
// multi-head self-attention over the cache, logits through the tied table.
class TinyDecoder : public Module {
 public:
  static constexpr int kVocab = 32, kDims = 16, kHeads = 2, kContext = 32;

  TinyDecoder() {
    registerModule("token_embedding", tokens);
    registerModule("positional_embedding", positions);
    registerModule("attn_ln", norm);
    registerModule("attn.query", query);
    registerModule("attn.key", key);
    registerModule("attn.value", value);
    registerModule("attn.out", out);
  }

  // ids [1, T] at positions cache.offset() ...; returns logits [1, T, vocab].
  mx::array operator()(const mx::array& ids, KVCache& cache) {
    int t = ids.shape(1), offset = cache.offset();
    mx::array x = mx::add(tokens(ids), positions(mx::arange(offset, offset + t)));
    mx::array h = norm(x);
    auto heads = [&](const mx::array& a) {
      return mx::transpose(mx::reshape(a, {1, t, kHeads, kDims / kHeads}), {0, 2, 1, 3});
    };
    mx::array q = heads(query(h));
    auto [k, v] = cache.updateAndFetch(heads(key(h)), heads(value(h)));
    mx::array scores = mx::multiply(mx::matmul(q, mx::swapaxes(k, -1, -2)),
                                    mx::array(1.0f / std::sqrt(float(kDims / kHeads))));
    scores = mx::where(causalMask(t, offset), scores, mx::array(-INFINITY));
    mx::array attended = mx::matmul(mx::softmax(scores, -1), v);
    attended = mx::reshape(mx::transpose(attended, {0, 2, 1, 3}), {1, t, kDims});
    return tokens.asLinear(mx::add(x, out(attended)));
  }

  Embedding tokens{kVocab, kDims}, positions{kContext, kDims};
  LayerNorm norm{kDims};
  Linear query{kDims, kDims}, key{kDims, kDims, false}, value{kDims, kDims}, out{kDims, kDims};
};

class KVCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { useCpuDevice(); }
};

TEST_F(KVCacheTest, PrefillThenSingleStepsGiveTheFullPassLogits) {
  TinyDecoder model;
  model.evalParameters();  // one set of random weights for both runs
  std::vector<int> tokens = {5, 17, 2, 30, 9, 11, 0, 23, 23, 8, 14, 1, 27, 6, 19};
  mx::array ids(tokens.begin(), {1, 15}, mx::int32);

  KVCache fullCache;
  std::vector<double> full = values(model(ids, fullCache));

  for (int step : {4, 256}) {
    SCOPED_TRACE("cache step " + std::to_string(step));
    KVCache cache(step);
    std::vector<mx::array> parts = {model(mx::slice(ids, {0, 0}, {1, 5}), cache)};
    EXPECT_EQ(cache.offset(), 5);
    for (int i = 5; i < 15; ++i) {
      parts.push_back(model(mx::slice(ids, {0, i}, {1, i + 1}), cache));
      EXPECT_EQ(cache.offset(), i + 1);
    }
    std::vector<double> incremental = values(mx::concatenate(parts, 1));
    auto d = compare(incremental, full);
    EXPECT_LT(d.worst, 1e-5) << "at " << d.at;
  }
}

TEST_F(KVCacheTest, GrowsInWholeStepsAndReturnsEverythingCached) {
  struct Update {
    int length, offset, capacity;
  };
  struct Case {
    int reserved;  // 0: none
    std::vector<Update> updates;
  };
  const std::vector<Case> cases{
      {0, {{5, 5, 8}, {1, 6, 8}, {2, 8, 8}, {1, 9, 12}, {7, 16, 16}, {1, 17, 20}}},
      // A reservation is allocated at the first update and filled without
      // growing; past it the cache grows in steps again.
      {14, {{5, 5, 14}, {1, 6, 14}, {8, 14, 14}, {1, 15, 16}, {2, 17, 20}}},
      {3, {{5, 5, 8}, {1, 6, 8}}},  // a reservation below the first update
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("reserved " + std::to_string(c.reserved));
    KVCache cache(4);
    cache.reserve(c.reserved);
    EXPECT_EQ(cache.capacity(), 0);
    std::vector<double> allKeys, allValues;
    unsigned seed = 50;
    for (auto u : c.updates) {
      SCOPED_TRACE("after offset " + std::to_string(u.offset));
      // [batch 1, heads 2, T, 3]; the time axis is second to last.
      auto k = randomValues(2 * u.length * 3, seed++), v = randomValues(2 * u.length * 3, seed++);
      auto [keys, vals] = cache.updateAndFetch(floats(k, {1, 2, u.length, 3}), floats(v, {1, 2, u.length, 3}));
      EXPECT_EQ(cache.offset(), u.offset);
      EXPECT_EQ(cache.capacity(), u.capacity);
      ASSERT_EQ(keys.shape(), (mx::Shape{1, 2, u.offset, 3}));
      ASSERT_EQ(vals.shape(), (mx::Shape{1, 2, u.offset, 3}));
      // Expected: per head, the old rows then the new ones.
      auto append = [&](std::vector<double>& all, const std::vector<double>& fresh) {
        int old = u.offset - u.length;
        std::vector<double> next;
        for (int h = 0; h < 2; ++h) {
          next.insert(next.end(), all.begin() + h * old * 3, all.begin() + (h + 1) * old * 3);
          next.insert(next.end(), fresh.begin() + h * u.length * 3, fresh.begin() + (h + 1) * u.length * 3);
        }
        all = next;
      };
      append(allKeys, k);
      append(allValues, v);
      EXPECT_EQ(values(keys), allKeys);
      EXPECT_EQ(values(vals), allValues);
    }
    cache.reset();
    EXPECT_EQ(cache.offset(), 0);
    EXPECT_EQ(cache.capacity(), 0);
  }
}

// Positions written in place between ordinary updates: the cache grows in
// its steps around them, keeps every row where it was written, and an array
// fetched earlier still reads what it held.
TEST_F(KVCacheTest, InPlaceSlotsInterleaveWithUpdates) {
  KVCache cache(4);
  std::vector<std::vector<double>> keyRows(2), valueRows(2);  // per head, rows of 3 one after another
  unsigned seed = 90;
  auto writeSlot = [&] {
    const KVCache::Storage s = cache.nextSlot(1, 2, 3);
    const auto k = randomValues(6, seed++), v = randomValues(6, seed++);
    for (int h = 0; h < 2; ++h)
      for (int c = 0; c < 3; ++c) {
        const std::size_t at = (static_cast<std::size_t>(h) * s.capacity + cache.offset()) * 3 + c;
        s.keys[at] = static_cast<float>(k[h * 3 + c]);
        s.values[at] = static_cast<float>(v[h * 3 + c]);
        keyRows[h].push_back(static_cast<float>(k[h * 3 + c]));
        valueRows[h].push_back(static_cast<float>(v[h * 3 + c]));
      }
    cache.advance();
  };
  auto update = [&](int length) {
    const auto k = randomValues(2 * length * 3, seed++), v = randomValues(2 * length * 3, seed++);
    for (int h = 0; h < 2; ++h)
      for (int i = 0; i < length * 3; ++i) {
        keyRows[h].push_back(static_cast<float>(k[h * length * 3 + i]));
        valueRows[h].push_back(static_cast<float>(v[h * length * 3 + i]));
      }
    return cache.updateAndFetch(floats(k, {1, 2, length, 3}), floats(v, {1, 2, length, 3}));
  };
  auto flat = [](const std::vector<std::vector<double>>& rows) {
    std::vector<double> all = rows[0];
    all.insert(all.end(), rows[1].begin(), rows[1].end());
    return all;
  };
  writeSlot();  // on an empty cache
  EXPECT_EQ(cache.capacity(), 4);
  auto [earlyKeys, earlyValues] = update(2);
  mx::eval(earlyKeys, earlyValues);
  const std::vector<double> earlyWant = flat(keyRows);
  for (int i = 0; i < 3; ++i) writeSlot();  // the fifth position grows the cache
  EXPECT_EQ(cache.offset(), 6);
  EXPECT_EQ(cache.capacity(), 8);
  auto [keys, vals] = update(1);
  EXPECT_EQ(values(keys), flat(keyRows));
  EXPECT_EQ(values(vals), flat(valueRows));
  EXPECT_EQ(values(earlyKeys), earlyWant);

  // Storage of another width or type is refused, and nothing moves.
  EXPECT_THROW(cache.nextSlot(1, 2, 4), std::invalid_argument);
  EXPECT_THROW(cache.nextSlot(1, 3, 3), std::invalid_argument);
  KVCache half;
  half.updateAndFetch(mx::zeros({1, 2, 1, 3}, mx::float16), mx::zeros({1, 2, 1, 3}, mx::float16));
  EXPECT_THROW(half.nextSlot(1, 2, 3), std::invalid_argument);
  EXPECT_EQ(cache.offset(), 7);
  EXPECT_EQ(half.offset(), 1);
}

TEST_F(KVCacheTest, CausalMaskLetsEachQuerySeeItsPast) {
  // Two queries at positions 3 and 4 over keys 0..4.
  std::vector<double> want = {1, 1, 1, 1, 0, 1, 1, 1, 1, 1};
  mx::array mask = causalMask(2, 3);
  ASSERT_EQ(mask.shape(), (mx::Shape{2, 5}));
  EXPECT_EQ(values(mask), want);
}

}  // namespace
}  // namespace mirel::ml
